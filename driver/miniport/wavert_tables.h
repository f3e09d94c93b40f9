// Data of the WaveRT filters: the attribute list behind every data range, the bridge pin's
// analog range, the automation table, categories and connections per direction.
#pragma once

#include <portcls.h>

namespace wavert {

extern const KSATTRIBUTE_LIST kSignalProcessingAttributes;
extern const PCAUTOMATION_TABLE WaveFilterAutomation;
extern const GUID kCaptureCategories[4];
extern const GUID kRenderCategories[4];
extern const PCCONNECTION_DESCRIPTOR kCaptureConnections[2];
extern const PCCONNECTION_DESCRIPTOR kRenderConnections[2];

}  // namespace wavert
