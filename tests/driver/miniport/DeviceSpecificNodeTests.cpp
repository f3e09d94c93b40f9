// Device-specific node properties as KS asks them: one unit of every device-specific kind behind
// the topology filter, each request a row, and the values the units were handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "miniport/MiniportIds.h"
#include "PropertyRows.h"
#include "miniport/TopoProperties.h"
#include "TopologyHarness.h"

using namespace miniport_test;
using platform::ks::PropertyRequest;

namespace {

// Builds a topology filter over a chain of test units, one for each device-specific unit type, and
// sends KS property requests to each unit's node. Each request is checked for its status, reply
// size and reply bytes, and for what reached the unit. SetUp runs a streaming input through the
// units, a selector, a stereo mix and a speaker output. Rows lists the requests, and the first
// test resolves each row's node before sending it. Ask goes through the filter's property path,
// while Dispatch calls the device-specific handler directly with a hand-built request, reaching
// cases the automation tables never forward.
constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kDevSpecific = KSPROPERTY_AUDIO_DEV_SPECIFIC;
// Put into a get's value buffer so a row can show that the handler clears the whole 32-bit word
// before the unit writes its single byte.
constexpr LONG kFill = static_cast<LONG>(0xA5A5A5A5);
// Returned by every unit's GetNodeGuid; the name rows expect these 16 bytes back unchanged.
constexpr GUID kUnitName = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
// Expected inside the volume node's 92-byte basic-support reply, between the member header words
// and the range words.
constexpr GUID kVolumeMember = {0xBAE3AD68, 0x0CB6, 0x4A9A, {0x94, 0xB5, 0x0B, 0xB6, 0x28, 0xC4, 0x1D, 0x7A}};
// Sent by Dispatch to a type-15 node and to a type-19 node; the test expects the first to accept
// it with no effect on the unit and the second to refuse it.
constexpr GUID kType15KindSet = {0x97491449, 0xE534, 0x4A7E, {0xB1, 0x4F, 0x94, 0x1B, 0x20, 0x7D, 0x58, 0x6D}};
// Length of m_Values; the value-array rows use it to pick start and count pairs that run past the
// last value, e.g. start 3, count 2 ends at 5 > 4.
constexpr ULONG kValues = 4;

// A unit of any device-specific kind: it answers every interface a device-specific node may
// ask for (the type-15 or type-19 control only for its own type) and keeps what it is handed.
class DevSpecificUnit final : public UnitInterface,
                              public VolumeInterface,
                              public OnOffInterface,
                              public OutputPinTypeInterface,
                              public OutputSelectorInterface,
                              public ULongControlInterface,
                              public ValueArrayInterface,
                              public DevSpecificInterface,
                              public Type26ControlInterface,
                              public TestObject {
public:
    // Id, type and the single source are fixed at construction; SetUp passes each type as its own
    // id, so a type also names its node.
    DevSpecificUnit(ULONG id, ULONG type, ULONG source) : m_Id(id), m_Type(type), m_Source(source) {}
    TEST_OBJECT_UNKNOWN()

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override
    {
        *object = nullptr;
        // IUnknown maps to the UnitInterface base. Each success takes a reference through Add, and
        // the balance check at the end of the first test counts on it. A failure leaves *object
        // null.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_UnitInterface)) {
            *object = static_cast<UnitInterface*>(this);
        } else if (IsEqualGUID(iid, IID_VolumeInterface)) {
            *object = static_cast<VolumeInterface*>(this);
        } else if (IsEqualGUID(iid, IID_OnOffInterface)) {
            *object = static_cast<OnOffInterface*>(this);
        } else if (IsEqualGUID(iid, IID_OutputPinTypeInterface)) {
            *object = static_cast<OutputPinTypeInterface*>(this);
        } else if (IsEqualGUID(iid, IID_OutputSelectorInterface)) {
            *object = static_cast<OutputSelectorInterface*>(this);
        } else if ((IsEqualGUID(iid, IID_Type15ControlInterface) && m_Type == kUnitControl15) ||
                   (IsEqualGUID(iid, IID_Type19ControlInterface) && m_Type == kUnitControl19)) {
            *object = static_cast<ULongControlInterface*>(this);
        } else if (IsEqualGUID(iid, IID_ValueArrayInterface)) {
            *object = static_cast<ValueArrayInterface*>(this);
        } else if (IsEqualGUID(iid, IID_DevSpecificInterface)) {
            *object = static_cast<DevSpecificInterface*>(this);
        } else if (IsEqualGUID(iid, IID_Type26ControlInterface)) {
            *object = static_cast<Type26ControlInterface*>(this);
        } else {
            // Also reached when the type-15 interface is asked of a type-19 unit or the reverse,
            // so a unit answers at most one of them; both map to the same ULongControlInterface.
            return STATUS_INVALID_PARAMETER;
        }
        Add();
        return STATUS_SUCCESS;
    }

    ULONG GetUnitId() override { return m_Id; }
    ULONG GetUnitType() override { return m_Type; }
    // Every unit has exactly one source, which SetUp sets to the previous unit in the chain.
    ULONG GetNumOfSourceId() override { return 1; }
    NTSTATUS GetSourceId(ULONG* count, ULONG* ids) override
    {
        // A null array or a count under 1 is a size query: only count is written, set to 1.
        if (ids != nullptr && *count >= 1) {
            ids[0] = m_Source;
        }
        *count = 1;
        return STATUS_SUCCESS;
    }
    // Lifecycle hooks and the Init overloads succeed without doing anything; the tests only read
    // and write the value fields.
    NTSTATUS RestoreValues() override { return STATUS_SUCCESS; }
    NTSTATUS Update() override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS InitSourceIds(ULONG, const ULONG*) override { return STATUS_SUCCESS; }

    // Volume: two channels, -48..0 dB in 1 dB steps.
    NTSTATUS GetVolumeValue(ULONG channel, LONG* value) override
    {
        // Channels 0 and 1 read from m_Levels; channel 2 or higher fails, and the 'channel past
        // the unit' row expects the handler to pass that failure back.
        return channel < 2 ? (*value = m_Levels[channel], STATUS_SUCCESS) : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS SetVolumeValue(ULONG channel, LONG value) override
    {
        return channel < 2 ? (m_Levels[channel] = value, STATUS_SUCCESS) : STATUS_INVALID_PARAMETER;
    }
    // Maximum 0, minimum -48 dB and a 1 dB step in kDb units; the volume basic-support row expects
    // the minimum and the step as its last two words.
    NTSTATUS GetVolumeRange(LONG* maximum, LONG* minimum, LONG* step) override
    {
        *maximum = 0;
        *minimum = -48 * kDb;
        *step = kDb;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetNumOfSupportVolumeChannel(ULONG* count) override { return *count = 2, STATUS_SUCCESS; }
    NTSTATUS Init(ULONG, ULONG, LONG, LONG, LONG) override { return STATUS_SUCCESS; }

    // On/off: one channel; the unit writes one byte.
    NTSTATUS GetOnOffValue(ULONG channel, UCHAR* value) override
    {
        // Only channel 0 exists, and the value is one byte, so the handler must widen it into the
        // reply's 32-bit word.
        return channel == 0 ? (*value = m_Switch, STATUS_SUCCESS) : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS SetOnOffValue(ULONG channel, UCHAR value) override
    {
        return channel == 0 ? (m_Switch = value, STATUS_SUCCESS) : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS GetNumOfSupportOnOffChannel(ULONG* count) override { return *count = 1, STATUS_SUCCESS; }
    NTSTATUS Init(ULONG, ULONG) override { return STATUS_SUCCESS; }

    // Output pin type: three types, the second current.
    NTSTATUS GetTerminalTypeCurrentValue(ULONG* index) override { return *index = m_PinType, STATUS_SUCCESS; }
    // Three types, which GetTerminalTypeValueArray writes into a caller array that must hold three
    // entries; the 'pin types' row expects 20 bytes: total size, count 3, then the three types.
    NTSTATUS GetTerminalTypeCount(ULONG* count) override { return *count = 3, STATUS_SUCCESS; }
    NTSTATUS GetTerminalTypeValueArray(ULONG* indices) override
    {
        indices[0] = kTerminalSpeaker;
        indices[1] = kTerminalHeadphone;
        indices[2] = kTerminalSpdif;
        return STATUS_SUCCESS;
    }
    // Stores whatever index it is handed; the set test expects the SPDIF terminal value to land
    // here.
    NTSTATUS SetTerminalTypeValue(ULONG index) override { return m_PinType = index, STATUS_SUCCESS; }
    ULONG IsTypeChanged() override { return 0; }
    NTSTATUS ClearTypeChanged() override { return STATUS_SUCCESS; }
    NTSTATUS AddTypeListener(TypeChangeInterface*) override { return STATUS_SUCCESS; }
    NTSTATUS Init(ULONG, ULONG, const ULONG*) override { return STATUS_SUCCESS; }

    // Output selector: 1..3.
    NTSTATUS GetOutputSelector(ULONG* value) override { return *value = m_Selected, STATUS_SUCCESS; }
    NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetOutputSelector(ULONG value) override { return m_Selected = value, STATUS_SUCCESS; }
    // Minimum 1, maximum 3; the selector basic-support row expects them as its last two words,
    // minimum first.
    NTSTATUS GetOutputSelectorRange(ULONG* maximum, ULONG* minimum) override
    {
        *maximum = 3;
        *minimum = 1;
        return STATUS_SUCCESS;
    }

    // Type 15 and 19 control.
    NTSTATUS SetControlValue(ULONG value) override { return m_Control = value, STATUS_SUCCESS; }
    // Shared by the type-15 and type-19 interfaces and by the type-26 GetValue and SetValue, so
    // all of them read and write m_Control, which starts at 7.
    NTSTATUS GetControlValue(ULONG* value) override { return *value = m_Control, STATUS_SUCCESS; }

    // Value arrays (type 20 and type 25 share the values).
    NTSTATUS GetNodeGuid(GUID* guid) override { return *guid = kUnitName, STATUS_SUCCESS; }
    NTSTATUS GetValueCount(ULONG* count) override { return *count = kValues, STATUS_SUCCESS; }
    // Copies count values starting at first; GetParamValue and SetParamValue forward here, so the
    // type-20 and type-25 paths share the unit's m_Values.
    NTSTATUS GetValues(ULONG first, ULONG count, LONG* values) override
    {
        for (ULONG i = 0; i < count; ++i) {
            values[i] = m_Values[first + i];
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS SetValues(ULONG first, ULONG count, const LONG* values) override
    {
        for (ULONG i = 0; i < count; ++i) {
            m_Values[first + i] = values[i];
        }
        return STATUS_SUCCESS;
    }
    // Fills the three outputs with the index and the fixed numbers 100 and 5; the range rows
    // expect exactly these, e.g. index 2 gives 2, 100, 5.
    NTSTATUS ValueAccess(ULONG index, ULONG* a, ULONG* b, ULONG* c) override
    {
        *a = index;
        *b = 100;
        *c = 5;
        return STATUS_SUCCESS;
    }
    NTSTATUS Init(ULONG) override { return STATUS_SUCCESS; }
    // The type-25 switch shares m_Switch with the on/off interface and stores the byte as given,
    // so a set of 0x1234 leaves 0x34.
    NTSTATUS SetSwitchValue(UCHAR value) override { return m_Switch = value, STATUS_SUCCESS; }
    NTSTATUS GetSwitchValue(UCHAR* value) override { return *value = m_Switch, STATUS_SUCCESS; }
    NTSTATUS GetParamValue(ULONG start, ULONG count, LONG* values) override { return GetValues(start, count, values); }
    NTSTATUS SetParamValue(ULONG start, ULONG count, const LONG* values) override
    {
        return SetValues(start, count, values);
    }
    NTSTATUS GetParamRange(ULONG index, ULONG* a, ULONG* b, ULONG* c) override { return ValueAccess(index, a, b, c); }

    // Type 26.
    NTSTATUS GetValue(ULONG* value) override { return *value = m_Control, STATUS_SUCCESS; }
    // Reads through the pointer, which the handler points at the request's value buffer.
    NTSTATUS SetValue(const ULONG* value) override { return m_Control = *value, STATUS_SUCCESS; }

    // Public so the tests can check what a set left behind. Channel 1 starts at -12 dB, which the
    // 'volume get, channel 1' row expects.
    LONG m_Levels[2] = {-6 * kDb, -12 * kDb};
    // Starts on: a get of any on/off or type-25 switch returns 1 until a set changes it.
    UCHAR m_Switch = 1;
    ULONG m_PinType = kTerminalHeadphone;
    ULONG m_Selected = 2;
    ULONG m_Control = 7;
    // Each unit has its own copy of the four values, so writes to the type-20 unit and to the
    // type-25 unit don't reach each other.
    LONG m_Values[kValues] = {10, 20, 30, 40};

private:
    ULONG m_Id;
    ULONG m_Type;
    ULONG m_Source;
};

// Unit ids are the unit types, chained from a streaming input to a speaker output.
constexpr ULONG kDeviceSpecificTypes[] = {kUnitVolumeKind, kUnitOutputPinType, kUnitControl15, kUnitOutputSelector,
                                          kUnitSwitch18,   kUnitControl19,     kUnitValueArray, kUnitSwitch22,
                                          kUnitDevSpecific, kUnitControl26};
// Ids of the nodes outside the device-specific chain; they must differ from every type in
// kDeviceSpecificTypes, because there unit ids double as types.
constexpr ULONG kInputId = 1;
constexpr ULONG kSelectorId = 40;
constexpr ULONG kSumId = 41;
constexpr ULONG kOutputId = 50;

// Builds a fresh device, filter and set of units for each test, so values changed by one test
// never reach another.
class DevSpecificProperties : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Device.Input(kInputId, kTerminalStream);
        ULONG source = kInputId;
        // Each unit takes the previous id as its source, so the chain runs from input 1 through
        // each type in array order and ends at kUnitControl26.
        for (ULONG type : kDeviceSpecificTypes) {
            auto* unit = new DevSpecificUnit(type, type, source);
            m_Units.push_back(unit);
            // m_Units keeps a raw pointer for reading values; the unit itself is handed to the
            // device through Adopt.
            m_Device.Adopt(unit);
            source = type;
        }
        // The selector takes the last unit as its one source; it is the node the 'plain node' rows
        // address.
        m_Device.Plain(kSelectorId, kUnitSelector, {source}).Plain(kSumId, kUnitStereoMix, {kSelectorId});
        m_Device.Output(kOutputId, kSumId, kTerminalSpeaker);
        m_Filter = std::make_unique<TopologyFilter>(m_Device);
        // A failed filter init stops SetUp and so the test.
        ASSERT_EQ(m_Filter->InitStatus(), STATUS_SUCCESS);
    }

    // Finds a unit by type, which here is also its id; an unknown type throws std::logic_error
    // instead of returning a reference.
    DevSpecificUnit& Unit(ULONG type)
    {
        for (DevSpecificUnit* unit : m_Units) {
            if (unit->GetUnitType() == type) {
                return *unit;
            }
        }
        throw std::logic_error("no such unit");
    }

    // Sends one request to the node of unitId through the filter's full property path, automation
    // tables included; value is the input of a set and defaults to empty.
    platform::ks::PropertyReply Ask(ULONG unitId, const GUID& set, ULONG id, ULONG verb, std::vector<UCHAR> instance,
                                    ULONG valueSize, std::vector<UCHAR> value = {})
    {
        PropertyRequest request;
        request.Node = m_Filter->NodeOf(unitId);
        request.Set = set;
        request.Id = id;
        request.Verb = verb;
        request.Instance = std::move(instance);
        request.ValueSize = valueSize;
        request.Value = std::move(value);
        return m_Filter->Property(request);
    }

    // The dispatcher as a handler is called, for requests the automation tables never pass on.
    NTSTATUS Dispatch(ULONG node, const GUID& set, ULONG id, ULONG verb, std::vector<UCHAR>& value)
    {
        // The item points at set and names DevSpecificDispatch itself, so the handler sees the
        // request as if a table had routed it there.
        const PCPROPERTY_ITEM item = {&set, id, verb, topo::DevSpecificDispatch};
        PCPROPERTY_REQUEST request = {};
        // The miniport is the major target, so the handler can find the unit behind node.
        request.MajorTarget = m_Filter->Miniport();
        request.Node = node;
        request.PropertyItem = &item;
        request.Verb = verb;
        // ValueSize is the vector's size and Value its storage, so a get writes straight into the
        // caller's vector.
        request.ValueSize = static_cast<ULONG>(value.size());
        request.Value = value.data();
        return topo::DevSpecificDispatch(&request);
    }

    TopologyDevice m_Device;
    std::vector<DevSpecificUnit*> m_Units;
    std::unique_ptr<TopologyFilter> m_Filter;
};

// Pairs a PropertyRow with the unit id whose node the test fills in just before sending.
struct UnitRow {
    PropertyRow Row;
    ULONG UnitId;
};

std::vector<UnitRow> Rows()
{
    // Every device-specific row uses the KS audio set with KSPROPERTY_AUDIO_DEV_SPECIFIC; the
    // other rows use the miniport's own sets.
    const auto ds = KSPROPSETID_Audio;
    // Builds the 40-byte description header with the general type set. Access 0x203 sets the KS
    // get, set and basic-support bits, and 0x202 sets only set and basic support.
    const auto description = [](ULONG access, ULONG size, ULONG type, ULONG members) {
        return Description(access, size, KSPROPTYPESETID_General, type, members);
    };
    const auto row = [](ULONG unit, const char* name, const GUID& set, ULONG id, ULONG verb, std::vector<UCHAR> instance,
                        ULONG valueSize, std::vector<UCHAR> value, NTSTATUS status, ULONG outSize,
                        std::vector<UCHAR> out) {
        // Node is left 0 and filled in by the test from UnitId, since node numbers come from the
        // filter.
        return UnitRow{{name, 0, set, id, verb, std::move(instance), valueSize, std::move(value), status, outSize,
                        std::move(out)},
                       unit};
    };
    // Basic support depends on room. 0 bytes gives BUFFER_TOO_SMALL with the full size, 4 to 39
    // bytes give the access flags only, and 40 up to one byte short of full gives the description
    // with no members. The full size adds the members. Volume: 92 = 40 description + 16 member
    // header + 4 + 16 GUID + 16 range words. Selector: 64 = 40 + 16 + 8 bound words.
    return {
        // volume (type 8): channel from the instance, a 92-byte range description
        row(kUnitVolumeKind, "volume get, channel 1", ds, kDevSpecific, kGet, Words({1}), 4, {}, STATUS_SUCCESS, 4,
            Words({-12 * kDb})),
        row(kUnitVolumeKind, "volume get, channel past the unit", ds, kDevSpecific, kGet, Words({2}), 4, {},
            STATUS_INVALID_PARAMETER, 4, {}),
        row(kUnitVolumeKind, "volume get, 3-byte instance", ds, kDevSpecific, kGet, {0, 0, 0}, 4, {},
            STATUS_INVALID_PARAMETER, 4, {}),
        row(kUnitVolumeKind, "volume get into 3 bytes", ds, kDevSpecific, kGet, Words({0}), 3, {},
            STATUS_INVALID_PARAMETER, 3, {}),
        row(kUnitVolumeKind, "volume basic support, no room", ds, kDevSpecific, kBasic, {}, 0, {},
            STATUS_BUFFER_TOO_SMALL, 92, {}),
        row(kUnitVolumeKind, "volume basic support, access flags", ds, kDevSpecific, kBasic, {}, 39, {},
            STATUS_SUCCESS, 4, Words({0x203})),
        row(kUnitVolumeKind, "volume basic support, description only", ds, kDevSpecific, kBasic, {}, 91, {},
            STATUS_SUCCESS, 40, description(0x203, 92, VT_I4, 0)),
        row(kUnitVolumeKind, "volume basic support, with its range", ds, kDevSpecific, kBasic, {}, 92, {},
            STATUS_SUCCESS, 92,
            Concat({description(0x203, 92, VT_I4, 1), Words({3, 36, 1, 0}), Words({36}), GuidBytes(kVolumeMember),
                    Words({12, 0, -48 * kDb, kDb})})),
        // output pin type (type 13)
        row(kUnitOutputPinType, "pin types, size query", miniport::OutputPinTypeSet, 1, kGet, {}, 0, {},
            STATUS_BUFFER_OVERFLOW, 20, {}),
        row(kUnitOutputPinType, "pin types one byte short", miniport::OutputPinTypeSet, 1, kGet, {}, 19, {},
            STATUS_BUFFER_TOO_SMALL, 19, {}),
        row(kUnitOutputPinType, "pin types", miniport::OutputPinTypeSet, 1, kGet, {}, 20, {}, STATUS_SUCCESS, 20,
            Words({20, 3, kTerminalSpeaker, kTerminalHeadphone, kTerminalSpdif})),
        row(kUnitOutputPinType, "current pin type", miniport::OutputPinTypeSet, 2, kGet, {}, 4, {}, STATUS_SUCCESS, 4,
            Words({kTerminalHeadphone})),
        row(kUnitOutputPinType, "current pin type, size query", miniport::OutputPinTypeSet, 2, kGet, {}, 0, {},
            STATUS_BUFFER_OVERFLOW, 4, {}),
        row(kUnitOutputPinType, "pin type set with 3 bytes", ds, kDevSpecific, kSet, {}, 3, {},
            STATUS_INVALID_PARAMETER, 3, {}),
        row(kUnitOutputPinType, "pin type basic support", ds, kDevSpecific, kBasic, {}, 40, {}, STATUS_NOT_SUPPORTED,
            40, {}),
        // types 15 and 19: one 32-bit control
        row(kUnitControl15, "type 15 get", ds, kDevSpecific, kGet, {}, 4, {}, STATUS_SUCCESS, 4, Words({7})),
        row(kUnitControl15, "type 15 get into 3 bytes", ds, kDevSpecific, kGet, {}, 3, {}, STATUS_INVALID_PARAMETER,
            3, {}),
        row(kUnitControl15, "type 15 basic support", ds, kDevSpecific, kBasic, {}, 4, {}, STATUS_NOT_SUPPORTED, 4, {}),
        row(kUnitControl19, "type 19 get", ds, kDevSpecific, kGet, {}, 4, {}, STATUS_SUCCESS, 4, Words({7})),
        // output selector (type 17)
        row(kUnitOutputSelector, "selector get", ds, kDevSpecific, kGet, {}, 4, {}, STATUS_SUCCESS, 4, Words({2})),
        row(kUnitOutputSelector, "selector basic support, no room", ds, kDevSpecific, kBasic, {}, 3, {},
            STATUS_BUFFER_TOO_SMALL, 64, {}),
        row(kUnitOutputSelector, "selector basic support, description only", ds, kDevSpecific, kBasic, {}, 63, {},
            STATUS_SUCCESS, 40, description(0x203, 64, VT_UI4, 0)),
        row(kUnitOutputSelector, "selector basic support, with bounds", ds, kDevSpecific, kBasic, {}, 64, {},
            STATUS_SUCCESS, 64, Concat({description(0x203, 64, VT_UI4, 1), Words({1, 8, 1, 0}), Words({1, 3})})),
        // on/off (types 18, 22, 23, 24): channel 0, one byte from the unit
        row(kUnitSwitch18, "switch get clears the word", ds, kDevSpecific, kGet, {}, 4, Words({kFill}), STATUS_SUCCESS,
            4, Words({1})),
        row(kUnitSwitch22, "switch get into 3 bytes", ds, kDevSpecific, kGet, {}, 3, {}, STATUS_INVALID_PARAMETER, 3,
            {}),
        row(kUnitSwitch22, "switch basic support, no room", ds, kDevSpecific, kBasic, {}, 0, {},
            STATUS_BUFFER_TOO_SMALL, 40, {}),
        row(kUnitSwitch22, "switch basic support", ds, kDevSpecific, kBasic, {}, 40, {}, STATUS_SUCCESS, 40,
            description(0x203, 40, VT_BOOL, 0)),
        // value array (type 20)
        row(kUnitValueArray, "value array name", miniport::ValueArraySet, 1, kGet, {}, 16, {}, STATUS_SUCCESS, 16,
            GuidBytes(kUnitName)),
        row(kUnitValueArray, "value array name into 15 bytes", miniport::ValueArraySet, 1, kGet, {}, 15, {},
            STATUS_INVALID_PARAMETER, 15, {}),
        row(kUnitValueArray, "value count", miniport::ValueArraySet, 2, kGet, {}, 4, {}, STATUS_SUCCESS, 4,
            Words({kValues})),
        row(kUnitValueArray, "read two values", miniport::ValueArraySet, 4, kGet, Words({1, 2}), 16, {},
            STATUS_SUCCESS, 16, Words({16, 2, 20, 30})),
        row(kUnitValueArray, "read past the last value", miniport::ValueArraySet, 4, kGet, Words({3, 2}), 16, {},
            STATUS_INVALID_PARAMETER, 16, {}),
        row(kUnitValueArray, "read whose start wraps past the last value", miniport::ValueArraySet, 4, kGet,
            Words({-1, 1}), 12, {}, STATUS_INVALID_PARAMETER, 12, {}),
        row(kUnitValueArray, "read whose size wraps to 8 bytes", miniport::ValueArraySet, 4, kGet,
            Words({0, 0x40000000}), 8, {}, STATUS_INVALID_PARAMETER, 8, {}),
        row(kUnitValueArray, "read into a buffer one value short", miniport::ValueArraySet, 4, kGet, Words({0, 2}), 12,
            {}, STATUS_INVALID_PARAMETER, 12, {}),
        row(kUnitValueArray, "write with an instance not 8 + 4 x count", miniport::ValueArraySet, 3, kSet,
            Words({0, 2, 5}), 4, {}, STATUS_INVALID_PARAMETER, 4, {}),
        row(kUnitValueArray, "write past the last value", miniport::ValueArraySet, 3, kSet, Words({3, 2, 5, 6}), 4, {},
            STATUS_INVALID_PARAMETER, 4, {}),
        row(kUnitValueArray, "write whose start wraps", miniport::ValueArraySet, 3, kSet, Words({-1, 1, 5}), 4, {},
            STATUS_INVALID_PARAMETER, 4, {}),
        row(kUnitValueArray, "one value's range", miniport::ValueArraySet, 5, kGet, Words({2}), 12, {},
            STATUS_SUCCESS, 12, Words({2, 100, 5})),
        row(kUnitValueArray, "range into 11 bytes", miniport::ValueArraySet, 5, kGet, Words({2}), 11, {},
            STATUS_INVALID_PARAMETER, 11, {}),
        row(kUnitValueArray, "device-specific set is taken and dropped", ds, kDevSpecific, kSet, {}, 4, Words({9}),
            STATUS_SUCCESS, 4, {}),
        row(kUnitValueArray, "device-specific basic support", ds, kDevSpecific, kBasic, {}, 4, {},
            STATUS_NOT_SUPPORTED, 4, {}),
        // device-specific switch with value array (type 25)
        row(kUnitDevSpecific, "switch value", ds, kDevSpecific, kGet, {}, 4, Words({kFill}), STATUS_SUCCESS, 4,
            Words({1})),
        row(kUnitDevSpecific, "switch set into 3 bytes", ds, kDevSpecific, kSet, {}, 3, {}, STATUS_INVALID_PARAMETER,
            3, {}),
        row(kUnitDevSpecific, "switch basic support", ds, kDevSpecific, kBasic, {}, 4, {}, STATUS_NOT_SUPPORTED, 4,
            {}),
        row(kUnitDevSpecific, "extended name", miniport::ValueArrayExSet, 1, kGet, {}, 16, {}, STATUS_SUCCESS, 16,
            GuidBytes(kUnitName)),
        row(kUnitDevSpecific, "extended count", miniport::ValueArrayExSet, 2, kGet, {}, 4, {}, STATUS_SUCCESS, 4,
            Words({kValues})),
        row(kUnitDevSpecific, "extended range", miniport::ValueArrayExSet, 3, kGet, Words({1}), 12, {},
            STATUS_SUCCESS, 12, Words({1, 100, 5})),
        row(kUnitDevSpecific, "extended read", miniport::ValueArrayExSet, 4, kGet, Words({0, 4}), 24, {},
            STATUS_SUCCESS, 24, Words({24, 4, 10, 20, 30, 40})),
        row(kUnitDevSpecific, "extended read whose size wraps", miniport::ValueArrayExSet, 4, kGet,
            Words({0, 0x40000000}), 8, {}, STATUS_INVALID_PARAMETER, 8, {}),
        row(kUnitDevSpecific, "extended write past the last value", miniport::ValueArrayExSet, 4, kSet,
            Words({4, 1, 5}), 4, {}, STATUS_INVALID_PARAMETER, 4, {}),
        row(kUnitDevSpecific, "extended write with a short instance", miniport::ValueArrayExSet, 4, kSet, Words({0, 1}),
            4, {}, STATUS_INVALID_PARAMETER, 4, {}),
        // type 26
        row(kUnitControl26, "type 26 get", miniport::Type26Set, 1, kGet, {}, 4, {}, STATUS_SUCCESS, 4, Words({7})),
        row(kUnitControl26, "type 26 get into 3 bytes", miniport::Type26Set, 1, kGet, {}, 3, {},
            STATUS_INVALID_PARAMETER, 3, {}),
        row(kUnitControl26, "type 26 refuses the audio set", ds, kDevSpecific, kGet, {}, 4, {}, STATUS_UNSUCCESSFUL, 4,
            {}),
        // a unit without device-specific control: a selector with one source
        row(kSelectorId, "plain node set is taken and dropped", ds, kDevSpecific, kSet, {}, 4, Words({9}),
            STATUS_SUCCESS, 4, {}),
        row(kSelectorId, "plain node set into 3 bytes", ds, kDevSpecific, kSet, {}, 3, {}, STATUS_INVALID_PARAMETER, 3,
            {}),
        row(kSelectorId, "plain node get", ds, kDevSpecific, kGet, {}, 4, {}, STATUS_UNSUCCESSFUL, 4, {}),
        row(kSelectorId, "plain node basic support, access flags", ds, kDevSpecific, kBasic, {}, 4, {},
            STATUS_SUCCESS, 4, Words({0x202})),
        row(kSelectorId, "plain node basic support, no room", ds, kDevSpecific, kBasic, {}, 0, {},
            STATUS_BUFFER_TOO_SMALL, 64, {}),
        row(kSelectorId, "plain node basic support, full bounds", ds, kDevSpecific, kBasic, {}, 64, {},
            STATUS_SUCCESS, 64, Concat({description(0x202, 64, VT_UI4, 1), Words({1, 8, 1, 0}), Words({0, -1})})),
    };
}

// Value-array reads return a size word, a count word and the values: start 1, count 2 gives 16
// bytes, 16, 2, 20, 30. The rows expect INVALID_PARAMETER in five cases: start plus count passes 4
// (3 + 2 = 5); start -1 plus count 1 wraps to 0; count 0x40000000 times 4 plus the 8-byte header
// wraps to 8; the buffer holds one value too few (12 for 16); or a write's instance isn't 8 + 4 ×
// count bytes (12 for 16).
TEST_F(DevSpecificProperties, AnswerEachRequestAsTheirUnitTypeSays)
{
    // Each row resolves its node from this fixture's filter; NodeOf's MAXULONG means the unit has
    // no node, and the assert stops the loop there.
    for (UnitRow& unitRow : Rows()) {
        SCOPED_TRACE(unitRow.Row.Name);
        unitRow.Row.Node = m_Filter->NodeOf(unitRow.UnitId);
        ASSERT_NE(unitRow.Row.Node, MAXULONG);
        // RequestOf turns the row into a request, and ExpectReply checks the reply's status, size
        // and bytes against the row.
        ExpectReply(unitRow.Row, m_Filter->Property(RequestOf(unitRow.Row)));
    }
    // Every interface a handler asked for was given back.
    m_Filter.reset();
    EXPECT_TRUE(m_Device.UnitsBalanced());
}

TEST_F(DevSpecificProperties, SetsReachTheUnitAsItsInterfaceTakesThem)
{
    const auto ds = KSPROPSETID_Audio;
    // A volume set takes its channel from the instance, here channel 0, and leaves channel 1 at
    // -12 dB.
    EXPECT_EQ(Ask(kUnitVolumeKind, ds, kDevSpecific, kSet, Words({0}), 4, Words({-3 * kDb})).Status, STATUS_SUCCESS);
    EXPECT_EQ(Unit(kUnitVolumeKind).m_Levels[0], -3 * kDb);

    EXPECT_EQ(Ask(kUnitOutputPinType, ds, kDevSpecific, kSet, {}, 4, Words({kTerminalSpdif})).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Unit(kUnitOutputPinType).m_PinType, ULONG(kTerminalSpdif));

    // Type 19 reaches m_Control through the same ULongControlInterface that the type-15 unit
    // answers.
    EXPECT_EQ(Ask(kUnitControl19, ds, kDevSpecific, kSet, {}, 4, Words({0x12345})).Status, STATUS_SUCCESS);
    EXPECT_EQ(Unit(kUnitControl19).m_Control, 0x12345u);

    EXPECT_EQ(Ask(kUnitOutputSelector, ds, kDevSpecific, kSet, {}, 4, Words({3})).Status, STATUS_SUCCESS);
    EXPECT_EQ(Unit(kUnitOutputSelector).m_Selected, 3u);

    // Any non-zero word switches on.
    EXPECT_EQ(Ask(kUnitSwitch18, ds, kDevSpecific, kSet, {}, 4, Words({0x100})).Status, STATUS_SUCCESS);
    // 0x100 has a zero low byte yet still reads back as 1, so this switch path tests the whole
    // word, unlike the type-25 path below.
    EXPECT_EQ(Unit(kUnitSwitch18).m_Switch, 1);

    // Only the first byte reaches a type-25 switch.
    EXPECT_EQ(Ask(kUnitDevSpecific, ds, kDevSpecific, kSet, {}, 4, Words({0x1234})).Status, STATUS_SUCCESS);
    EXPECT_EQ(Unit(kUnitDevSpecific).m_Switch, 0x34);

    // Instance start 2, count 2, values -7 and 8 replace m_Values[2] and [3]. The extended write
    // goes to the type-25 unit's own array, so the type-20 unit's first value stays 10.
    EXPECT_EQ(Ask(kUnitValueArray, miniport::ValueArraySet, 3, kSet, Words({2, 2, -7, 8}), 4).Status, STATUS_SUCCESS);
    EXPECT_EQ(Ask(kUnitDevSpecific, miniport::ValueArrayExSet, 4, kSet, Words({0, 1, 99}), 4).Status,
              STATUS_SUCCESS);
    const LONG expected[kValues] = {10, 20, -7, 8};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), Unit(kUnitValueArray).m_Values));
    EXPECT_EQ(Unit(kUnitDevSpecific).m_Values[0], 99);

    EXPECT_EQ(Ask(kUnitControl26, miniport::Type26Set, 1, kSet, {}, 4, Words({42})).Status, STATUS_SUCCESS);
    EXPECT_EQ(Unit(kUnitControl26).m_Control, 42u);

    // A refused write leaves every value as it was.
    EXPECT_EQ(Ask(kUnitValueArray, miniport::ValueArraySet, 3, kSet, Words({3, 2, 1, 1}), 4).Status,
              STATUS_INVALID_PARAMETER);
    // Comparing the whole array shows that start 3 plus count 2 is rejected before any value is
    // written, not partway through.
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), Unit(kUnitValueArray).m_Values));
}

TEST_F(DevSpecificProperties, RequestsNoTableOffersAreRefusedByTheHandlers)
{
    // One 4-byte buffer is reused by every call; only the statuses are checked, and a get may
    // leave bytes in it.
    std::vector<UCHAR> value(4, 0);
    // The pin-type node offers only a set under the audio property.
    EXPECT_EQ(Dispatch(m_Filter->NodeOf(kUnitOutputPinType), KSPROPSETID_Audio, kDevSpecific, kGet, value),
              STATUS_INVALID_PARAMETER);
    // A sum node has no control: a set is dropped, a get fails.
    EXPECT_EQ(Dispatch(m_Filter->NodeOf(kSumId), KSPROPSETID_Audio, kDevSpecific, kSet, value), STATUS_SUCCESS);
    // The sum node is the kUnitStereoMix node, which has no device-specific interface.
    EXPECT_EQ(Dispatch(m_Filter->NodeOf(kSumId), KSPROPSETID_Audio, kDevSpecific, kGet, value), STATUS_UNSUCCESSFUL);
    // The kind-GUID set of a type-15 node is answered without effect.
    EXPECT_EQ(Dispatch(m_Filter->NodeOf(kUnitControl15), kType15KindSet, 1, kSet, value), STATUS_SUCCESS);
    // m_Control still holds its initial 7, so the accepted set never reached the unit.
    EXPECT_EQ(Unit(kUnitControl15).m_Control, 7u);
    // A type-19 node refuses a foreign set.
    EXPECT_EQ(Dispatch(m_Filter->NodeOf(kUnitControl19), kType15KindSet, 1, kGet, value), STATUS_UNSUCCESSFUL);
    // A node number past every node in the filter is refused with INVALID_PARAMETER, not
    // UNSUCCESSFUL.
    EXPECT_EQ(Dispatch(m_Filter->NodeOf(kOutputId) + 1000, KSPROPSETID_Audio, kDevSpecific, kGet, value),
              STATUS_INVALID_PARAMETER);
}

} // namespace
