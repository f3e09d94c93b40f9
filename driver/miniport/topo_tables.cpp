/*
 * Holds the static tables that describe the topology filter. They include a pin category for each
 * terminal-type index, the analog data range of the pins and the one control-change event item.
 * The property item arrays are wrapped into automation tables, and the node rows tie each unit
 * type to a KS node type, a name and a table. PropertyEventTable adds the event to a table and
 * PropertyTable leaves it out, so only nodes built from event tables can raise control changes.
 * FindNodeRow is the lookup from a unit to its row.
 */
#include "miniport/topo_tables.h"

#include "miniport/MiniportIds.h"
#include "miniport/TopoMiniport.h"
#include "miniport/TopoProperties.h"

namespace topo {

using namespace miniport;

// index = terminal-type index: pin category
const GUID* const kPinCategories[kTerminalTypeIndexCount] = {
    &KSCATEGORY_AUDIO,
    &KSNODETYPE_SPEAKER,
    &KSNODETYPE_HEADPHONES,
    &KSNODETYPE_SPDIF_INTERFACE,
    &KSNODETYPE_HDMI_INTERFACE,
    &KSNODETYPE_DISPLAYPORT_INTERFACE,
    &KSNODETYPE_LINE_CONNECTOR,
    &KSNODETYPE_MICROPHONE,
    &KSNODETYPE_ANALOG_CONNECTOR,
    &KSNODETYPE_CD_PLAYER,
    &KSNODETYPE_VIDEO_DISC_AUDIO,
    &KSNODETYPE_DESKTOP_MICROPHONE,
    &KSNODETYPE_TELEPHONE,
    &KSNODETYPE_HANDSET,
    &KSNODETYPE_HEADSET,
    &KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION,
    &KSNODETYPE_ANALOG_CONNECTOR,
    &KSNODETYPE_HEADPHONES,
    nullptr,
    &KSNODETYPE_COMMUNICATION_SPEAKER,
};

// Analog pins carry no wave format: major type audio, subtype analog, no specifier, and no flags
// or sample size.
const KSDATARANGE kAnalogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
// A one-entry array of data range pointers, the form pin descriptors take.
const PKSDATARANGE kAnalogRanges[1] = {const_cast<PKSDATARANGE>(&kAnalogRange)};

constexpr ULONG kGet = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG kSet = PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG kBasic = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

// The only event item. Enable and basic support are routed to ControlChangeEventHandler, which is
// cast to the portcls handler type.
const PCEVENT_ITEM kControlChangeEvent = {
    &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT,
    reinterpret_cast<PCPFNEVENT_HANDLER>(CTopoMiniport::ControlChangeEventHandler)};

namespace {

// set, id, flags, handler
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&PrivateAudioSet, kPrivateInterfaceVersion, kGet, VersionHandler},
    {&PrivateAudioSet, kPrivateJackDescriptions, kGet | kBasic, JackDescriptionGeneralHandler},
    {&PinNameGuidSet, 1, kGet | kBasic, PinNameGuidHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet | kBasic, JackDescriptionHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, kGet | kBasic, JackDescription2Handler},
};
// The private level is set-only. VolumeHandler accepts it on any node and raises a control change
// after a successful set.
const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | kSet | kBasic, VolumeHandler},
    {&PrivateAudioSet, kPrivateLevel, kSet, VolumeHandler},
};
// All three tone ids go to VolumeHandler, and LevelFitsUnit lets each through only on its own unit
// type.
const PCPROPERTY_ITEM kToneProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, kGet | kSet | kBasic, VolumeHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, kGet | kSet | kBasic, VolumeHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, kGet | kSet | kBasic, VolumeHandler},
    {&PrivateAudioSet, kPrivateLevel, kSet, VolumeHandler},
};
const PCPROPERTY_ITEM kMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet | kSet | kBasic, OnOffHandler},
};
const PCPROPERTY_ITEM kAgcProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, kGet | kSet | kBasic, OnOffHandler},
};
const PCPROPERTY_ITEM kLoudnessProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, kGet | kSet | kBasic, OnOffHandler},
};
const PCPROPERTY_ITEM kMuxProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kGet | kSet, MuxSourceHandler},
};
const PCPROPERTY_ITEM kDevSpecificOnlyProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kGet | kSet | kBasic, DevSpecificDispatch},
};
const PCPROPERTY_ITEM kDevSpecificProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kGet | kSet | kBasic, DevSpecificDispatch},
    {&NodeKindProperty, 1, kGet, NodeKindHandler},
};
// Here the dev-specific property is set and basic support only, with no get. Reads go through the
// two OutputPinTypeSet ids.
const PCPROPERTY_ITEM kOutputPinTypeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kSet | kBasic, DevSpecificDispatch},
    {&NodeKindProperty, 1, kGet, NodeKindHandler},
    {&OutputPinTypeSet, 1, kGet, DevSpecificDispatch},
    {&OutputPinTypeSet, 2, kGet, DevSpecificDispatch},
};
// Id 3 of this set is set-only and the rest are get-only. This table has no event.
const PCPROPERTY_ITEM kValueArrayProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kSet | kBasic, DevSpecificDispatch},
    {&NodeKindProperty, 1, kGet, NodeKindHandler},
    {&ValueArraySet, 1, kGet, DevSpecificDispatch},
    {&ValueArraySet, 2, kGet, DevSpecificDispatch},
    {&ValueArraySet, 3, kSet, DevSpecificDispatch},
    {&ValueArraySet, 4, kGet, DevSpecificDispatch},
    {&ValueArraySet, 5, kGet, DevSpecificDispatch},
};
// The only table whose dev-specific property allows get, set and basic support together. It also
// carries the Type26Set property.
const PCPROPERTY_ITEM kValueArrayExProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kGet | kSet | kBasic, DevSpecificDispatch},
    {&NodeKindProperty, 1, kGet, NodeKindHandler},
    {&ValueArrayExSet, 1, kGet, DevSpecificDispatch},
    {&ValueArrayExSet, 2, kGet, DevSpecificDispatch},
    {&ValueArrayExSet, 3, kGet, DevSpecificDispatch},
    {&ValueArrayExSet, 4, kGet | kSet, DevSpecificDispatch},
    {&Type26Set, 1, kGet | kSet, DevSpecificDispatch},
};

template <size_t N>
constexpr PCAUTOMATION_TABLE PropertyTable(const PCPROPERTY_ITEM (&items)[N]) {
  // In portcls field order this is property item size, count and items, then no methods and no
  // events.
  return {sizeof(PCPROPERTY_ITEM), N, items, 0, 0, nullptr, 0, 0, nullptr, 0};
}

template <size_t N>
constexpr PCAUTOMATION_TABLE PropertyEventTable(const PCPROPERTY_ITEM (&items)[N]) {
  // The same as PropertyTable plus the single control-change event.
  return {sizeof(PCPROPERTY_ITEM), N, items, 0, 0, nullptr, sizeof(PCEVENT_ITEM), 1, &kControlChangeEvent, 0};
}

const PCAUTOMATION_TABLE VolumeAutomation = PropertyEventTable(kVolumeProperties);
const PCAUTOMATION_TABLE ToneAutomation = PropertyEventTable(kToneProperties);
const PCAUTOMATION_TABLE MuteAutomation = PropertyEventTable(kMuteProperties);
const PCAUTOMATION_TABLE AgcAutomation = PropertyEventTable(kAgcProperties);
const PCAUTOMATION_TABLE LoudnessAutomation = PropertyEventTable(kLoudnessProperties);
const PCAUTOMATION_TABLE MuxAutomation = PropertyTable(kMuxProperties);
const PCAUTOMATION_TABLE DevSpecificOnlyAutomation = PropertyTable(kDevSpecificOnlyProperties);
const PCAUTOMATION_TABLE DevSpecificAutomation = PropertyEventTable(kDevSpecificProperties);
const PCAUTOMATION_TABLE OutputPinTypeAutomation = PropertyEventTable(kOutputPinTypeProperties);
const PCAUTOMATION_TABLE ValueArrayAutomation = PropertyTable(kValueArrayProperties);
const PCAUTOMATION_TABLE ValueArrayExAutomation = PropertyEventTable(kValueArrayExProperties);

// FindNodeRow substitutes this key for a selector with fewer than two sources. Such a selector
// then becomes a dev-specific node with no kind instead of a MUX.
constexpr ULONG kSelectorSingle = 0x104;  // a selector with fewer than two sources

// unit type, node Type, name source, fixed Name, automation table, kind GUID
const NodeRow kNodeRows[] = {
    {kUnitMute, &KSNODETYPE_MUTE, NodeName::None, nullptr, &MuteAutomation, nullptr},
    {kUnitVolume, &KSNODETYPE_VOLUME, NodeName::None, nullptr, &VolumeAutomation, nullptr},
    {kSelectorSingle, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &KSNODETYPE_DEV_SPECIFIC, &DevSpecificOnlyAutomation,
     nullptr},
    {kUnitSelector, &KSNODETYPE_MUX, NodeName::None, nullptr, &MuxAutomation, nullptr},
    {kUnitStereoMix, &KSNODETYPE_SUM, NodeName::None, nullptr, nullptr, nullptr},
    {kUnitAgc, &KSNODETYPE_AGC, NodeName::None, nullptr, &AgcAutomation, nullptr},
    {kUnitLoudness, &KSNODETYPE_LOUDNESS, NodeName::None, nullptr, &LoudnessAutomation, nullptr},
    {kUnitVolumeKind, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameType8, &DevSpecificAutomation,
     &NodeNameType8},
    {kUnitBass, &KSNODETYPE_TONE, NodeName::Fixed, &KSAUDFNAME_BASS, &ToneAutomation, nullptr},
    {kUnitMid, &KSNODETYPE_TONE, NodeName::Fixed, &KSAUDFNAME_MIDRANGE, &ToneAutomation, nullptr},
    {kUnitTreble, &KSNODETYPE_TONE, NodeName::Fixed, &KSAUDFNAME_TREBLE, &ToneAutomation, nullptr},
    {kUnitOutputPinType, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameOutputPinType, &OutputPinTypeAutomation,
     &NodeNameOutputPinType},
    {kUnitControl15, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameType15, &DevSpecificAutomation,
     &NodeNameType15},
    {kUnitType16, &KSNODETYPE_VOLUME, NodeName::Fixed, &NodeNameType16, &VolumeAutomation, nullptr},
    {kUnitOutputSelector, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameType17, &DevSpecificAutomation,
     &NodeNameType17},
    {kUnitSwitch18, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameType18, &DevSpecificAutomation,
     &NodeNameType18},
    {kUnitControl19, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameType18, &DevSpecificAutomation,
     &NodeNameType18},
    {kUnitValueArray, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &ValueArraySet, &ValueArrayAutomation, &ValueArraySet},
    {kUnitSwitch22, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameType22, &DevSpecificAutomation,
     &NodeNameType22},
    {kUnitSwitch23, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameType23, &DevSpecificAutomation,
     &NodeNameType23},
    {kUnitSwitch24, &KSNODETYPE_DEV_SPECIFIC, NodeName::Fixed, &NodeNameType24, &DevSpecificAutomation,
     &NodeNameType24},
    {kUnitDevSpecific, &KSNODETYPE_DEV_SPECIFIC, NodeName::DevSpecificUnit, nullptr, &ValueArrayExAutomation,
     &ValueArrayExSet},
    {kUnitControl26, &KSNODETYPE_DEV_SPECIFIC, NodeName::Type26Unit, nullptr, &ValueArrayExAutomation, &Type26Set},
};

}  // namespace

// Automation table of the filter itself: properties only, no events.
const PCAUTOMATION_TABLE FilterAutomation = PropertyTable(kFilterProperties);

const NodeRow* FindNodeRow(ULONG unitType, ULONG sourceCount) {
  // For example, a selector with one source looks up 0x104 and gets the dev-specific row, while a
  // selector with three sources gets the MUX row.
  const ULONG key = (unitType == kUnitSelector && sourceCount < 2) ? kSelectorSingle : unitType;
  // A linear scan in table order. An unknown unit type gives null.
  for (const NodeRow& row : kNodeRows) {
    if (row.UnitType == key) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace topo
