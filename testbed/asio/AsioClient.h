// The user-mode ASIO driver's side of the private ASIO interface: opens the enabled interface
// from a user process of either width, sends its I/O controls as real buffered requests, sees
// the rings through that process's mappings and waits on the buffer-switch event.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <testing/io.h>
#include <testing/platform.h>

#include "asio/AsioRecords.h"

namespace testbed::asio {

constexpr ULONG kGetDriverName = 0x1D6000;
constexpr ULONG kGetChannels = 0x1D6004;
constexpr ULONG kGetChannelInfo = 0x1DE008;
constexpr ULONG kGetSampleTypes = 0x1D600C;
constexpr ULONG kGetLatencyTable = 0x1D6010;
constexpr ULONG kSetNotifyEvent = 0x1DA014;
constexpr ULONG kGetOwnerFlag = 0x1D6018;
constexpr ULONG kSetSampleType = 0x1DA01C;
constexpr ULONG kSetLatency = 0x1DA020;
constexpr ULONG kGetBufferFrames = 0x1D6024;
constexpr ULONG kGetSampleRate = 0x1D6028;
constexpr ULONG kCanSampleRate = 0x1DA02C;
constexpr ULONG kSetSampleRate = 0x1DA030;
constexpr ULONG kGetBufferSize = 0x1D6034;
constexpr ULONG kCreateBuffers = 0x1DE038;
constexpr ULONG kDisposeBuffers = 0x1DA03C;
constexpr ULONG kStart = 0x1DA040;
constexpr ULONG kStop = 0x1DA044;
constexpr ULONG kClearNotifyEvent = 0x1DA04C;
constexpr ULONG kCheckAndSetMode = 0x1DA050;
constexpr ULONG kSetMode = 0x1DA054;
constexpr ULONG kGetMode = 0x1D6058;

struct Answer {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR information = 0;
  std::vector<uint8_t> output;  // what the caller's buffer holds afterwards
  ULONG Dword(size_t index = 0) const;
};

std::vector<uint8_t> DwordBytes(std::initializer_list<ULONG> values);
// The CreateBuffers input: header and one entry per (isInput, channel).
std::vector<uint8_t> CreateBuffersInput(ULONG bufferLength, const std::vector<AsioBufferEntry>& entries);

class AsioClient {
 public:
  // A client in a new user process of that width.
  explicit AsioClient(bool is32Bit = false);
  ~AsioClient();
  AsioClient(const AsioClient&) = delete;
  AsioClient& operator=(const AsioClient&) = delete;

  // Opens the first enabled ASIO interface.
  NTSTATUS Open();
  NTSTATUS Close();
  // The device went away under the open handle: the file is let go without a close request.
  void Abandon();
  bool IsOpen() const { return file_ != nullptr; }

  Answer Control(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength);
  // A request sent but not waited for (a stop that the driver holds).
  std::unique_ptr<platform::Request> Send(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength);

  // A user event handle of this process, as the bytes of the caller's width.
  std::vector<uint8_t> HandleBytes(HANDLE handle) const;
  NTSTATUS SetNotifyEvent();
  PKEVENT NotifyEvent() const { return notify_; }

  // CreateBuffers for these channels; the ring addresses as this process got them.
  NTSTATUS CreateBuffers(ULONG bufferLength, const std::vector<AsioBufferEntry>& entries);
  const std::vector<ULONG_PTR>& RingAddresses() const { return rings_; }
  // The header and data of ring i as this process sees them through its mapping; null when
  // the process has no such mapping.
  AsioRingHeader* Header(size_t ring) const;
  uint8_t* Data(size_t ring) const;

  NTSTATUS Start();
  PKEVENT SwitchEvent() const { return switch_; }
  NTSTATUS Stop();
  NTSTATUS DisposeBuffers();

  PEPROCESS Process() const { return process_; }
  bool Is32Bit() const { return is32Bit_; }

 private:
  bool is32Bit_;
  PEPROCESS process_;
  PDEVICE_OBJECT device_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
  PKEVENT notify_ = nullptr;
  PKEVENT switch_ = nullptr;
  std::vector<ULONG_PTR> rings_;
};

}  // namespace testbed::asio
