/*
 * Defines the constant tables the WaveRT filters are built from: a one-entry attribute list
 * holding the audio signal-processing mode attribute, an automation table with one GET property on
 * the private audio set, a category GUID set for capture and for render, and two connections per
 * direction that route data through node 0 between the bridge and streaming pins.
 */
#include "miniport/wavert_tables.h"

#include "miniport/MiniportIds.h"
#include "miniport/MiniportWaveRT.h"

namespace wavert {

using namespace miniport;

namespace {

const KSATTRIBUTE kSignalProcessingModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
const PKSATTRIBUTE kAttributePointers[1] = {const_cast<PKSATTRIBUTE>(&kSignalProcessingModeAttribute)};

// set, id, flags, handler
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&PrivateAudioSet, kPrivateDeviceInfo, PCPROPERTY_ITEM_FLAG_GET, CMiniportWaveRT::DeviceInfoHandler},
};

}  // namespace

const KSATTRIBUTE_LIST kSignalProcessingAttributes = {1, const_cast<PKSATTRIBUTE*>(kAttributePointers)};

const PCAUTOMATION_TABLE WaveFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(kFilterProperties), kFilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

const GUID kCaptureCategories[4] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, KSCATEGORY_REALTIME,
                                    EnumerationInterfaceClass};
const GUID kRenderCategories[4] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_REALTIME, EnumerationInterfaceClass};

// from node, from pin, to node, to pin
const PCCONNECTION_DESCRIPTOR kCaptureConnections[2] = {
    {PCFILTER_NODE, kWavePinBridge, 0, KSNODEPIN_STANDARD_IN},
    {0, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, kWavePinStreaming},
};
// Render mirrors capture: data enters at the streaming pin and leaves at the bridge pin, through
// the same node 0.
const PCCONNECTION_DESCRIPTOR kRenderConnections[2] = {
    {PCFILTER_NODE, kWavePinStreaming, 0, KSNODEPIN_STANDARD_IN},
    {0, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, kWavePinBridge},
};

}  // namespace wavert
