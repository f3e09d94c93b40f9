// What the HAL of a started device publishes, as report sections: its stream engines (name,
// direction, the terminal type index it carries, format records) and its topology units.
#pragma once

#include <nlohmann/json.hpp>

#include "interfaces/AudioHalInterface.h"

namespace testbed {

// Empty arrays when there is no HAL (a start that failed).
nlohmann::ordered_json StreamEnginesSection(AudioHalInterface* hal);
nlohmann::ordered_json UnitsSection(AudioHalInterface* hal);

// The engine's first format record; false when it publishes none.
bool FirstEngineFormat(StreamEngineBaseInterface* engine, WAVEFORMATEXTENSIBLE* format);

std::string HexText(const char* format, unsigned value);

}  // namespace testbed
