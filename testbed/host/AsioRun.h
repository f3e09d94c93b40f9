// driver-host's ASIO session: a user-mode ASIO driver's run on the device's ASIO interface.
#pragma once

#include <nlohmann/json.hpp>

namespace testbed {

// Opens the ASIO interface, takes the device's latency, creates buffers for every channel,
// streams for `seconds` in real time and stops; the section reports buffer switches, latency
// figures and errors.
nlohmann::ordered_json RunAsioSession(double seconds);

}  // namespace testbed
