// The private interfaces of the units of the audio function model: what the topology miniport,
// the stream engines, the HALs and the descriptor units call on a unit.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "interfaces/AudioHalInterface.h"
#include "interfaces/UnitInterface.h"
#include "interfaces/UnitTypes.h"

// {8EDE1D42-90E4-4B08-96EF-7CBBC472F9ED}
inline constexpr GUID IID_OnOffInterface = {
    0x8EDE1D42, 0x90E4, 0x4B08, {0x96, 0xEF, 0x7C, 0xBB, 0xC4, 0x72, 0xF9, 0xED}};
// {B0446B44-06EB-403F-8B78-E1E963DEA3CD}
inline constexpr GUID IID_VolumeInterface = {
    0xB0446B44, 0x06EB, 0x403F, {0x8B, 0x78, 0xE1, 0xE9, 0x63, 0xDE, 0xA3, 0xCD}};
// {03449A8C-92DC-45CA-859F-AC21AD70C59F}
inline constexpr GUID IID_TypeChangeInterface = {
    0x03449A8C, 0x92DC, 0x45CA, {0x85, 0x9F, 0xAC, 0x21, 0xAD, 0x70, 0xC5, 0x9F}};
// {540C5664-4620-4FDB-9B81-7E2145D95BE3}
inline constexpr GUID IID_TerminalInterface = {
    0x540C5664, 0x4620, 0x4FDB, {0x9B, 0x81, 0x7E, 0x21, 0x45, 0xD9, 0x5B, 0xE3}};
// {9E3FB612-FCD2-4C51-88BA-B1BD3734F1B5}
inline constexpr GUID IID_TerminalModeInterface = {
    0x9E3FB612, 0xFCD2, 0x4C51, {0x88, 0xBA, 0xB1, 0xBD, 0x37, 0x34, 0xF1, 0xB5}};
// {DC7604D8-C1F4-4EA1-818C-F744191B5B18}
inline constexpr GUID IID_OutputPinTypeInterface = {
    0xDC7604D8, 0xC1F4, 0x4EA1, {0x81, 0x8C, 0xF7, 0x44, 0x19, 0x1B, 0x5B, 0x18}};
// {E1A6E8A0-3C43-4950-901B-9E84F6C3C2EC}
inline constexpr GUID IID_ClockSourceInterface = {
    0xE1A6E8A0, 0x3C43, 0x4950, {0x90, 0x1B, 0x9E, 0x84, 0xF6, 0xC3, 0xC2, 0xEC}};
// {F52EB3CB-E312-4CB0-AC9C-F6AB1BF9B29A}
inline constexpr GUID IID_ValueArrayInterface = {
    0xF52EB3CB, 0xE312, 0x4CB0, {0xAC, 0x9C, 0xF6, 0xAB, 0x1B, 0xF9, 0xB2, 0x9A}};
// {34480E1C-F752-41EE-81AE-70174C8FB3B3}
inline constexpr GUID IID_DevSpecificInterface = {
    0x34480E1C, 0xF752, 0x41EE, {0x81, 0xAE, 0x70, 0x17, 0x4C, 0x8F, 0xB3, 0xB3}};
// {AE45E80C-D8A3-4E59-B8DF-C0EC0B62F3CC}
inline constexpr GUID IID_FeatureOnOffInterface = {
    0xAE45E80C, 0xD8A3, 0x4E59, {0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62, 0xF3, 0xCC}};
// {934E9EE1-3402-4AE4-B520-E1E4925FAC8E}
inline constexpr GUID IID_FeatureVolumeInterface = {
    0x934E9EE1, 0x3402, 0x4AE4, {0xB5, 0x20, 0xE1, 0xE4, 0x92, 0x5F, 0xAC, 0x8E}};

// The descriptor units' extension: the class-specific descriptor and the status-change lookup.
struct UsbUnitInterface : public UnitInterface {
  virtual NTSTATUS InitUsbUnit(const UCHAR* descriptor, PVOID owner) = 0;
  virtual NTSTATUS CheckUpdateUnit(ULONG a, ULONG b, ULONG* unitId) = 0;
};

// A unit's own on/off control. The miniport's device-specific handler for switch node types calls
// it with channel 0 only. GetOnOffValue receives a pointer into a 32-bit value word that the
// handler has zeroed beforehand, so writing one byte leaves a clean 0 or 1 word.
struct OnOffInterface : public IUnknown {
  virtual NTSTATUS GetOnOffValue(ULONG channel, UCHAR* value) = 0;
  // The device-specific handler collapses the caller's 32-bit word to 0 or 1 before it calls this,
  // so any nonzero request arrives as 1.
  virtual NTSTATUS SetOnOffValue(ULONG channel, UCHAR value) = 0;
  virtual NTSTATUS GetNumOfSupportOnOffChannel(ULONG* count) = 0;
  virtual NTSTATUS Init(ULONG sourceId, ULONG channelCount) = 0;
};

// A unit's own volume control. The miniport's device-specific volume handler takes the channel
// from the request's first instance word and passes it here without a range check, so each
// implementation must bound the channel itself.
struct VolumeInterface : public IUnknown {
  virtual NTSTATUS GetVolumeValue(ULONG channel, LONG* value) = 0;
  virtual NTSTATUS SetVolumeValue(ULONG channel, LONG value) = 0;
  // The device-specific basic-support reply passes its range member's Maximum, Minimum and
  // Resolution fields directly as these three outputs. Whatever is written here goes out to the
  // caller unchanged.
  virtual NTSTATUS GetVolumeRange(LONG* maximum, LONG* minimum, LONG* step) = 0;
  virtual NTSTATUS GetNumOfSupportVolumeChannel(ULONG* count) = 0;
  virtual NTSTATUS Init(ULONG sourceId, ULONG channelCount, LONG maximum, LONG minimum, LONG step) = 0;
};

// The listener type that OutputPinTypeInterface::AddTypeListener accepts.
struct TypeChangeInterface : public IUnknown {
  virtual NTSTATUS NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) = 0;
};

// Terminal-type and jack queries of a terminal unit, declared once more for its implementers
// through IMP_TerminalInterface below. Adding or changing a method here needs the same change in
// that macro.
struct TerminalInterface : public IUnknown {
  virtual NTSTATUS GetTerminalTypeCurrentValue(ULONG* index) = 0;
  virtual NTSTATUS GetTerminalTypeCount(ULONG* count) = 0;
  // Takes no count, so the buffer must already hold as many entries as GetTerminalTypeCount
  // reported.
  virtual NTSTATUS GetTerminalTypeValueArray(ULONG* indices) = 0;
  virtual NTSTATUS SetTerminalTypeValue(ULONG index) = 0;
  virtual NTSTATUS GetJackCount(ULONG* count, ULONG typeSlot) = 0;
  // bufferBytes is the size of records in bytes, not a record count.
  virtual NTSTATUS GetJackDescription(ULONG bufferBytes, JackDescriptionRecord* records, ULONG typeSlot) = 0;
  virtual NTSTATUS GetTerminalInfo(HalDeviceInfo* info) = 0;
  virtual NTSTATUS SetTerminalInfo(const HalDeviceInfo* info) = 0;
};

// The overrides of an interface, declared once for every class that implements it, as the
// port class library's IMP_ macros do.
#define IMP_TerminalInterface                                                                              \
  NTSTATUS GetTerminalTypeCurrentValue(ULONG* index) override;                                             \
  NTSTATUS GetTerminalTypeCount(ULONG* count) override;                                                    \
  NTSTATUS GetTerminalTypeValueArray(ULONG* indices) override;                                             \
  NTSTATUS SetTerminalTypeValue(ULONG index) override;                                                     \
  NTSTATUS GetJackCount(ULONG* count, ULONG typeSlot) override;                                            \
  NTSTATUS GetJackDescription(ULONG bufferBytes, JackDescriptionRecord* records, ULONG typeSlot) override; \
  NTSTATUS GetTerminalInfo(HalDeviceInfo* info) override;                                                  \
  NTSTATUS SetTerminalInfo(const HalDeviceInfo* info) override

struct TerminalModeInterface : public IUnknown {
  virtual NTSTATUS SetAsInputTerminal(BOOLEAN on) = 0;
};

// The output pin type node. The miniport's SetOutputPinTypeHandler reads the current index for
// property 2 and the whole list for property 1. For a device-specific SET it passes the caller's
// raw 32-bit word to SetTerminalTypeValue unchecked, so the unit has to validate the index.
struct OutputPinTypeInterface : public IUnknown {
  virtual NTSTATUS GetTerminalTypeCurrentValue(ULONG* index) = 0;
  virtual NTSTATUS GetTerminalTypeCount(ULONG* count) = 0;
  // The miniport allocates exactly GetTerminalTypeCount entries for this call and skips it when
  // the count is 0, so an implementation must not write past that count.
  virtual NTSTATUS GetTerminalTypeValueArray(ULONG* indices) = 0;
  virtual NTSTATUS SetTerminalTypeValue(ULONG index) = 0;
  virtual ULONG IsTypeChanged() = 0;
  virtual NTSTATUS ClearTypeChanged() = 0;
  virtual NTSTATUS AddTypeListener(TypeChangeInterface* listener) = 0;
  virtual NTSTATUS Init(ULONG sourceId, ULONG count, const ULONG* indices) = 0;
};

struct ClockSourceInterface : public IUnknown {
  virtual NTSTATUS GetSampleRates(ULONG* count, ULONG* rates) = 0;
  virtual NTSTATUS GetNumOfSampleRate(ULONG* count) = 0;
  virtual NTSTATUS SetCurrentSampleRate(ULONG rate) = 0;
  virtual NTSTATUS GetCurrentSampleRate(ULONG* rate) = 0;
  virtual NTSTATUS IsClockValid(UCHAR* valid) = 0;
  virtual NTSTATUS Init(ULONG count, const ULONG* rates) = 0;
};

// A value array node. The miniport's LongValueArrayHandler calls GetValueCount first and then
// checks every start and count against that total before it calls GetValues or SetValues. A range
// such as start 8, count 3 with a total of 10 is therefore refused before it reaches the unit.
struct ValueArrayInterface : public IUnknown {
  virtual NTSTATUS GetNodeGuid(GUID* guid) = 0;
  virtual NTSTATUS GetValueCount(ULONG* count) = 0;
  virtual NTSTATUS GetValues(ULONG first, ULONG count, LONG* values) = 0;
  virtual NTSTATUS SetValues(ULONG first, ULONG count, const LONG* values) = 0;
  // Serves the array's property 5. index is the caller's first instance word and is not checked
  // against GetValueCount. The three outputs are written straight into the three words of the
  // reply.
  virtual NTSTATUS ValueAccess(ULONG index, ULONG* a, ULONG* b, ULONG* c) = 0;
  virtual NTSTATUS Init(ULONG sourceId) = 0;
};

// The extended device-specific node. Its parameter reads and writes get the same range check
// against GetValueCount as ValueArrayInterface. The switch is carried as one byte.
struct DevSpecificInterface : public IUnknown {
  virtual NTSTATUS GetNodeGuid(GUID* guid) = 0;
  // Receives only the low byte of the caller's 32-bit word, for example 0x00000101 arrives as
  // 0x01.
  virtual NTSTATUS SetSwitchValue(UCHAR value) = 0;
  // Writes one byte into a 32-bit word that the caller has zeroed, so the upper three bytes read
  // back as 0.
  virtual NTSTATUS GetSwitchValue(UCHAR* value) = 0;
  virtual NTSTATUS GetValueCount(ULONG* count) = 0;
  virtual NTSTATUS GetParamValue(ULONG start, ULONG count, LONG* values) = 0;
  virtual NTSTATUS SetParamValue(ULONG start, ULONG count, const LONG* values) = 0;
  // Serves property 3 of the extended set. index is the caller's first instance word, passed on
  // unchecked.
  virtual NTSTATUS GetParamRange(ULONG index, ULONG* a, ULONG* b, ULONG* c) = 0;
  virtual NTSTATUS Init(ULONG sourceId) = 0;
};

// Owner side: what the descriptor feature units offer their topology units. control is the
// UAC control selector the feature unit gave the unit; channel is 0-based.
struct FeatureOnOffInterface : public IUnknown {
  virtual NTSTATUS GetOnOffValue(ULONG control, ULONG channel, UCHAR* value) = 0;
  virtual NTSTATUS SetOnOffValue(ULONG control, ULONG channel, UCHAR value) = 0;
  virtual NTSTATUS GetNumOfSupportOnOffChannel(ULONG control, ULONG* count) = 0;
  virtual NTSTATUS InitFeatureUnit() = 0;
};

struct FeatureVolumeInterface : public IUnknown {
  virtual NTSTATUS GetVolumeValue(ULONG control, ULONG channel, LONG* value) = 0;
  virtual NTSTATUS SetVolumeValue(ULONG control, ULONG channel, LONG value) = 0;
  // Same output order as VolumeInterface::GetVolumeRange: maximum, then minimum, then resolution.
  virtual NTSTATUS GetVolumeRange(ULONG control, LONG* maximum, LONG* minimum, LONG* resolution) = 0;
  virtual NTSTATUS GetNumOfSupportVolumeChannel(ULONG control, ULONG* count) = 0;
};

// Lists FeatureOnOffInterface's methods one for one. If the interface gains a method the macro
// lacks, implementing classes stay abstract; if the macro names a method the interface lacks, the
// override keyword stops the build.
#define IMP_FeatureOnOffInterface                                              \
  NTSTATUS GetOnOffValue(ULONG control, ULONG channel, UCHAR* value) override; \
  NTSTATUS SetOnOffValue(ULONG control, ULONG channel, UCHAR value) override;  \
  NTSTATUS GetNumOfSupportOnOffChannel(ULONG control, ULONG* count) override;  \
  NTSTATUS InitFeatureUnit() override

// Lists FeatureVolumeInterface's methods one for one, under the same rule as
// IMP_FeatureOnOffInterface: both must change together.
#define IMP_FeatureVolumeInterface                                                                 \
  NTSTATUS GetVolumeValue(ULONG control, ULONG channel, LONG* value) override;                     \
  NTSTATUS SetVolumeValue(ULONG control, ULONG channel, LONG value) override;                      \
  NTSTATUS GetVolumeRange(ULONG control, LONG* maximum, LONG* minimum, LONG* resolution) override; \
  NTSTATUS GetNumOfSupportVolumeChannel(ULONG control, ULONG* count) override
