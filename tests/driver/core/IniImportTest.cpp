// The INI import into "Settings" through a device that PortCls knows: version rule, the
// [AMBREL] entry, sections and subkey sections, and where an import stops.
#include <gtest/gtest.h>
#include <testing/io.h>
#include <testing/platform.h>
#include <testing/registry.h>

#include <string>
#include <vector>

#include "usb/IniFile.h"
#include "interfaces/SettingsAccess.h"
#include "host/BuildEntry.h"

namespace {

// The INI file a build imports is named after the build.
std::u16string BuildIniName() {
  // The string is widened one byte per character, so a build name outside ASCII would not come out
  // as the same UTF-16 text.
  const std::string build = testbed::BuildName();
  return std::u16string(build.begin(), build.end()) + u".INI";
}

NTSTATUS StartNothing(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }

NTSTATUS AddNothing(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }

// The bus driver below the adapter: every PnP request succeeds.
NTSTATUS CompletePnp(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Sets up the same PortCls stack as the adapter fixture and also gives the PDO hardware IDs, which
// the [AMBREL] entries are matched against. The IDs are lower case and the INI entries upper case,
// and they still match.
class IniImport : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = platform::CreateDriverObject(u"\\Driver\\CoreIniBus");
    bus_->MajorFunction[IRP_MJ_PNP] = CompletePnp;
    driver_ = platform::CreateDriverObject(u"\\Driver\\CoreIni");
    registryPath_ = platform::DriverRegistryPath(driver_);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, registryPath_.c_str());
    ASSERT_EQ(PcInitializeAdapterDriver(driver_, &path, AddNothing), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
    platform::SetDeviceInstance(pdo_, u"USB\\VID_1234&PID_5678\\7");
    platform::SetDeviceRegistryString(pdo_, DevicePropertyHardwareID,
                                      {u"usb\\vid_1234&pid_5678&rev_0100", u"usb\\vid_1234&pid_5678"});
    // 704 is the device extension size passed to PortCls here in place of the named constant.
    ASSERT_EQ(PcAddAdapterDevice(driver_, pdo_, StartNothing, 20, 704), STATUS_SUCCESS);
    fdo_ = platform::TopOfStack(pdo_);
    // Every value the import writes lands under this "Settings" key of the driver key, or under a
    // subkey of it.
    settings_ = platform::DeviceKeyPath(pdo_, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings";
  }

  void TearDown() override {
    platform::SendPnp(fdo_, IRP_MN_REMOVE_DEVICE);
    IoDeleteDevice(pdo_);
    platform::DeleteDriverObject(driver_);
    platform::DeleteDriverObject(bus_);
  }

  void AddIni(const std::string& text, const std::u16string& name = BuildIniName()) {
    platform::AddSystemRootFile(name, std::vector<uint8_t>(text.begin(), text.end()));
  }

  // A missing value reads as an empty vector, so tests can check that something was not imported
  // without a separate existence check.
  std::vector<uint8_t> Value(const std::u16string& name, const std::u16string& subkey = u"") {
    auto value = platform::GetRegistryValue(subkey.empty() ? settings_ : settings_ + u"\\" + subkey, name);
    return value ? value->data : std::vector<uint8_t>{};
  }

  // If the read fails, version stays 0, so a version that was never stored reads the same as
  // version 0.
  ULONG StoredVersion() {
    ULONG version = 0;
    AccessSettingsValue(fdo_, kSettingsRead, &version, sizeof(version), u"IniVersion");
    return version;
  }

  PDRIVER_OBJECT bus_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  std::u16string settings_;
  std::u16string registryPath_;
};

// Both [AMBREL] IDs match the device, yet only the Headset section is imported, so the
// revision-qualified entry is the one used. [Headset] appears twice, [Other] belongs to no matched
// entry, and a blank line sits before Lost.
const char kIni[] =
    "[VERSION]\r\nIniVersion = 3\r\n"
    "[AMBREL]\r\nUSB\\VID_1234&PID_5678 = Short\r\nUSB\\VID_1234&PID_5678&REV_0100 = Headset ; ours\r\n"
    "[Headset]\r\nRate = 48000 ; comment\r\nName = abc def\r\n\r\nLost = 1\r\n"
    "[Other]\r\nOther = 9\r\n"
    "[Headset:Effects]\r\nGain = 0x10, 0x20\r\n"
    "[Headset]\r\nLater = 0x05\r\n";

TEST_F(IniImport, ImportsTheDeviceSectionsWhenTheFileIsNewer) {
  AddIni(kIni);
  ASSERT_EQ(ImportIniSettings(fdo_), STATUS_SUCCESS);
  // 48000 is 0x0000BB80, stored as four little-endian bytes.
  EXPECT_EQ(Value(u"Rate"), (std::vector<uint8_t>{0x80, 0xBB, 0, 0}));
  EXPECT_EQ(Value(u"Name"), (std::vector<uint8_t>{'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 'f', 0}));
  EXPECT_EQ(Value(u"Gain", u"Effects"), (std::vector<uint8_t>{0x10, 0x20}));
  // Later comes from the second [Headset] header, so a repeated header imports again.
  EXPECT_EQ(Value(u"Later"), (std::vector<uint8_t>{0x05}));
  EXPECT_TRUE(Value(u"Lost").empty());   // a blank line ends that header's import
  EXPECT_TRUE(Value(u"Other").empty());  // another device's section
  EXPECT_EQ(StoredVersion(), 3u);
}

// Each imported value is stored as the type its last token gives: text makes REG_SZ, a number
// or a byte REG_BINARY; what the driver itself stores (the version) is REG_BINARY.
TEST_F(IniImport, StoresEachValueAsTheTypeItsLastTokenGives) {
  // TextLast and NumberLast put a number before text and text before a number, to show that the
  // last token alone picks the registry type while all tokens add their bytes.
  AddIni(
      "[VERSION]\r\nIniVersion = 5\r\n[AMBREL]\r\nUSB\\VID_1234&PID_5678&REV_0100 = Typed\r\n"
      "[Typed]\r\nNumber = 48000\r\nBytes = 0x10, 0x20\r\nText = abc\r\nTextLast = 1 ab\r\n"
      "NumberLast = ab 0x07\r\nCommented = 7 ; x\r\n"
      "[Typed:Sub]\r\nSubText = hi\r\n");
  ASSERT_EQ(ImportIniSettings(fdo_), STATUS_SUCCESS);
  struct Row {
    const char16_t* Name;
    const char16_t* Subkey;
    ULONG Type;
    std::vector<uint8_t> Data;
  };
  // In TextLast the 1 is stored as four bytes, then "ab" as UTF-16. In NumberLast the short hex
  // 0x07 adds one byte after "ab", and the type is REG_BINARY.
  const Row rows[] = {
      {u"Number", u"", REG_BINARY, {0x80, 0xBB, 0, 0}},
      {u"Bytes", u"", REG_BINARY, {0x10, 0x20}},
      {u"Text", u"", REG_SZ, {'a', 0, 'b', 0, 'c', 0}},
      {u"TextLast", u"", REG_SZ, {1, 0, 0, 0, 'a', 0, 'b', 0}},
      {u"NumberLast", u"", REG_BINARY, {'a', 0, 'b', 0, 0x07}},
      {u"Commented", u"", REG_BINARY, {7, 0, 0, 0}},
      {u"SubText", u"Sub", REG_SZ, {'h', 0, 'i', 0}},
      {u"IniVersion", u"", REG_BINARY, {5, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    const std::u16string name(row.Name);
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const std::u16string subkey(row.Subkey);
    const auto value = platform::GetRegistryValue(subkey.empty() ? settings_ : settings_ + u"\\" + subkey, name);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, row.Type);
    EXPECT_EQ(value->data, row.Data);
  }
}

TEST_F(IniImport, VersionNotNewerImportsNothing) {
  AddIni(kIni);
  ULONG three = 3;
  ASSERT_EQ(AccessSettingsValue(fdo_, kSettingsWrite, &three, sizeof(three), u"IniVersion"), STATUS_SUCCESS);
  // The return value is ignored; the stored version 3 is not older than the file's 3, so Rate must
  // stay absent.
  ImportIniSettings(fdo_);
  EXPECT_TRUE(Value(u"Rate").empty());
}

TEST_F(IniImport, MissingEntryLeavesTheVersionForTheNextStart) {
  // No [AMBREL] entry matches this device, so section X is never read.
  AddIni("[VERSION]\r\nIniVersion = 0x04\r\n[AMBREL]\r\nUSB\\VID_9999 = X\r\n[X]\r\nRate = 1\r\n");
  EXPECT_NE(ImportIniSettings(fdo_), STATUS_SUCCESS);
  EXPECT_TRUE(Value(u"Rate").empty());
  // The version is not stored when no section is imported, so the next start tries the import
  // again.
  EXPECT_EQ(StoredVersion(), 0u);
}

TEST_F(IniImport, ModuleNameChoosesAPlainFileUnderTheSystemRoot) {
  struct Case {
    std::u16string moduleName;
    bool usesIt;
  } cases[] = {{u"Other.INI", true}, {u"..\\evil.ini", false}, {u"C:\\x.ini", false}, {u"a/b.ini", false}};
  AddIni(kIni);
  // The copy differs only in the 12 characters "Rate = 48000", which become "Rate = 7". Rate's
  // first byte is therefore 7 from Other.INI and 0x80 from the build INI.
  AddIni(std::string(kIni).replace(std::string(kIni).find("Rate = 48000"), 12, "Rate = 7"), u"Other.INI");
  for (const Case& c : cases) {
    platform::SetRegistryString(settings_, u"ModuleName", c.moduleName);
    // Resetting the version to 0 makes each case import again instead of being skipped as not
    // newer.
    platform::SetRegistryDword(settings_, u"IniVersion", 0);
    ImportIniSettings(fdo_);
    EXPECT_EQ(Value(u"Rate")[0], c.usesIt ? 7 : 0x80)
        << std::string(c.moduleName.begin(), c.moduleName.end());
  }
}

TEST_F(IniImport, PathThatDoesNotFitSkipsTheImport) {
  AddIni(kIni);
  // A 40-character name makes the path too long, so the import fails without storing a version.
  const std::u16string longName(40, u'n');
  platform::SetRegistryString(settings_, u"ModuleName", longName);
  EXPECT_EQ(ImportIniSettings(fdo_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(StoredVersion(), 0u);
}

TEST_F(IniImport, LineFeedOnlyFileIsReadInPiecesWithoutOverrun) {
  // No CR appears anywhere, and the 5000 x's make the file longer than one 4097-byte piece.
  std::string text = "[VERSION]\nIniVersion = 5\n";
  text.append(5000, 'x');
  AddIni(text);
  // The first 4097 bytes are one line: the header matches, the version line is inside it.
  ImportIniSettings(fdo_);
  EXPECT_EQ(StoredVersion(), 0u);
}

}  // namespace

namespace {

// Imported names are stored as REG_SZ without a terminator, up to the full 100 bytes.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  // Writes each character as two little-endian bytes and adds no terminating zero.
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

TEST_F(IniImport, UnterminatedModuleNamesAreReadWhole) {
  struct Case {
    const char* what;
    std::u16string moduleName;
    NTSTATUS status;
    uint8_t rate;
  } cases[] = {
      {"short, no terminator", u"Other.INI", STATUS_SUCCESS, 7},
      {"100 bytes, no terminator: the path does not fit", std::u16string(50, u'n'), STATUS_UNSUCCESSFUL, 0},
      {"past 100 bytes: not read, the default name stays", std::u16string(51, u'n'), STATUS_SUCCESS, 0x80},
  };
  AddIni(kIni);
  AddIni(std::string(kIni).replace(std::string(kIni).find("Rate = 48000"), 12, "Rate = 7"), u"Other.INI");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetRegistryValue(settings_, u"ModuleName", REG_SZ, Utf16Bytes(c.moduleName));
    platform::SetRegistryDword(settings_, u"IniVersion", 0);
    // Presetting Rate to 0 tells the cases apart: 0 means nothing was imported, 7 means Other.INI
    // was used, and 0x80 means the build INI was used.
    platform::SetRegistryValue(settings_, u"Rate", REG_BINARY, {0});
    EXPECT_EQ(ImportIniSettings(fdo_), c.status);
    EXPECT_EQ(Value(u"Rate")[0], c.rate);
  }
}

}  // namespace
