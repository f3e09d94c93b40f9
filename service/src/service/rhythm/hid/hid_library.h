// The HID library keeps process-wide state (its last error text, its device context) without
// locks of its own, so two threads inside it at once corrupt the heap. Every call into it is
// made through with_hid_library, one at a time in the whole process.
#pragma once

#include <mutex>
#include <string>
#include <utility>

struct hid_device_;

namespace korvelServe::service::rhythm::hid {

std::mutex& hid_library_mutex();

// Runs body with the library to itself. Body must not drop a Keyboard (closing takes the
// library again).
template <class Body>
decltype(auto) with_hid_library(Body&& body) {
    std::lock_guard lock(hid_library_mutex());
    return std::forward<Body>(body)();
}

// Inside with_hid_library only. Initialises the library the first time it succeeds; it is
// never torn down, since a run may use it until the process ends.
bool initialise_hid_library();

// Inside with_hid_library only: the library's last error text of the device (nullptr: of the
// library itself), copied before another call can replace it.
std::string hid_error_text(hid_device_* device);

}  // namespace korvelServe::service::rhythm::hid
