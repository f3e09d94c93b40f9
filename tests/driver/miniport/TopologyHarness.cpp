/*
 * Builds a test device's unit graph from the unit model's classes and wraps the topology miniport
 * created over it. TopologyDevice creates each unit holding one reference, stores it in m_Units
 * and registers it with its FakeHal through Keep, and each builder returns the device so calls
 * chain. TopologyFilter creates the topology miniport, binds it to a new port with the HAL's
 * IUnknown as the adapter, and fetches the subdevice interface. The device must outlive the
 * filter, because NodeOf walks the HAL through the stored reference. InitStatus keeps the first
 * failure of construction, or else the port's Init result.
 */
#include "TopologyHarness.h"

#include "units/OnOffVolumeUnits.h"
#include "units/OtherBaseUnits.h"
#include "units/TerminalUnits.h"
#include "miniport/TopoMiniport.h"

namespace miniport_test {

namespace {

// One decibel as a fixed-point LONG with 65536 per dB. NewLevel passes 0, -48 * kOneDb and kOneDb,
// which gives the -48..0 dB range in 1 dB steps that the header promises.
constexpr LONG kOneDb = 65536;

// Allocates from non-paged pool under the test tag, with a null first constructor argument, and
// takes the one reference that the device later drops in its destructor.
template <typename Unit>
Unit* NewUnit(ULONG id)
{
    auto* unit = new (NonPagedPoolNx, MakePoolTag("Test")) Unit(nullptr, id);
    unit->AddRef();
    return unit;
}

// The unit type code is a template parameter, so Level needs a switch to turn a runtime type into
// the matching TVolumeUnit instantiation.
template <ULONG kType>
UnitInterface* NewLevel(ULONG id, ULONG source, ULONG channels)
{
    auto* unit = NewUnit<TVolumeUnit<kType>>(id);
    unit->Init(source, channels, 0, -48 * kOneDb, kOneDb);
    return unit;
}

template <ULONG kType>
UnitInterface* NewSwitch(ULONG id, ULONG source, ULONG channels)
{
    auto* unit = NewUnit<TOnOffUnit<kType>>(id);
    unit->Init(source, channels);
    return unit;
}

} // namespace

// Only the connection type, the presence flag and presence detection vary. Channel mapping, colour
// and location are fixed, so records built by two calls with the same arguments compare equal.
JackDescriptionRecord Jack(ULONG connectionType, ULONG isConnected, ULONG noPresenceDetect)
{
    JackDescriptionRecord jack = {};
    jack.ChannelMapping = KSAUDIO_SPEAKER_STEREO;
    jack.Color = 0x00112233;
    jack.ConnectionType = connectionType;
    jack.GeoLocation = 14;
    jack.GenLocation = 0;
    jack.PortConnection = 0;
    jack.NoPresenceDetect = noPresenceDetect;
    jack.IsConnected = isConnected;
    jack.NotConnected = 0;
    return jack;
}

TopologyDevice::TopologyDevice() : m_Hal(new FakeHal()) {}

// The HAL is released before the units, so any references it holds on them go first. The loop then
// drops the device's own reference on each unit.
TopologyDevice::~TopologyDevice()
{
    m_Hal->Release();
    for (UnitInterface* unit : m_Units) {
        unit->Release();
    }
}

// Takes over the caller's reference without adding one. The push order is also the HAL index
// order, which NodeOf walks in reverse.
void TopologyDevice::Keep(UnitInterface* unit)
{
    m_Units.push_back(unit);
    m_Hal->AddUnit(unit);
}

TopologyDevice& TopologyDevice::Input(ULONG id, ULONG typeIndex, std::vector<JackDescriptionRecord> jacks)
{
    auto* unit = NewUnit<CInputTerminalUnit>(id);
    // An empty jack list passes a null pointer with a count of 0, rather than whatever data()
    // yields for an empty vector.
    unit->Init(1, &typeIndex, static_cast<ULONG>(jacks.size()), jacks.empty() ? nullptr : jacks.data());
    Keep(unit);
    return *this;
}

TopologyDevice& TopologyDevice::Output(ULONG id, ULONG source, ULONG typeIndex,
                                       std::vector<JackDescriptionRecord> jacks)
{
    auto* unit = NewUnit<COutputTerminalUnit>(id);
    unit->Init(source, 1, &typeIndex, static_cast<ULONG>(jacks.size()), jacks.empty() ? nullptr : jacks.data());
    Keep(unit);
    return *this;
}

// Any type not listed, including 3, falls through to the plain volume unit. For example, Level(4,
// 9, 3) adds a bass unit with id 4 that is fed by unit 3 and has two channels.
TopologyDevice& TopologyDevice::Level(ULONG id, ULONG type, ULONG source, ULONG channels)
{
    switch (type) {
    case kUnitBass:
        Keep(NewLevel<kUnitBass>(id, source, channels));
        break;
    case kUnitMid:
        Keep(NewLevel<kUnitMid>(id, source, channels));
        break;
    case kUnitTreble:
        Keep(NewLevel<kUnitTreble>(id, source, channels));
        break;
    case 16:
        Keep(NewLevel<16>(id, source, channels));
        break;
    default:
        Keep(NewLevel<kUnitVolume>(id, source, channels));
        break;
    }
    return *this;
}

// Any type other than AGC or loudness becomes a mute unit.
TopologyDevice& TopologyDevice::Switch(ULONG id, ULONG type, ULONG source, ULONG channels)
{
    switch (type) {
    case kUnitAgc:
        Keep(NewSwitch<kUnitAgc>(id, source, channels));
        break;
    case kUnitLoudness:
        Keep(NewSwitch<kUnitLoudness>(id, source, channels));
        break;
    default:
        Keep(NewSwitch<kUnitMute>(id, source, channels));
        break;
    }
    return *this;
}

TopologyDevice& TopologyDevice::Selector(ULONG id, std::vector<ULONG> sources)
{
    auto* unit = NewUnit<CSelectorBaseUnit>(id);
    unit->InitSourceIds(static_cast<ULONG>(sources.size()), sources.data());
    Keep(unit);
    return *this;
}

// No AddRef here: the caller's existing reference becomes the device's, so the caller must not
// release it as well.
TopologyDevice& TopologyDevice::Adopt(UnitInterface* unit)
{
    Keep(unit);
    return *this;
}

TopologyDevice& TopologyDevice::Plain(ULONG id, ULONG type, std::vector<ULONG> sources)
{
    // Built directly rather than through NewUnit, because the type code is a runtime value and not
    // a template parameter.
    auto* unit = new (NonPagedPoolNx, MakePoolTag("Test")) CBaseUnit(nullptr, id, type);
    unit->AddRef();
    unit->InitSourceIds(static_cast<ULONG>(sources.size()), sources.empty() ? nullptr : sources.data());
    Keep(unit);
    return *this;
}

// Release returns the count left after it runs. A unit holding the expected two references goes to
// 3 on AddRef and back to 2, while a leaked reference anywhere makes Release return 3 and fails
// the check.
bool TopologyDevice::UnitsBalanced() const
{
    for (UnitInterface* unit : m_Units) {
        unit->AddRef();
        // The HAL holds one, the device one, and this probe one.
        if (unit->Release() != 2) {
            return false;
        }
    }
    return true;
}

TopologyFilter::TopologyFilter(TopologyDevice& device) : m_Device(device)
{
    m_InitStatus = CreateMiniportTopology(&m_Unknown, CLSID_PortTopology, nullptr, NonPagedPoolNx);
    if (!NT_SUCCESS(m_InitStatus)) {
        return;
    }
    // If the port cannot be made, the miniport created above stays in m_Unknown and the destructor
    // releases it.
    m_Port = NewPort(CLSID_PortTopology);
    if (m_Port == nullptr) {
        m_InitStatus = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    PUNKNOWN adapter = nullptr;
    // The local adapter reference is released as soon as Init returns, so the port sees the
    // adapter only through the Init call.
    device.Hal()->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&adapter));
    m_InitStatus = m_Port->Init(nullptr, nullptr, m_Unknown, adapter, nullptr);
    adapter->Release();
    // m_Subdevice stays null if the query fails, which is why the destructor and PinOf test it.
    m_Unknown->QueryInterface(IID_SubdeviceInterface, reinterpret_cast<PVOID*>(&m_Subdevice));
}

// Releases in reverse order of acquisition, and the port is closed before its last reference is
// dropped.
TopologyFilter::~TopologyFilter()
{
    if (m_Subdevice != nullptr) {
        m_Subdevice->Release();
    }
    if (m_Port != nullptr) {
        m_Port->Close();
        m_Port->Release();
    }
    if (m_Unknown != nullptr) {
        m_Unknown->Release();
    }
}

// Returns null when the port has no miniport or GetDescription fails. Callers must check for null
// before reading pins.
const PCFILTER_DESCRIPTOR* TopologyFilter::Description() const
{
    PPCFILTER_DESCRIPTOR description = nullptr;
    const auto miniport = m_Port->Miniport();
    return miniport != nullptr && NT_SUCCESS(miniport->GetDescription(&description)) ? description : nullptr;
}

ULONG TopologyFilter::NodeOf(ULONG unitId) const
{
    // Nodes are the non-terminal, non-clock units in reverse HAL order.
    FakeHal* hal = m_Device.Hal();
    std::vector<ULONG> nodeIds;
    // Counting down with i-- > 0 avoids wrapping the unsigned index. Example: units added as input
    // 1, level 2, selector 3 and output 4 are walked as 4, 3, 2, 1, which gives nodeIds [3, 2].
    // NodeOf(2) then returns 1, and NodeOf(1) returns MAXULONG because unit 1 is a terminal.
    for (ULONG i = hal->GetUnitCount(); i-- > 0;) {
        UnitInterface* unit = nullptr;
        hal->GetUnit(i, &unit);
        const ULONG type = unit->GetUnitType();
        if (type != kUnitInputTerminal && type != kUnitOutputTerminal && type != kUnitClockSource) {
            nodeIds.push_back(unit->GetUnitId());
        }
    }
    // The first match wins, so a duplicated unit id reports the lower index.
    for (ULONG i = 0; i < nodeIds.size(); ++i) {
        if (nodeIds[i] == unitId) {
            return i;
        }
    }
    return MAXULONG;
}

// ResolveConnection rewrites its argument in place, from the unit id to the pin. If there is no
// subdevice or the call fails, the result is MAXULONG.
ULONG TopologyFilter::PinOf(ULONG unitId) const
{
    ULONG pin = unitId;
    return m_Subdevice != nullptr && NT_SUCCESS(m_Subdevice->ResolveConnection(&pin)) ? pin : MAXULONG;
}

platform::ks::PropertyReply TopologyFilter::Property(const platform::ks::PropertyRequest& request)
{
    return m_Port->Property(request);
}

} // namespace miniport_test
