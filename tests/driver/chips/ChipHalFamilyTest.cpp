// The chip HAL family: per class the interfaces it answers, the device information its probe
// fills, its per-terminal answers and render channel count, and its feature switch. The HALs
// stand alone here (no adapter object), so a probe reaches no device.
#include <gtest/gtest.h>

#include <testing/platform.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <typeindex>
#include <vector>

#include "chips/common/ChipCaptureStream.h"
#include "chips/hal/ChipHal.h"
#include "chips/common/ChipRenderStream.h"
#include "common/PoolTag.h"
#include "factory/UsbHalFactory.h"
#include "FirstBuildOnly.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using K = UsbHalKind;

// A chip HAL made through the factory's create step, released when the test ends.
class ChipUnderTest {
public:
    // The factory's create step is given the class, no adapter object, and the vendor, product and
    // mode values. The AudioHalInterface reference from QueryInterface is released at once, so
    // m_Audio is a borrowed pointer that stays valid only while m_Unknown holds the creation
    // reference.
    explicit ChipUnderTest(K Kind, USHORT VendorId = 0x3F11, USHORT ProductId = 0x0A10, UCHAR Mode = 0) {
        EXPECT_EQ(CreateChosenUsbHal({Kind, FALSE}, &m_Unknown, nullptr, VendorId, ProductId, Mode), STATUS_SUCCESS);
        PVOID audio = nullptr;
        EXPECT_EQ(m_Unknown->QueryInterface(IID_AudioHalInterface, &audio), STATUS_SUCCESS);
        m_Audio = static_cast<AudioHalInterface*>(audio);
        m_Audio->Release();
        m_Row = FindChipHalRow(Kind);
    }
    // A count of zero after this release shows that the test's QueryInterface calls left no
    // reference behind and that the creation reference was the last one.
    ~ChipUnderTest() { EXPECT_EQ(m_Unknown->Release(), 0u); }

    AudioHalInterface* Hal() const { return m_Audio; }
    IUnknown* Unknown() const { return m_Unknown; }
    // The row's USB Audio version chooses the chip HAL instantiation that m_Audio is cast down to;
    // m_Row is read unchecked, so this is only called for kinds that have a chip row.
    ULONG RenderChannelCount() const {
        return m_Row->Uac == ChipUacVersion::Uac1 ? Uac1()->GetRenderChannelCount() : Uac2()->GetRenderChannelCount();
    }

private:
    // The pointer moves down the class chain one static_cast at a time: AudioHalInterface to
    // CAudioHal, then to CHalUAC10, then to the chip HAL. This is only meaningful when the object
    // really is a CChipHal on the UAC1 base.
    CChipHal<CHalUAC10>* Uac1() const {
        return static_cast<CChipHal<CHalUAC10>*>(static_cast<CHalUAC10*>(static_cast<CAudioHal*>(m_Audio)));
    }
    // This is the UAC2 version of the cast chain, with the extra step through CHalUAC20 between
    // CHalUAC10 and the chip HAL.
    CChipHal<CHalUAC20>* Uac2() const {
        return static_cast<CChipHal<CHalUAC20>*>(
            static_cast<CHalUAC20*>(static_cast<CHalUAC10*>(static_cast<CAudioHal*>(m_Audio))));
    }

    PUNKNOWN m_Unknown = nullptr;
    AudioHalInterface* m_Audio = nullptr;
    const ChipHalRow* m_Row = nullptr;
};

// The factory kinds that have a chip HAL row, in enumeration order; kinds the build leaves out are
// expected to have no row, as the first test checks.
std::vector<K> ChipKinds() {
    std::vector<K> kinds;
    for (ULONG i = 0; i < ULONG(K::Count); ++i) {
        if (FindChipHalRow(K(i)) != nullptr) kinds.push_back(K(i));
    }
    return kinds;
}

// A kind is expected to have a chip row exactly when its factory row has no Create function and
// the build has the HAL.
TEST(ChipHalFamily, EveryFactoryClassButTheGenericOnesIsAChipHal) {
    for (ULONG i = 0; i < ULONG(K::Count); ++i) {
        const UsbHalClassRow& row = UsbHalClass(K(i));
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(FindChipHalRow(K(i)) != nullptr, row.Create == nullptr && BuildHasHal(K(i)));
    }
    // The total leaves aside the two generic classes named in the test. In the second build, every
    // kind in kHalsNotInSecondBuild is also subtracted.
    const size_t leftOut = IsSecondBuild() ? std::size(kHalsNotInSecondBuild) : 0;
    EXPECT_EQ(ChipKinds().size(), size_t(K::Count) - 2 - leftOut);
}

// A HAL the build leaves out is not made, whatever asks for it.
TEST(ChipHalFamily, AHalTheBuildLeavesOutIsNotSupported) {
    // The same kinds are asked for in both builds. Only the second build must refuse them, and any
    // other build must create them.
    for (K kind : kHalsNotInSecondBuild) {
        SCOPED_TRACE(UsbHalClass(kind).Name);
        PUNKNOWN unknown = nullptr;
        const NTSTATUS status = CreateChosenUsbHal({kind, FALSE}, &unknown, nullptr, 0x3F11, 0x0A10, 0);
        EXPECT_EQ(status, IsSecondBuild() ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS);
        // A HAL is released only when one was made, and that release must drop it to zero
        // references.
        if (unknown != nullptr) {
            EXPECT_EQ(unknown->Release(), 0u);
        }
    }
}

// Full classes answer their base's UsbHalInterface; reduced ones only the HAL and power
// interfaces. IUnknown always gives the AudioHalInterface table.
TEST(ChipHalFamily, AnswersTheFullOrTheReducedInterfaceSet) {
    // The classes that also answer UsbHalInterface; every other chip kind is expected to refuse
    // it.
    const std::vector<K> full = {K::Hal7J17, K::HalAb093V1, K::HalJVR093V1WQK, K::HalCalvane093V1,
                                 K::HalQTV2R58V1J48E, K::Hal5W72};
    for (K kind : ChipKinds()) {
        SCOPED_TRACE(UsbHalClass(kind).Name);
        ChipUnderTest chip(kind);
        const bool isFull = std::find(full.begin(), full.end(), kind) != full.end();
        // The out pointer starts as a non-null sentinel, so a refused query is seen to clear it to
        // null rather than leave it untouched.
        PVOID object = reinterpret_cast<PVOID>(1);
        const NTSTATUS usbHal = chip.Unknown()->QueryInterface(IID_UsbHalInterface, &object);
        if (isFull) {
            ASSERT_EQ(usbHal, STATUS_SUCCESS);
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(usbHal, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(object, nullptr);
        }
        PVOID unknown = nullptr;
        ASSERT_EQ(chip.Unknown()->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
        // An IUnknown query must return the same pointer as the AudioHalInterface query, which
        // shows that both use one table.
        EXPECT_EQ(unknown, static_cast<PVOID>(chip.Hal()));
        static_cast<IUnknown*>(unknown)->Release();
        PVOID power = nullptr;
        ASSERT_EQ(chip.Unknown()->QueryInterface(IID_IAdapterPowerManagement, &power), STATUS_SUCCESS);
        static_cast<IUnknown*>(power)->Release();
        // The sentinel is set again before the query. Every chip class must refuse
        // UsbDeviceInterface; only the status is checked here.
        object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(chip.Unknown()->QueryInterface(IID_UsbDeviceInterface, &object), STATUS_INVALID_PARAMETER);
    }
}

// Tag texts need not follow the class name: HalCalvane093V1 is expected under "90V1" and
// HalBrannoch094V1 under "90v4".
TEST(ChipHalFamily, EachClassIsAllocatedWithItsFamilysTag) {
    const std::pair<K, const char*> rows[] = {
        {K::Hal7J17, "7J17"}, {K::Hal352T, "352T"}, {K::Hal4M62, "4M62"}, {K::HalCalvane093V1, "90V1"},
        {K::Hal4M31C, "4M31"}, {K::Hal5H83D, "5H83"}, {K::HalBrannoch094V1, "90v4"}, {K::Hal5H84, "5H84"},
        {K::Hal2R58V2, "2R58"},
    };
    for (const auto& [kind, tag] : rows) {
        // Kinds the build leaves out are skipped, since creating them would fail.
        if (!BuildHasHal(kind)) continue;
        SCOPED_TRACE(tag);
        ChipUnderTest chip(kind);
        bool found = false;
        // The check passes when some outstanding pool entry has the class's tag with exactly one
        // allocation, which is the HAL that `chip` holds.
        for (const platform::PoolUsage& usage : platform::OutstandingPool()) {
            found = found || (platform::TagText(usage.tag) == tag && usage.count == 1);
        }
        EXPECT_TRUE(found);
    }
}

// A class and the vendor and product ids that the fixture device reports, with the FeatureMask,
// FeatureValue and Flags the probe is expected to record.
struct ProbeCase {
    K Kind;
    USHORT VendorId;
    USHORT ProductId;
    ULONG FeatureMask;
    ULONG FeatureValue;
    ULONG Flags;
};

// The device information a probe fills before it parses, the first matching row winning, on a
// headset of the class's USB Audio version.
TEST(ChipHalFamily, ProbeFillsTheDeviceInformationOfItsRow) {
    // Several Hal4M62 rows differ only in product id and get different expected masks and flags,
    // so the probe's choice of row depends on the product id as well as the class.
    const ProbeCase cases[] = {
        {K::Hal4M62, 0x2B0D, 0x0084, 0x3E00A4, 0, 0x40},
        {K::Hal4M62, 0x2B0D, 0x0087, 0x3E00A4, 0, 0x40},
        {K::Hal4M62, 0x2B0D, 0x0086, 0x3E10A0, 0, 0},
        {K::Hal4M62, 0x2B0D, 0x0085, 0x3E10A4, 0, 0},
        {K::Hal4M62, 0x2B0D, 0x0090, 0x3E10A4, 0, 0},
        {K::Hal4M62, 0x17EF, 0x6073, 0x3E00A4, 0, 0x41},
        {K::Hal4M62, 0x264A, 0x5003, 0x3E00A4, 0, 0},
        {K::Hal4M62, 0x0D8C, 0x0166, 0x3E00A4, 0, 0x40},
        {K::Hal4M62, 0x0D62, 0x2192, 0x3E02A4, 0, 0},
        {K::Hal4M62, 0x0D8C, 0x032A, 0x3E10A4, 0, 0},
        {K::Hal7J14, 0x3F11, 0x0001, 0x3FE02F, 12, 0},
        {K::Hal7J29, 0x1B1C, 0x0A06, 0x24, 0, 0},
        {K::Hal7J29, 0x1B1C, 0x0A07, 0xF, 0, 0},
        {K::Hal352Q, 0x3224, 0x00A0, 0x28000, 0, 0},
        {K::Hal352Q, 0x3224, 0x00A1, 0x28200, 0, 0},
        {K::Hal352T, 0x3224, 0x01F0, 0x28000, 0, 0},
        {K::HalAb093V1, 0x35BB, 0x0001, 0x3E02A4, 0, 0},
        {K::HalJVR093V1WQK, 0x35BB, 0xA006, 0x3E02A4, 0, 0},
        {K::HalCalvane093V1, 0x35BB, 0xB001, 0x3A02A4, 0, 0},
        {K::Hal2R58V1, 0x3F12, 0x0C01, 0x43E0004, 0, 0},
        {K::HalQTV2R58V1J48E, 0x0D8C, 0x0326, 0x43E0004, 0, 0},
        {K::Hal2R58V2, 0x3F12, 0x0C02, 0, 0, 0},
        {K::Hal4M31, 0x0D8C, 0x0340, 0, 0, 0},
        {K::Hal094V1, 0x0D8C, 0x0334, 0, 0, 0},
    };
    // UAC2 classes are started on the 2R58 headset descriptor from the example device file; UAC1
    // classes use the fixture's HeadsetConfiguration.
    const std::vector<uint8_t> uac2 = uac1test::ExampleDeviceFile("chip-2r58-headset.json").configurationDescriptor;
    for (const ProbeCase& c : cases) {
        if (!BuildHasHal(c.Kind)) continue;
        SCOPED_TRACE(std::string(UsbHalClass(c.Kind).Name) + " " + std::to_string(c.VendorId) + ":" +
                     std::to_string(c.ProductId));
        const bool isUac2 = FindChipHalRow(c.Kind)->Uac == ChipUacVersion::Uac2;
        uac1test::TestDeviceOptions options;
        options.VendorId = c.VendorId;
        options.ProductId = c.ProductId;
        // A UAC2 device is presented at high speed, together with the UAC2 descriptor chosen
        // below.
        options.HighSpeed = isUac2;
        options.Hal = c.Kind;
        uac1test::Uac1HalFixture device(isUac2 ? uac2 : uac1test::HeadsetConfiguration(), options);
        // A family whose parsers are not built (no family HAL in its row) fails at them, after
        // the record.
        const bool parsed = FindChipHalRow(c.Kind)->CreateFamilyHal != nullptr;
        // The device information is still checked when Start fails, because the probe records it
        // before it reaches the parsers.
        EXPECT_EQ(device.Start(), parsed ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
        // HalObject is cast to the chip HAL of the class's USB Audio version; the UAC2 path goes
        // through CHalUAC20 first.
        const HalDeviceInfo info =
            isUac2 ? static_cast<CChipHal<CHalUAC20>*>(static_cast<CHalUAC20*>(device.HalObject()))->ProbedDeviceInfo()
                   : static_cast<CChipHal<CHalUAC10>*>(device.HalObject())->ProbedDeviceInfo();
        EXPECT_EQ(info.FeatureMask, c.FeatureMask);
        EXPECT_EQ(info.FeatureValue, c.FeatureValue);
        EXPECT_EQ(info.Flags, c.Flags);
    }
}

// One query of GetTerminalDeviceInfo on a HAL made with Mode, with the expected status, the
// expected FeatureMask, and the render channel count the query must leave.
struct TerminalCase {
    K Kind;
    UCHAR Mode;
    ULONG Direction;
    ULONG Terminal;
    NTSTATUS Status;
    ULONG FeatureMask;
    ULONG RenderChannelCount;  // after the query
};

constexpr ULONG kRender = kEngineDirectionRender;
constexpr ULONG kCapture = kEngineDirectionCapture;

TEST(ChipHalFamily, TerminalDeviceInformationPerClassDirectionTerminalAndMode) {
    // The same class can answer differently by mode. Hal5H83 in mode 4 gives its speaker 0x3C0024
    // with 8 render channels, while mode 2 refuses the speaker and leaves 2. The Hal4M31 rows
    // expect a count of 0 throughout.
    const TerminalCase cases[] = {
        {K::Hal4M31, 0, kCapture, kTerminalMicrophone, STATUS_SUCCESS, 0x20000, 0},
        {K::Hal4M31, 0, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0x3C0024, 0},
        {K::Hal4M31B, 0, kCapture, kTerminalLine, STATUS_SUCCESS, 0x20000, 0},
        {K::Hal4M31C, 0, kCapture, kTerminalMicrophone, STATUS_SUCCESS, 0x3E000, 0},
        {K::Hal4M31C, 0, kRender, kTerminalSpeaker, STATUS_SUCCESS, 0x3C0024, 0},
        {K::Hal094V1, 0, kCapture, kTerminalMicrophone, STATUS_SUCCESS, 0x20200, 2},
        {K::Hal094V1D, 0, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0x3C00A4, 2},
        {K::HalBrannoch094V1, 0, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0x3C00A4, 2},
        {K::Hal5H84, 0, kRender, kTerminalSpeaker, STATUS_SUCCESS, 0x3C0024, 8},
        {K::Hal5H84, 0, kCapture, kTerminalMicrophone, STATUS_SUCCESS, 0x4020000, 2},
        {K::Hal5H81, 0, kCapture, kTerminalMicrophone, STATUS_SUCCESS, 0x4020000, 2},
        {K::Hal5H81, 0, kCapture, kTerminalLine, STATUS_UNSUCCESSFUL, 0, 2},
        {K::Hal5H81, 0, kRender, kTerminalSpeaker, STATUS_SUCCESS, 0x3C0024, 2},
        {K::Hal5H81, 0, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0x4000000, 2},
        {K::Hal5H81, 0, kRender, kTerminalLine, STATUS_UNSUCCESSFUL, 0, 2},
        {K::Hal5H83, 1, kCapture, kTerminalMicrophone, STATUS_SUCCESS, 0x4020000, 2},
        {K::Hal5H83, 1, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0x4000000, 2},
        {K::Hal5H83, 4, kRender, kTerminalSpeaker, STATUS_SUCCESS, 0x3C0024, 8},
        {K::Hal5H83, 4, kCapture, kTerminalMicrophone, STATUS_UNSUCCESSFUL, 0, 2},
        {K::Hal5H83, 2, kRender, kTerminalSpeaker, STATUS_UNSUCCESSFUL, 0, 2},
        {K::Hal5H83, 2, kCapture, kTerminalMicrophone, STATUS_UNSUCCESSFUL, 0, 2},
        {K::Hal5H83B, 1, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0x3C0024, 8},
        {K::Hal5H83B, 4, kRender, kTerminalHeadphone, STATUS_UNSUCCESSFUL, 0, 2},
        {K::Hal5H83E, 1, kCapture, kTerminalMicrophone, STATUS_SUCCESS, 0x4020000, 2},
        {K::Hal5H83F, 1, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0x3C0024, 8},
        {K::Hal5H83C, 7, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0x3C0004, 8},
        {K::Hal5H83C, 7, kCapture, kTerminalMicrophone, STATUS_SUCCESS, 0x4020000, 2},
        {K::Hal5H83D, 1, kRender, kTerminalHeadphone, STATUS_SUCCESS, 0, 8},
        {K::Hal5H83D, 2, kRender, kTerminalHeadphone, STATUS_UNSUCCESSFUL, 0, 2},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(std::string(UsbHalClass(c.Kind).Name) + " mode " + std::to_string(c.Mode) + " direction " +
                     std::to_string(c.Direction) + " terminal " + std::to_string(c.Terminal));
        ChipUnderTest chip(c.Kind, 0x3F11, 0x0A10, c.Mode);
        HalDeviceInfo info;
        // Every byte is pre-filled with 0xA5 and compared against an all-zero struct that holds
        // only the expected mask. The query must therefore clear every field it does not set,
        // including on the failing rows, where even the mask must end as 0.
        std::memset(&info, 0xA5, sizeof(info));
        EXPECT_EQ(chip.Hal()->GetTerminalDeviceInfo(c.Direction, c.Terminal, &info), c.Status);
        HalDeviceInfo expected = {};
        expected.FeatureMask = c.FeatureMask;
        EXPECT_EQ(std::memcmp(&info, &expected, sizeof(info)), 0) << "mask " << std::hex << info.FeatureMask;
        EXPECT_EQ(chip.RenderChannelCount(), c.RenderChannelCount);
        // A null info pointer must be refused with STATUS_UNSUCCESSFUL for every class, direction,
        // terminal and mode in the table.
        EXPECT_EQ(chip.Hal()->GetTerminalDeviceInfo(c.Direction, c.Terminal, nullptr), STATUS_UNSUCCESSFUL);
    }
}

// Only the classes that take a mode byte keep the one the factory passes.
TEST(ChipHalFamily, ModeByteMattersOnlyToTheClassesThatKeepIt) {
    // Hal5H83 made with mode 4 gives the speaker mask of its mode-4 table row. Hal5H84 made with
    // the same mode 4 gives the mask its mode-0 row expects.
    ChipUnderTest keeps(K::Hal5H83, 0x3F11, 0x0A10, 4);
    HalDeviceInfo info = {};
    EXPECT_EQ(keeps.Hal()->GetTerminalDeviceInfo(kRender, kTerminalSpeaker, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.FeatureMask, 0x3C0024u);
    ChipUnderTest ignores(K::Hal5H84, 0x3F11, 0x0A10, 4);
    EXPECT_EQ(ignores.Hal()->GetTerminalDeviceInfo(kRender, kTerminalSpeaker, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.FeatureMask, 0x3C0024u);
}

// Classes that store the switch start at 0 and then read back the value that was set. The others
// refuse the set with STATUS_NOT_IMPLEMENTED and read 1.
TEST(ChipHalFamily, FeatureSwitchIsStoredOnlyWhereTheFamilyHasIt) {
    const std::pair<K, bool> rows[] = {
        {K::Hal094V1, true},   {K::Hal094V1C, true}, {K::Hal094V1D, true}, {K::HalDuvik094V1, true},
        {K::HalBrannoch094V1, true}, {K::Hal094V1B, false}, {K::Hal4M62, false}, {K::Hal2R58V1, false},
    };
    for (const auto& [kind, stores] : rows) {
        SCOPED_TRACE(UsbHalClass(kind).Name);
        ChipUnderTest chip(kind);
        if (stores) {
            EXPECT_EQ(chip.Hal()->GetFeatureSwitch(), 0u);
            EXPECT_EQ(chip.Hal()->SetFeatureSwitch(5), STATUS_SUCCESS);
            EXPECT_EQ(chip.Hal()->GetFeatureSwitch(), 5u);
        } else {
            EXPECT_EQ(chip.Hal()->SetFeatureSwitch(5), STATUS_NOT_IMPLEMENTED);
            EXPECT_EQ(chip.Hal()->GetFeatureSwitch(), 1u);
        }
    }
}

// Allocations with the 4M62 tag are made to fail. The create must report
// STATUS_INSUFFICIENT_RESOURCES and clear the out pointer from its non-null preset.
TEST(ChipHalFamily, CreateWithoutMemoryReturnsNothing) {
    platform::FailPoolTag(kTagChip4M62);
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(1);
    EXPECT_EQ(CreateChosenUsbHal({K::Hal4M62, FALSE}, &unknown, nullptr, 1, 1, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, nullptr);
    // Clearing the fault lets later tests allocate again; the EXPECT checks above do not return
    // early, so this line is always reached.
    platform::ClearFaults();
}

// Each family's streams are the chip stream classes of its row, allocated with the family's tag
// (the 7J17's with its render stream's tests).
TEST(ChipHalFamily, EachFamilyCreatesTheStreamClassesOfItsRow) {
    // Pairs a class with the dynamic types its row's render and capture factories are expected to
    // produce.
    struct Row {
        K Kind;
        std::type_index Render;
        std::type_index Capture;
    };
    const Row rows[] = {
        {K::Hal7J29, typeid(CUSBStream10Render), typeid(CUSBStream10Capture)},
        {K::Hal352T, typeid(CUSB352QRender), typeid(CUSBStream10Capture)},
        {K::Hal4M62, typeid(CUSB4M62Render), typeid(CUSBStream10Capture)},
        {K::HalCalvane093V1, typeid(CUSB4M62Render), typeid(CUSBStream10Capture)},
        {K::Hal4M31C, typeid(CUSB4M31Render), typeid(CUSB4M31Capture)},
        {K::Hal5H81, typeid(CUSB5H81Render), typeid(CUSBStream10Capture)},
        {K::Hal5H83D, typeid(CUSB5H83Render), typeid(CUSB5H83Capture)},
        {K::Hal094V1, typeid(CUSB094V1Render), typeid(CUSB094V1Capture)},
        {K::HalBrannoch094V1, typeid(CUSB094V1Render), typeid(CUSBStream10Capture)},
        {K::Hal5H84, typeid(CUSB5H84Render), typeid(CUSB5H84Capture)},
        {K::HalQTV2R58V1J48E, typeid(CJQ2R58V1Render), typeid(CUSBStream20Capture)},
        {K::Hal2R58V2, typeid(CJQ2R58V2Render), typeid(CUSBStream20Capture)},
    };
    for (const Row& row : rows) {
        if (!BuildHasHal(row.Kind)) continue;
        SCOPED_TRACE(UsbHalClass(row.Kind).Name);
        const ChipHalRow& chip = *FindChipHalRow(row.Kind);
        for (const bool render : {true, false}) {
            // The row's stream factory is called directly with the row's tag, and the stream's
            // dynamic type is compared with the expected class for that direction.
            CUSBStream* stream = (render ? chip.Streams->NewRender : chip.Streams->NewCapture)(1, 2, chip.Tag);
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(std::type_index(typeid(*stream)), render ? row.Render : row.Capture);
            const auto pool = platform::OutstandingPool();
            // At least one outstanding allocation must carry the row's tag while the stream
            // exists.
            EXPECT_TRUE(std::any_of(pool.begin(), pool.end(), [&](const auto& usage) { return usage.tag == chip.Tag; }));
            // The stream takes one reference and gives it back, a balanced pair.
            stream->AddRef();
            stream->Release();
        }
    }
}

}  // namespace
