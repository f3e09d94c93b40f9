// driver-host's ASIO session: a user-mode ASIO driver's run on the device's ASIO interface.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>
#include <portcls.h>

namespace testbed {

// A system sleep during the session: D3 and back to D0 at second `at`, optionally with a
// second client's Stop sent while the device is in D3.
struct AsioSleep {
  std::optional<double> at;
  bool secondClientStop = false;
  std::function<NTSTATUS(DEVICE_POWER_STATE)> setPower;
};

class PnpStopRun;

// Opens the ASIO interface, takes the device's latency, creates buffers for every channel,
// streams for `seconds` in real time and stops; the section reports buffer switches (before
// and after the sleep, when there is one), latency figures and errors. With pnpStop the device
// is stopped and started during the session, and the client goes on or opens it anew.
nlohmann::ordered_json RunAsioSession(double seconds, const AsioSleep& sleep = {}, PnpStopRun* pnpStop = nullptr);

}  // namespace testbed
