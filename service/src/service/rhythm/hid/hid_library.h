// The HID library keeps process-wide state (its last error text, its device context) without
// locks of its own, so two threads inside its library-wide calls at once corrupt the heap:
// init, enumerate, open and close are made through with_hid_library, one at a time in the
// whole process. A call on an open handle touches that handle's state only and is made
// without the lock, so a keyboard that stops taking reports holds up no other keyboard.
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

// The library's last error text of the device, copied before another call can replace it;
// nullptr asks for the library's own, which only a caller inside with_hid_library may do.
std::string hid_error_text(hid_device_* device);

}  // namespace korvelServe::service::rhythm::hid
