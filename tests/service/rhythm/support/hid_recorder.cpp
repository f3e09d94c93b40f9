/*
 * Replaces the hidapi functions with versions that answer from a Script set by reset and record
 * each successful write, with its path, kind, bytes and time, in one State behind a mutex.
 * Scripted failures are matched against a running write-attempt counter, and writes to held paths
 * block until release_writes. Each call also passes through LibraryCall or DeviceCall guards,
 * which linger briefly and count overlaps when callers let calls meet.
 */
#include "hid_recorder.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// The handle type hidapi leaves opaque; here it keeps only the path it was opened with, under
// which writes are recorded.
struct hid_device_ {
    std::string path;
};

namespace hid_recorder {
namespace {

// handles counts open handles and is not cleared by reset, so a handle left open earlier still
// counts; write_attempts numbers every write try, failed or not.
struct State {
    std::mutex mutex;
    Script script;
    std::vector<Written> writes;
    std::vector<std::string> opened;
    std::size_t handles = 0;
    std::size_t write_attempts = 0;
    std::function<void(const Written&)> listener;
};

State& state() {
    static State instance;
    return instance;
}

// These counters live outside State and reset never clears them, so they add up across every test
// in the process.
std::atomic<std::size_t> library_calls_inside{0};
std::atomic<std::size_t> overlaps{0};
std::atomic<std::size_t> inits{0};
std::atomic<std::size_t> exits{0};

// Each call lingers a little so that callers which do not serialise their calls are caught
// meeting inside.
void linger() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

// A library-wide call (init, enumerate, open, close, the library's own error text): two at
// once count as an overlap.
struct LibraryCall {
    LibraryCall() {
        // fetch_add returns the count from before, so any non-zero value means another
        // library-wide call is still inside.
        if (library_calls_inside.fetch_add(1) != 0) ++overlaps;
        linger();
    }
    ~LibraryCall() { library_calls_inside.fetch_sub(1); }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};

// A call on one open handle: it may run beside calls on other handles and library-wide
// ones, but two on one handle at once count as an overlap.
class DeviceCall {
public:
    explicit DeviceCall(const hid_device* device) : device_(device) {
        if (device_ == nullptr) return;
        {
            std::lock_guard lock(mutex());
            // A multiset, so a second entry for the same handle is kept, and the destructor's
            // erase(find) removes only this call's one.
            if (inside().count(device_) != 0) ++overlaps;
            inside().insert(device_);
        }
        linger();
    }
    ~DeviceCall() {
        if (device_ == nullptr) return;
        std::lock_guard lock(mutex());
        inside().erase(inside().find(device_));
    }
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::multiset<const hid_device*>& inside() {
        static std::multiset<const hid_device*> instance;
        return instance;
    }
    const hid_device* device_;
};

// Writes to held paths wait here, outside every other lock of the stand-in, as a write
// waits in the kernel on a keyboard that stopped taking reports.
struct Holds {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> paths;
    std::size_t waiting = 0;
};

Holds& holds() {
    static Holds instance;
    return instance;
}

// Waits on its own mutex, not the State one, so other handles keep writing meanwhile; the
// predicate re-checks the path after every wake-up, and waiting is what held_writes reports.
void wait_while_held(const hid_device* device) {
    if (device == nullptr) return;
    Holds& h = holds();
    std::unique_lock lock(h.mutex);
    if (!h.paths.contains(device->path)) return;
    ++h.waiting;
    h.released.wait(lock, [&] { return !h.paths.contains(device->path); });
    --h.waiting;
}

int record(hid_device* device, Kind kind, const unsigned char* data, size_t length) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The attempt number rises before the failure checks, so failed writes use up numbers too.
    const std::size_t attempt = s.write_attempts++;
    if (device == nullptr || (s.script.fail_writes_from && attempt >= *s.script.fail_writes_from) ||
        s.script.failing_writes.contains(attempt)) {
        return -1;
    }
    s.writes.push_back({device->path, kind, {data, data + length}, std::chrono::steady_clock::now()});
    // The listener runs with the State mutex held, so it must not call any function here that
    // takes that mutex, such as writes or write_count.
    if (s.listener) s.listener(s.writes.back());
    return static_cast<int>(length);
}

}  // namespace

void reset(Script script) {
    // Releases held writers first, so a writer left from an earlier test does not stay blocked.
    release_writes();
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.script = std::move(script);
    s.writes.clear();
    s.opened.clear();
    s.write_attempts = 0;
}

void fail_writes_from(std::optional<std::size_t> index) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The index counts from the attempts made so far; e.g. after 3 attempts, index 0 fails attempt
    // 3 and every later one.
    s.script.fail_writes_from = index ? std::optional(s.write_attempts + *index) : std::nullopt;
}

void on_write(std::function<void(const Written&)> listener) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.listener = std::move(listener);
}

std::vector<Written> writes() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.writes;
}

std::size_t write_count() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.writes.size();
}

std::vector<std::string> opened_paths() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.opened;
}

std::size_t open_handles() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.handles;
}

void hold_writes(const std::string& path) {
    std::lock_guard lock(holds().mutex);
    holds().paths.insert(path);
}

void release_writes() {
    {
        std::lock_guard lock(holds().mutex);
        holds().paths.clear();
    }
    holds().released.notify_all();
}

std::size_t held_writes() {
    std::lock_guard lock(holds().mutex);
    return holds().waiting;
}

std::size_t overlapping_calls() { return overlaps.load(); }
std::size_t init_calls() { return inits.load(); }
std::size_t exit_calls() { return exits.load(); }

Device lighting_interface(std::uint16_t vid, std::uint16_t pid, int interface_number) {
    // vid and pid appear in decimal; e.g. 0x1CA6, 0x0103 and interface 2 give
    // /dev/hidraw-7334-259-2.
    return {"/dev/hidraw-" + std::to_string(vid) + "-" + std::to_string(pid) + "-" + std::to_string(interface_number), vid,
            pid, interface_number};
}

}  // namespace hid_recorder

using hid_recorder::DeviceCall;
using hid_recorder::LibraryCall;
using hid_recorder::state;

extern "C" {

int HID_API_EXPORT hid_init(void) {
    const LibraryCall call;
    ++hid_recorder::inits;
    std::lock_guard lock(state().mutex);
    return state().script.fail_init ? -1 : 0;
}

int HID_API_EXPORT hid_exit(void) {
    const LibraryCall call;
    ++hid_recorder::exits;
    return 0;
}

// Ignores the vendor and product filters and lists every scripted device in script order; calloc
// leaves all other fields zero, and the tail pointer appends without walking the list.
struct hid_device_info HID_API_EXPORT* hid_enumerate(unsigned short, unsigned short) {
    const LibraryCall call;
    std::lock_guard lock(state().mutex);
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    for (const hid_recorder::Device& device : state().script.devices) {
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(device.path.c_str());
        info->vendor_id = device.vid;
        info->product_id = device.pid;
        info->interface_number = device.interface_number;
        *tail = info;
        tail = &info->next;
    }
    return head;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info* devices) {
    const LibraryCall call;
    while (devices != nullptr) {
        hid_device_info* next = devices->next;
        // free matches the strdup and calloc in hid_enumerate.
        std::free(devices->path);
        std::free(devices);
        devices = next;
    }
}

hid_device HID_API_EXPORT* hid_open_path(const char* path) {
    const LibraryCall call;
    std::lock_guard lock(state().mutex);
    hid_recorder::State& s = state();
    bool listed = false;
    for (const auto& device : s.script.devices) listed = listed || device.path == path;
    // Only listed paths not marked unopenable open; each success is logged in opened and adds one
    // handle.
    if (!listed || s.script.unopenable_paths.contains(path)) return nullptr;
    s.opened.emplace_back(path);
    ++s.handles;
    return new hid_device_{path};
}

int HID_API_EXPORT hid_set_nonblocking(hid_device* device, int) {
    const DeviceCall call(device);
    std::lock_guard lock(state().mutex);
    return state().script.fail_nonblocking ? -1 : 0;
}

int HID_API_EXPORT hid_write(hid_device* device, const unsigned char* data, size_t length) {
    const DeviceCall call(device);
    // The DeviceCall guard is built before the hold, so a held write counts as inside its handle
    // for as long as it waits.
    hid_recorder::wait_while_held(device);
    return hid_recorder::record(device, hid_recorder::Kind::output, data, length);
}

int HID_API_EXPORT hid_send_feature_report(hid_device* device, const unsigned char* data, size_t length) {
    const DeviceCall call(device);
    hid_recorder::wait_while_held(device);
    return hid_recorder::record(device, hid_recorder::Kind::feature, data, length);
}

void HID_API_EXPORT hid_close(hid_device* device) {
    const LibraryCall call;
    // Closing counts both as library-wide and as a call on the handle; a null handle only passes
    // through the guards.
    const DeviceCall on_device(device);
    if (device == nullptr) return;
    {
        std::lock_guard lock(state().mutex);
        --state().handles;
    }
    delete device;
}

const wchar_t* HID_API_EXPORT_CALL hid_error(hid_device* device) {
    std::optional<LibraryCall> library;
    std::optional<DeviceCall> on_device;
    // With no handle the call counts as library-wide, otherwise as a call on that handle; the text
    // is the same either way.
    if (device == nullptr) library.emplace();
    else on_device.emplace(device);
    return L"scripted HID failure";
}

}  // extern "C"
