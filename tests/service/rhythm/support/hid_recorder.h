// A recording stand-in of the hidapi functions, linked into the lighting tests in place of
// the library: a scripted device list, every report written, failures on demand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hid_recorder {

struct Device {
    std::string path;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    int interface_number = -1;
};

enum class Kind { output, feature };

struct Written {
    std::string path;
    Kind kind = Kind::output;
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
};

struct Script {
    std::vector<Device> devices = {};
    bool fail_init = false;
    bool fail_nonblocking = false;
    std::set<std::string> unopenable_paths = {};
    std::optional<std::size_t> fail_writes_from = {};  // 0-based index of the first write that fails
    std::set<std::size_t> failing_writes = {};         // single writes that fail, by 0-based index
};

// The failure text every scripted failure reports.
inline constexpr const char* kFailureText = "scripted HID failure";

// Also lets every held write go on.
void reset(Script script = {});
void fail_writes_from(std::optional<std::size_t> index);
std::vector<Written> writes();
std::size_t write_count();
std::vector<std::string> opened_paths();
std::size_t open_handles();
// Writes to the path wait inside the library call until released, as on a keyboard that
// stopped taking reports.
void hold_writes(const std::string& path);
// Lets every held write go on; later writes pass.
void release_writes();
// Writes waiting in a hold right now.
std::size_t held_writes();
// The library is not thread-safe: a library-wide call made while another is still inside, or
// a call on a handle while another on that handle is, counts here.
std::size_t overlapping_calls();
std::size_t init_calls();
std::size_t exit_calls();
// Called for every successful write, on the writing thread.
void on_write(std::function<void(const Written&)> listener);

// The device list of one keyboard model's lighting interface plus a decoy interface of the
// same device, as hidraw presents them.
Device lighting_interface(std::uint16_t vid, std::uint16_t pid, int interface_number);

}  // namespace hid_recorder
