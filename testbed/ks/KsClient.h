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
    WaveRTClient(IMiniportWaveRT* miniport, bool capture);
    ~WaveRTClient();
    WaveRTClient(const WaveRTClient&) = delete;
    WaveRTClient& operator=(const WaveRTClient&) = delete;

    // Opens the streaming pin with the engine format of exactly this shape (channels, rate,
    // bits and sample type), allocates a buffer of bufferMs with two notifications and, for
    // render, fills it from the first Write before RUN.
    NTSTATUS Open(const WAVEFORMATEX& wanted, ULONG bufferMs);
    NTSTATUS Run();
    // Steps down to STOP; render silences the buffer first. The USB stream waits for its transfers in flight, which on the virtual
    // clock only complete while time moves: the state change then runs on a helper thread while
    // this one advances the clock.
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
    platform::ks::WaveRTPin& Pin() { return pin_; }

private:
    void Poll();
    void CopyIn(const uint8_t* data, size_t bytes);

    bool capture_;
    // An open pin holds its filter, as a KS handle does: the miniport outlives the pin even when
    // the device is removed while the client streams.
    platform::ComRef<IMiniportWaveRT> filter_;
    platform::ks::WaveRTPin pin_;
    WAVEFORMATEXTENSIBLE format_ = {};
    uint64_t written_ = 0;    // render: bytes put into the buffer
    uint64_t read_ = 0;       // capture: bytes taken out of the buffer
    uint64_t completed_ = 0;  // by the reported position
    uint64_t lastOffset_ = 0;
};

} // namespace testbed::ks
