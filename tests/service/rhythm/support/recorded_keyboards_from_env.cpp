// Linked into korvelServe on a port of the test's choosing, with the recording HID stand-in
// in place of hidapi: KORVEL_HID_DEVICES lists the plugged keyboards as vid:pid:interface (hex, comma
// separated) and every report written goes to KORVEL_HID_LOG as "<ms> <kind> <hex bytes>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "hid_recorder.h"

namespace {

std::vector<hid_recorder::Device> devices_from(const char* list) {
    std::vector<hid_recorder::Device> devices;
    std::stringstream entries(list != nullptr ? list : "");
    for (std::string entry; std::getline(entries, entry, ',');) {
        unsigned vid = 0, pid = 0, number = 0;
        if (std::sscanf(entry.c_str(), "%x:%x:%x", &vid, &pid, &number) != 3) continue;
        devices.push_back(hid_recorder::lighting_interface(static_cast<std::uint16_t>(vid),
                                                           static_cast<std::uint16_t>(pid), static_cast<int>(number)));
    }
    return devices;
}

void log_writes_to(const char* path) {
    if (path == nullptr) return;
    std::FILE* log = std::fopen(path, "a");
    if (log == nullptr) return;
    const auto start = std::chrono::steady_clock::now();
    hid_recorder::on_write([log, start](const hid_recorder::Written& written) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(written.at - start).count();
        std::fprintf(log, "%lld %s", static_cast<long long>(ms), written.kind == hid_recorder::Kind::feature ? "F" : "O");
        for (const std::uint8_t byte : written.bytes) std::fprintf(log, " %02x", byte);
        std::fputc('\n', log);
        std::fflush(log);
    });
}

// Scripts the recorder before the service's main runs.
const bool scripted = [] {
    hid_recorder::reset({.devices = devices_from(std::getenv("KORVEL_HID_DEVICES"))});
    log_writes_to(std::getenv("KORVEL_HID_LOG"));
    return true;
}();

}  // namespace
