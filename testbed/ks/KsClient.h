// A KS client as applications and the audio service are: it reads the filters the driver
// registered, sets topology properties, and plays or records through a WaveRT filter (format by
// intersection, cyclic buffer with notifications, RUN, positions polled). Used by tests and by
// driver-host; it runs on the calling thread and never blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <testing/ks_port.h>

namespace testbed::ks {

std::string GuidText(const GUID& guid);

// A KS object opened as a user-mode client opens one, through the adapter device's create,
// device-control and close dispatch: a filter by its subdevice name, or a pin on an open
// filter. Property and state requests on it travel as IOCTL_KS_PROPERTY requests. Once the
// device object is gone no request reaches it: properties fail with STATUS_NO_SUCH_DEVICE and
// the handle closes without a close request, as the file's last reference.
class KsHandle {
 public:
  // The filter registered under that subdevice name.
  KsHandle(PDEVICE_OBJECT device, const std::u16string& subdevice);
  // A pin of the filter with that id, in a data format (KSDATAFORMAT and what follows it).
  KsHandle(const KsHandle& filter, ULONG pinId, const std::vector<UCHAR>& format);
  ~KsHandle();
  KsHandle(const KsHandle&) = delete;
  KsHandle& operator=(const KsHandle&) = delete;

  // What the create request gave; the handle is open only on success.
  NTSTATUS OpenStatus() const { return openStatus_; }
  PFILE_OBJECT File() const { return file_; }
  // The node property when request.Node is a node (KSNODEPROPERTY), the filter or pin
  // property otherwise; ValueSize bytes come back, the value being the leading ones for a SET.
  platform::ks::PropertyReply Property(const platform::ks::PropertyRequest& request) const;
  NTSTATUS SetState(KSSTATE state) const;

 private:
  void Open(PFILE_OBJECT related, const std::u16string& name);

  PDEVICE_OBJECT device_;
  PFILE_OBJECT file_ = nullptr;
  NTSTATUS openStatus_ = STATUS_INVALID_HANDLE;
};

// Pins (category, data flow, name), nodes (type, name) and, for a WaveRT filter, the data
// ranges of its streaming pin.
nlohmann::ordered_json DescribeFilter(IMiniport* miniport);

// The filters a started device registered, found through its subdevices as a KS client finds
// them: the topology filter and each WaveRT filter with its direction.
struct DeviceFilters {
  struct Wave {
    std::u16string Name;
    platform::ks::PortRef Port;
    bool Capture;
  };
  platform::ks::PortRef Topology;
  std::vector<Wave> Waves;

  // The first WaveRT filter of that direction; null when the device has none.
  platform::ComRef<IMiniportWaveRT> First(bool capture) const;
};
DeviceFilters FindFilters(PDEVICE_OBJECT functionalDevice);

class WaveRTClient {
 public:
  // The client of the filter that miniport serves, through the handles of the filter's
  // subdevice; a port registered on no device (a miniport bound alone) has its pin opened on
  // the port itself, with the same state requests.
  WaveRTClient(IMiniportWaveRT* miniport, bool capture);
  ~WaveRTClient();
  WaveRTClient(const WaveRTClient&) = delete;
  WaveRTClient& operator=(const WaveRTClient&) = delete;

  // Opens the filter and its streaming pin with the engine format of exactly this shape
  // (channels, rate, block size and sample type, validBits of the container's bits: 0 for all
  // of them), allocates a buffer of bufferMs with two notifications and, for render, fills it
  // from the first Write before RUN.
  NTSTATUS Open(const WAVEFORMATEX& wanted, ULONG bufferMs, WORD validBits = 0);
  // Opens the streaming pin in exactly that format, as a client that read the filter's formats
  // creates its pin, with the same buffer as Open.
  NTSTATUS OpenFormat(const WAVEFORMATEXTENSIBLE& format, ULONG bufferMs);
  NTSTATUS Run();
  // Steps down to STOP; render silences the buffer first. The USB stream waits for its transfers in flight, which on
  // the virtual clock only complete while time moves: the state change then runs on a helper thread while this one
  // advances the clock.
  NTSTATUS Stop();
  // Any state, through the intermediate ones, with the same care as Stop when leaving RUN.
  NTSTATUS SetState(KSSTATE state);
  // Render: takes as much as fits behind the play position; returns the bytes taken. Silence
  // follows once the caller has nothing more.
  size_t Write(const uint8_t* data, size_t bytes);
  // Capture: appends the bytes captured since the last call.
  void Read(std::vector<uint8_t>* out);
  // Bytes the device has played or captured since RUN.
  uint64_t Completed() const { return completed_; }
  const WAVEFORMATEXTENSIBLE& Format() const { return format_; }
  // The port's pin behind the open pin handle (one that never opened before Open succeeds).
  platform::ks::WaveRTPin& Pin();

 private:
  NTSTATUS OpenPin(const std::vector<UCHAR>& format);
  NTSTATUS AllocateBuffer(ULONG bufferMs);
  void Poll();
  void CopyIn(const uint8_t* data, size_t bytes);

  bool capture_;
  // The miniport outlives the pin even when the device is removed while the client streams:
  // the pin holds it, as an open KS pin holds its filter.
  platform::ComRef<IMiniportWaveRT> filter_;
  platform::ks::WaveRTPin unopened_;
  std::unique_ptr<KsHandle> filterHandle_;
  std::unique_ptr<KsHandle> pinHandle_;
  std::unique_ptr<platform::ks::KsPin> barePin_;
  WAVEFORMATEXTENSIBLE format_ = {};
  uint64_t written_ = 0;    // render: bytes put into the buffer
  uint64_t read_ = 0;       // capture: bytes taken out of the buffer
  uint64_t completed_ = 0;  // by the reported position
  uint64_t lastOffset_ = 0;
};

}  // namespace testbed::ks
