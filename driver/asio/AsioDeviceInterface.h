// AsioDeviceInterface: the private ASIO operations of the adapter object. Every operation takes
// the caller's file object first and runs at PASSIVE_LEVEL under the adapter's ASIO lock.
#pragma once

#include <portcls.h>

// {DB4D55AC-CB0E-4611-8CEB-16E32336876D}
inline constexpr GUID IID_AsioDeviceInterface = {
    0xDB4D55AC, 0xCB0E, 0x4611, {0x8C, 0xEB, 0x16, 0xE3, 0x23, 0x36, 0x87, 0x6D}};

struct AsioDeviceInterface : public IUnknown {
  virtual NTSTATUS Open(PFILE_OBJECT file) = 0;
  virtual NTSTATUS Reserved(PFILE_OBJECT file) = 0;
  virtual NTSTATUS Close(PFILE_OBJECT file) = 0;
  // The length operations may lower or raise *length; STATUS_BUFFER_OVERFLOW gives the needed length.
  virtual NTSTATUS GetDriverName(PFILE_OBJECT file, PVOID buffer, ULONG* length) = 0;
  virtual NTSTATUS GetChannels(PFILE_OBJECT file, PVOID buffer, ULONG length) = 0;
  virtual NTSTATUS GetChannelInfo(PFILE_OBJECT file, PVOID buffer, ULONG length) = 0;
  virtual NTSTATUS SetNotifyEvent(PFILE_OBJECT file, PHANDLE event) = 0;
  virtual NTSTATUS ClearNotifyEvent(PFILE_OBJECT file) = 0;
  virtual NTSTATUS GetOwnerFlag(PFILE_OBJECT file, PVOID buffer) = 0;
  virtual NTSTATUS GetSampleTypes(PFILE_OBJECT file, PVOID buffer, ULONG* length) = 0;
  virtual NTSTATUS GetLatencyTable(PFILE_OBJECT file, PVOID buffer, ULONG* length) = 0;
  virtual NTSTATUS SetSampleType(PFILE_OBJECT file, ULONG sampleType) = 0;
  virtual NTSTATUS SetLatency(PFILE_OBJECT file, ULONG latencyIndex) = 0;
  virtual NTSTATUS GetBufferFrames(PFILE_OBJECT file, PVOID buffer) = 0;
  virtual NTSTATUS GetSampleRate(PFILE_OBJECT file, PVOID buffer) = 0;
  virtual NTSTATUS CanSampleRate(PFILE_OBJECT file, PVOID buffer) = 0;
  virtual NTSTATUS SetSampleRate(PFILE_OBJECT file, PVOID buffer) = 0;
  virtual NTSTATUS GetBufferSize(PFILE_OBJECT file, PVOID buffer) = 0;
  virtual NTSTATUS CreateBuffers(PFILE_OBJECT file, PVOID input, ULONG inputLength, PVOID output,
                                 ULONG* outputLength) = 0;
  virtual NTSTATUS DisposeBuffers(PFILE_OBJECT file) = 0;
  virtual NTSTATUS Start(PFILE_OBJECT file, PHANDLE bufferSwitchEvent) = 0;
  // Outside D0 the request is kept pending (STATUS_PENDING) until the device is back in D0.
  virtual NTSTATUS Stop(PFILE_OBJECT file, PIRP irp) = 0;
  virtual NTSTATUS CheckMode(PFILE_OBJECT file, PVOID buffer) = 0;
  virtual NTSTATUS SetMode(PFILE_OBJECT file, PVOID buffer) = 0;
  virtual NTSTATUS GetMode(PFILE_OBJECT file, PVOID buffer) = 0;
};
