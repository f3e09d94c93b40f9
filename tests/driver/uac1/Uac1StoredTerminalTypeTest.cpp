// The type a switchable output terminal starts on, from the index stored for it in "Settings":
// a stored index the device does not list never becomes current.
#include <gtest/gtest.h>
#include <testing/io.h>
#include <testing/registry.h>
#include <testing/usb_bus.h>

#include <optional>

#include "UacDescriptorBuilder.h"
#include "Uac1DriverFixture.h"
#include "host/BuildEntry.h"

namespace {

using namespace uac1test;

// ID of the switchable output terminal; it is also the unit whose stored index is named
// "UACUnit03".
constexpr uint8_t kTerminal = 3;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kLine = 0x0603;
// Indices the terminal interface reports for the two types; StartsOnAListedType pairs index 1 with
// kSpeaker and index 2 with kHeadphones.
constexpr ULONG kSpeakerIndex = 1;
constexpr ULONG kHeadphonesIndex = 2;

// The output terminal's descriptor type is headphones, so "the descriptor's type" in the cases
// means kHeadphonesIndex.
std::vector<uint8_t> HeadphonesConfiguration() {
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(kTerminal, kHeadphones, 2)
        .AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
        .IsoEndpoint(0x01, 196, 0x81)
        .Build();
}

struct StoredCase {
    const char* What;
    std::optional<ULONG> Stored;
    // This becomes the control model's current type before the driver starts.
    uint16_t DeviceType;  // what the device reports at start
    ULONG Expected;
};

// gtest uses this to print a case by its What text.
void PrintTo(const StoredCase& c, std::ostream* out) { *out << c.What; }

class Uac1StoredTerminalType : public Uac1DriverTest, public ::testing::WithParamInterface<StoredCase> {
protected:
    // Starts as the fixture does, with the terminal's index stored before the driver loads,
    // as a previous run would have left it.
    NTSTATUS StartWithStored(std::optional<ULONG> stored, uint16_t deviceType) {
        // The device lists headphones and speaker for the terminal and starts on the type the case
        // gives, which may be one it does not list (kLine).
        controls.Terminals[kTerminal] = {.Id = kTerminal, .Types = {kHeadphones, kSpeaker}, .Current = deviceType};
        testbed::DeviceFile file;
        file.name = "UAC1 switchable headset";
        file.deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x11, 0x3F, 0x10, 0x0A, 0x00, 0x01, 1, 2, 3, 1};
        file.configurationDescriptor = HeadphonesConfiguration();
        file.strings = {{0x50, u"KV-UAC1 Headset"}};
        model = std::make_unique<testbed::UsbDeviceModel>(file);
        // When refuseSelect is set, this handler stalls the selection request. Otherwise it
        // returns nothing and leaves the request to the controls handler added after it.
        model->AddRequestHandler([this](const testbed::SetupPacket& setup, std::span<uint8_t>) {
            const bool select = setup.requestType == 0x41 && setup.request == 0x01 && setup.value == 0x0800;
            return refuseSelect && select ? std::optional(testbed::ControlResult{testbed::ControlStatus::Stall, 0, 0})
                                          : std::nullopt;
        });
        model->AddRequestHandler(
            [this](const testbed::SetupPacket& setup, std::span<uint8_t> data) { return controls(setup, data); });
        pdo = platform::usb::PlugIn(*model);
        settings = platform::DeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings";
        // The value is stored as the four raw bytes of a ULONG before the driver loads, so the
        // first start reads it; nothing is written when the case stores nothing.
        if (stored) {
            const ULONG value = *stored;
            const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
            platform::SetRegistryValue(settings, kStoredName, REG_BINARY, {bytes, bytes + sizeof(value)});
        }
        // Each step runs only if the previous one succeeded, and the first failing status is
        // returned; Settle runs either way.
        pnp = std::make_unique<testbed::PnpManager>(testbed::BuildDriverEntry());
        NTSTATUS status = pnp->LoadDriver();
        if (NT_SUCCESS(status)) status = pnp->AddDevice(pdo);
        if (NT_SUCCESS(status)) status = pnp->StartDevice();
        Settle();
        return status;
    }
    // The terminal's interface; the caller releases it.
    TerminalInterface* Terminal() {
        CUSBUnit* unit = nullptr;
        PVOID face = nullptr;
        EXPECT_EQ(Hal()->GetUsbUnitById(kTerminal, &unit), STATUS_SUCCESS);
        EXPECT_EQ(unit->QueryInterface(IID_TerminalInterface, &face), STATUS_SUCCESS);
        return static_cast<TerminalInterface*>(face);
    }
    ULONG CurrentIndex() {
        TerminalInterface* terminal = Terminal();
        // 99 is returned if the getter writes nothing; it matches no index a case expects.
        ULONG index = 99;
        terminal->GetTerminalTypeCurrentValue(&index);
        terminal->Release();
        return index;
    }
    std::vector<uint8_t> StoredBytes() const {
        auto value = platform::GetRegistryValue(settings, kStoredName);
        // An absent value reads as an empty vector.
        return value ? value->data : std::vector<uint8_t>{};
    }

    static constexpr char16_t kStoredName[] = u"UACUnit03";
    bool refuseSelect = false;
    std::u16string settings;
};

TEST_P(Uac1StoredTerminalType, StartsOnAListedType) {
    const StoredCase& c = GetParam();
    ASSERT_EQ(StartWithStored(c.Stored, c.DeviceType), STATUS_SUCCESS);
    EXPECT_EQ(CurrentIndex(), c.Expected);
    // The device model must also have been switched to the type behind the index the driver chose.
    EXPECT_EQ(controls.Terminals[kTerminal].Current, c.Expected == kSpeakerIndex ? kSpeaker : kHeadphones);
}

// A stalled selection must change neither the stored bytes nor the current index. The next
// selection that succeeds stores 1 as the little-endian bytes {1, 0, 0, 0}.
TEST_F(Uac1StoredTerminalType, ARefusedSelectionKeepsTheStoredIndex) {
    ASSERT_EQ(StartWithStored(std::nullopt, kHeadphones), STATUS_SUCCESS);
    const std::vector<uint8_t> before = StoredBytes();
    TerminalInterface* terminal = Terminal();
    refuseSelect = true;
    EXPECT_FALSE(NT_SUCCESS(terminal->SetTerminalTypeValue(kSpeakerIndex)));
    EXPECT_EQ(StoredBytes(), before);
    EXPECT_EQ(CurrentIndex(), kHeadphonesIndex);
    refuseSelect = false;
    EXPECT_EQ(terminal->SetTerminalTypeValue(kSpeakerIndex), STATUS_SUCCESS);
    EXPECT_EQ(StoredBytes(), (std::vector<uint8_t>{uint8_t(kSpeakerIndex), 0, 0, 0}));
    terminal->Release();
}

// With 5 stored and the device on kSpeaker, the device's type wins (index 1). With 5 stored and
// the device on kLine, which it does not list, the first listed entry, headphones (index 2), is
// used. An index of 4000 falls back to the descriptor's headphones.
INSTANTIATE_TEST_SUITE_P(
    Cases, Uac1StoredTerminalType,
    ::testing::Values(StoredCase{"nothing stored: the descriptor's type", std::nullopt, kSpeaker, kHeadphonesIndex},
                      StoredCase{"a listed stored index", kSpeakerIndex, kHeadphones, kSpeakerIndex},
                      StoredCase{"an unlisted stored index: the device's type", 5, kSpeaker, kSpeakerIndex},
                      StoredCase{"unlisted stored and reported: the first entry", 5, kLine, kHeadphonesIndex},
                      StoredCase{"an index past the table: the descriptor's type", 4000, kSpeaker, kHeadphonesIndex}));

}  // namespace
