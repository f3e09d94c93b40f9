// --stream as the report shows it: every engine run together on the layer's clock (real time, or
// virtual with --virtual-clock), and per engine what its client handed over or took and what the
// device's data endpoint saw.
#pragma once

#include <nlohmann/json.hpp>

#include "interfaces/AudioHalInterface.h"
#include "devices/UsbDeviceModel.h"

namespace testbed {

// Adds "stream" to each entry of engines (the report's stream_engines, in the HAL's order), as
// counted over the window in which they all ran together; returns that window in seconds.
double RunStreams(AudioHalInterface* hal, UsbDeviceModel& model, double seconds, nlohmann::ordered_json& engines);

}  // namespace testbed
