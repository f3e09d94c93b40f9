/*
 * Builds fuzzing seeds and a libFuzzer dictionary from the factory tables that UsbHalBuildTables
 * returns. Candidates turns the table rows into identities: an Audio Control key, vendor and
 * product ids, and chip strings. ReachedClasses runs each identity through DecideUsbHal behind an
 * IdentityProbe, which notes every register the decision asks for. It then supplies answers to
 * those registers until no new ones are read, and keeps the first identity that reaches each
 * class. HalSeeds classifies the caller's examples with the same decision, picks a base example
 * for each reached class and rewrites it to carry that identity.
 */
#include "HalSeeds.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "DeviceFuzzInput.h"
#include "chips/hal/ChipHal_tables.h"
#include "descriptors/UsbDescriptorWalker.h"
#include "factory/UsbHalFactory.h"

namespace fuzz {
namespace {

// bmRequestType of a device-to-host vendor request addressed to "other"; IdentityOf only takes
// overrides with this first byte, and RegisterAnswer writes it.
constexpr uint8_t kVendorOtherIn = 0xC3;
constexpr UCHAR kRegisterRead = 0x00;
// idVendor is at bytes 8-9 and idProduct at bytes 10-11, both little-endian, so every reader
// checks for at least kVendorOffset + 4 bytes.
constexpr size_t kVendorOffset = 8;  // of the device descriptor
// Offsets inside a standard interface descriptor: bInterfaceProtocol is byte 7 and iInterface is
// byte 8.
constexpr size_t kInterfaceProtocolOffset = 7;
constexpr size_t kInterfaceStringOffset = 8;
// Default vendor and product of an Identity, and the extra pair Candidates always adds to the ids
// the tables list.
constexpr USHORT kUnlistedId = 0x0001;
constexpr UCHAR kStringDescriptorType = 3;

// What a device tells the factory about itself.
struct Identity {
  // The Audio Control interface bytes the decision is given; KeyOf fills only the field the tables
  // say the factory reads.
  ControlInterfaceKey key = {};
  USHORT vendor = kUnlistedId;
  USHORT product = kUnlistedId;
  // Chip id strings keyed by string descriptor index, as the probe serves them.
  std::map<uint8_t, std::u16string> strings;
  std::map<USHORT, UCHAR> registers;  // vendor request 0 answers, by wValue
};

// The decision's view of an identity; notes which registers the decision reads.
class IdentityProbe final : public UsbHalProbeAccess {
 public:
  // Holds the identity by reference, so the probe must not outlive it; Decide keeps both on its
  // own stack.
  explicit IdentityProbe(const Identity& identity) : identity_(identity) {}

  // Wraps the stored text in a string descriptor (bLength, type 3, then the encoded units) and
  // parses it with ChipIdStringFromDescriptor. The decision therefore sees the same parsing path
  // as a real descriptor. An index with no entry fails.
  NTSTATUS ReadChipIdString(UCHAR index, ChipIdString* id) override {
    const auto it = identity_.strings.find(index);
    if (it == identity_.strings.end()) return STATUS_UNSUCCESSFUL;
    std::vector<UCHAR> descriptor = {0, kStringDescriptorType};
    const std::vector<uint8_t> units = EncodeFuzzString(it->second.substr(0, ChipIdString::kMaxUnits));
    descriptor.insert(descriptor.end(), units.begin(), units.end());
    descriptor[0] = UCHAR(descriptor.size());
    return ChipIdStringFromDescriptor(descriptor.data(), ULONG(descriptor.size()), id);
  }
  NTSTATUS ReadRegister(UCHAR request, USHORT value, UCHAR* buffer, ULONG* length) override {
    if (request != kRegisterRead) return STATUS_UNSUCCESSFUL;
    // Recorded before the look-up, so a register that has no answer yet still shows up in Read();
    // ReachedClasses depends on this to learn which registers to supply.
    read_.insert(value);
    const auto it = identity_.registers.find(value);
    // A missing answer or a zero-length buffer fails the read and reports length 0; otherwise
    // exactly one byte is returned.
    if (it == identity_.registers.end() || *length == 0) {
      *length = 0;
      return STATUS_UNSUCCESSFUL;
    }
    buffer[0] = it->second;
    *length = 1;
    return STATUS_SUCCESS;
  }
  // Writes succeed and change nothing, so a decision that writes before it reads is not blocked.
  NTSTATUS WriteRegister(UCHAR, USHORT, USHORT, UCHAR*, ULONG*) override { return STATUS_SUCCESS; }

  const std::set<USHORT>& Read() const { return read_; }

 private:
  const Identity& identity_;
  std::set<USHORT> read_;
};

// Returns the class DecideUsbHal picks, or nullopt when it fails. In both cases the registers it
// read are merged into *read.
std::optional<UsbHalKind> Decide(const Identity& identity, std::set<USHORT>* read) {
  IdentityProbe probe(identity);
  UsbHalDecision decision = {};
  const NTSTATUS status =
      DecideUsbHal(UsbHalBuildTables(), identity.key, identity.vendor, identity.product, probe, &decision);
  // Merged before the status check: a decision that failed for want of a register answer is
  // exactly the case where the next sweep must answer that register.
  read->insert(probe.Read().begin(), probe.Read().end());
  if (!NT_SUCCESS(status)) return std::nullopt;
  return decision.Hal;
}

// Copies exactly Count units; the code is not treated as NUL-terminated.
std::u16string CodeText(const ChipIdCode& code) { return std::u16string(code.Units, code.Units + code.Count); }

// Visits the rows of the fixed, no-code and Ab093V1 device tables, then the device rows nested
// under each UAC1 and UAC2 chip code row.
template <class Visit>
void ForEachDeviceRow(const UsbHalFactoryTables& tables, Visit visit) {
  const auto rows = [&](const UsbDeviceRow* first, ULONG count) { std::for_each(first, first + count, visit); };
  rows(tables.FixedDevices.Rows, tables.FixedDevices.Count);
  rows(tables.NoCodeDevices.Rows, tables.NoCodeDevices.Count);
  rows(tables.Ab093V1Devices.Rows, tables.Ab093V1Devices.Count);
  for (const UsbHalTableView* codes : {&tables.Uac1ChipCodes, &tables.Uac2ChipCodes}) {
    for (ULONG i = 0; i < codes->Count; ++i) rows(codes->Rows[i].Devices, codes->Rows[i].DeviceCount);
  }
}

// The field the tables do not read stays zero.
ControlInterfaceKey KeyOf(const UsbHalFactoryTables& tables, UCHAR value) {
  ControlInterfaceKey key = {};
  (tables.Field == ControlInterfaceField::Protocol ? key.Protocol : key.InterfaceString) = value;
  return key;
}

// Every identity the tables' rows suggest: each kind of Audio Control interface, with no chip
// string or each chip code at the string the factory reads for it, and an unlisted device or
// any the tables list.
std::vector<Identity> Candidates() {
  // The result holds 2 × (1 + UAC1 codes + UAC2 codes) × distinct id pairs identities. For
  // example, 3 UAC1 codes, 2 UAC2 codes and 10 listed pairs give 2 × 6 × 11 = 132.
  const UsbHalFactoryTables& tables = UsbHalBuildTables();
  std::set<std::pair<USHORT, USHORT>> ids = {{kUnlistedId, kUnlistedId}};
  // Only ProductFirst of each row is used; the set drops rows that share a vendor and first
  // product.
  ForEachDeviceRow(tables, [&](const UsbDeviceRow& row) { ids.insert({row.VendorId, row.ProductFirst}); });
  // The leading empty map is the "no chip string" case.
  std::vector<std::map<uint8_t, std::u16string>> strings = {{}};
  for (ULONG i = 0; i < tables.Uac1ChipCodes.Count; ++i)
    strings.push_back({{tables.Uac1StringPrimary, CodeText(tables.Uac1ChipCodes.Rows[i].Code)}});
  for (ULONG i = 0; i < tables.Uac2ChipCodes.Count; ++i)
    strings.push_back({{tables.Uac2String, CodeText(tables.Uac2ChipCodes.Rows[i].Code)}});
  std::vector<Identity> candidates;
  for (const UCHAR value : {tables.Uac1Value, tables.Uac2Value})
    for (const auto& text : strings)
      for (const auto& [vendor, product] : ids) candidates.push_back({KeyOf(tables, value), vendor, product, text, {}});
  return candidates;
}

// The first identity found for each class the decision gives: each candidate as it is, then
// with every register the decision read answering each value in turn, until answering them
// makes it read no other.
std::map<UsbHalKind, Identity> ReachedClasses() {
  std::map<UsbHalKind, Identity> reached;
  const auto note = [&](const Identity& identity, std::optional<UsbHalKind> hal) {
    // try_emplace leaves an existing entry in place, so each class keeps the first identity that
    // reached it.
    if (hal) reached.try_emplace(*hal, identity);
  };
  // Taken by value, so the answers added to one candidate build up across its sweeps without
  // touching the others.
  for (Identity identity : Candidates()) {
    std::set<USHORT> read;
    note(identity, Decide(identity, &read));
    // Each pass sweeps every known register through 0..255 together, 256 decisions per pass, and
    // repeats only if that sweep revealed new registers. For example, the first decision reads
    // {0x10}; if answering 0x42 there makes the decision also read 0x11, a second pass sets both
    // 0x10 and 0x11 to each value in turn. The loop ends because the set of USHORT values is
    // finite.
    for (size_t answered = 0; read.size() != answered;) {
      answered = read.size();
      // Snapshot, so this pass sets a fixed group of registers while Decide keeps adding to read.
      const std::set<USHORT> registers = read;
      for (int value = 0; value <= 0xFF; ++value) {
        // Every register takes the same value within a step, and keeps the last value, 0xFF, going
        // into the next pass.
        for (const USHORT r : registers) identity.registers[r] = UCHAR(value);
        note(identity, Decide(identity, &read));
      }
    }
  }
  return reached;
}

// Classes that share a family's own parser (or the class parsers of one UAC version).
struct Family {
  // The family's create function, compared together with the UAC version; two classes are in one
  // family only when both match.
  PFN_CREATE_CHIP_HAL create = nullptr;
  ChipUacVersion uac = ChipUacVersion::Uac1;
  bool operator==(const Family&) const = default;
};

// HalUAC20 maps to a null create function with UAC2. A class with no chip row maps to the default
// {nullptr, Uac1}. Otherwise the family's own builder is used if ChipBuildFamilyHal has one, else
// the row's CreateFamilyHal.
Family FamilyOf(UsbHalKind hal) {
  if (hal == UsbHalKind::HalUAC20) return {nullptr, ChipUacVersion::Uac2};
  const ChipHalRow* row = FindChipHalRow(hal);
  if (row == nullptr) return {};
  const PFN_CREATE_CHIP_HAL own = ChipBuildFamilyHal(hal);
  return {own != nullptr ? own : row->CreateFamilyHal, row->Uac};
}

// Reads back what an example device would tell the factory. For example, device descriptor bytes
// 8..11 of 34 12 78 56 give vendor 0x1234 and product 0x5678. Too short a descriptor leaves both
// at kUnlistedId.
Identity IdentityOf(const testbed::DeviceFile& device) {
  Identity identity;
  const auto& configuration = device.configurationDescriptor;
  if (const UCHAR* control =
          UsbFindAudioInterface(configuration.data(), ULONG(configuration.size()), kAudioSubclassControl)) {
    // Both key bytes are taken from the interface, whichever one the tables go by.
    identity.key = {control[kInterfaceStringOffset], control[kInterfaceProtocolOffset]};
  }
  const auto& descriptor = device.deviceDescriptor;
  if (descriptor.size() >= kVendorOffset + 4) {
    identity.vendor = USHORT(descriptor[kVendorOffset] | descriptor[kVendorOffset + 1] << 8);
    identity.product = USHORT(descriptor[kVendorOffset + 2] | descriptor[kVendorOffset + 3] << 8);
  }
  identity.strings = device.strings;
  for (const testbed::ControlOverride& answer : device.controls) {
    const auto& s = answer.setup;
    // Only non-stalled answers that carry data to an 8-byte vendor register read count; bytes 2-3
    // are wValue, little-endian, and only the first data byte is kept.
    if (s.size() == 8 && s[0] == kVendorOtherIn && s[1] == kRegisterRead && !answer.stall && !answer.data.empty())
      identity.registers[USHORT(s[2] | s[3] << 8)] = answer.data[0];
  }
  return identity;
}

// The example a class's seed is made from: one of its own class, else of its family, else of
// the class parser of its UAC version, else the first. kinds: what the factory gives each.
const testbed::DeviceFile& BaseFor(UsbHalKind hal, const std::vector<testbed::DeviceFile>& examples,
                                   const std::vector<std::optional<UsbHalKind>>& kinds) {
  // The plain class is the UAC version's class parser, used by the last preference.
  const Family family = FamilyOf(hal);
  const UsbHalKind plain = family.uac == ChipUacVersion::Uac2 ? UsbHalKind::HalUAC20 : UsbHalKind::HalUAC10;
  // Tried in order over all examples, so an example of the class itself wins over an earlier
  // example that is only of its family. kinds must run parallel to examples.
  const std::function<bool(UsbHalKind)> preferences[] = {
      [&](UsbHalKind k) { return k == hal; },
      [&](UsbHalKind k) { return FamilyOf(k) == family; },
      [&](UsbHalKind k) { return k == plain; },
  };
  for (const auto& preferred : preferences) {
    for (size_t i = 0; i < examples.size(); ++i)
      if (kinds[i] && preferred(*kinds[i])) return examples[i];
  }
  // Requires a non-empty examples list; HalSeeds returns early on empty input.
  return examples.front();
}

// An 8-byte setup packet: request type, request 0, wValue low then high, wIndex 0, wLength 1. It
// is marked not stalled and answers one byte. For example, value 0x0123 gives setup bytes C3 00 23
// 01 00 00 01 00.
testbed::ControlOverride RegisterAnswer(USHORT value, UCHAR answer) {
  return {{kVendorOtherIn, kRegisterRead, uint8_t(value & 0xFF), uint8_t(value >> 8), 0, 0, 1, 0}, false, {answer}};
}

// The example, saying it is the identity: its ids, its chip strings, its register answers
// first, the byte of its Audio Control interface the factory goes by.
testbed::DeviceFile Wearing(testbed::DeviceFile device, const Identity& identity) {
  // The device is a copy, so the caller's example is unchanged.
  const UsbHalFactoryTables& tables = UsbHalBuildTables();
  if (device.deviceDescriptor.size() >= kVendorOffset + 4) {
    device.deviceDescriptor[kVendorOffset] = uint8_t(identity.vendor & 0xFF);
    device.deviceDescriptor[kVendorOffset + 1] = uint8_t(identity.vendor >> 8);
    device.deviceDescriptor[kVendorOffset + 2] = uint8_t(identity.product & 0xFF);
    device.deviceDescriptor[kVendorOffset + 3] = uint8_t(identity.product >> 8);
  }
  auto& configuration = device.configurationDescriptor;
  if (const UCHAR* control =
          UsbFindAudioInterface(configuration.data(), ULONG(configuration.size()), kAudioSubclassControl)) {
    // The interface's offset in the descriptor, so the byte can be written through the non-const
    // vector.
    const size_t at = size_t(control - configuration.data());
    if (tables.Field == ControlInterfaceField::Protocol)
      configuration[at + kInterfaceProtocolOffset] = identity.key.Protocol;
    else
      configuration[at + kInterfaceStringOffset] = identity.key.InterfaceString;
  }
  // All three chip string indexes are cleared first, so a chip string the base example carried
  // cannot remain next to the identity's own.
  for (const UCHAR index : {tables.Uac1StringPrimary, tables.Uac1StringSecondary, tables.Uac2String})
    device.strings.erase(index);
  for (const auto& [index, text] : identity.strings) device.strings[index] = text;
  std::vector<testbed::ControlOverride> controls;
  // The identity's answers come first; an example override with an identical setup packet is then
  // dropped, so each register read has one answer, the identity's.
  for (const auto& [value, answer] : identity.registers) controls.push_back(RegisterAnswer(value, answer));
  for (const testbed::ControlOverride& control : device.controls) {
    const bool replaced = std::any_of(controls.begin(), controls.end(),
                                      [&](const testbed::ControlOverride& c) { return c.setup == control.setup; });
    if (!replaced) controls.push_back(control);
  }
  device.controls = std::move(controls);
  return device;
}

// Keeps printable ASCII except the quote and the backslash and writes every other byte as \xHH.
// For example, {0x41, 0x00, 0x22} becomes "A\x00\x22". Five chars fit the four of \xHH plus the
// terminator.
std::string DictionaryEntry(const std::vector<uint8_t>& bytes) {
  std::string entry = "\"";
  for (const uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      entry.push_back(char(b));
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", b);
      entry += escaped;
    }
  }
  return entry + "\"";
}

}  // namespace

// Collects every class a row names, including the second-variant class of each chip code row; the
// set sorts them and drops repeats.
std::vector<UsbHalKind> NamedHalClasses() {
  const UsbHalFactoryTables& tables = UsbHalBuildTables();
  std::set<UsbHalKind> named;
  ForEachDeviceRow(tables, [&](const UsbDeviceRow& row) { named.insert(row.Hal); });
  for (const UsbHalTableView* codes : {&tables.Uac1ChipCodes, &tables.Uac2ChipCodes}) {
    for (ULONG i = 0; i < codes->Count; ++i) {
      named.insert(codes->Rows[i].Hal);
      named.insert(codes->Rows[i].SecondVariantHal);
    }
  }
  return {named.begin(), named.end()};
}

// Empty input gives no seeds. Otherwise there is one seed per class ReachedClasses found, each
// built from the example BaseFor picks.
std::vector<HalSeed> HalSeeds(const std::vector<testbed::DeviceFile>& examples) {
  std::vector<HalSeed> seeds;
  if (examples.empty()) return seeds;
  std::vector<std::optional<UsbHalKind>> kinds;
  for (const testbed::DeviceFile& example : examples) {
    // The registers this read notes are not used here; Decide simply requires a set.
    std::set<USHORT> read;
    kinds.push_back(Decide(IdentityOf(example), &read));
  }
  for (const auto& [hal, identity] : ReachedClasses()) {
    testbed::DeviceFile device = Wearing(BaseFor(hal, examples, kinds), identity);
    device.name = std::string("seed for ") + UsbHalKindName(hal);
    seeds.push_back({hal, UsbHalKindName(hal), std::move(device)});
  }
  return seeds;
}

// The set removes repeats and sorts the entries. Each chip code becomes its encoded string, and
// each device row gives vendor then product as four little-endian bytes for both ends of its
// product range. For example, vendor 0x1234 with product 0x0056 gives "4\x12V\x00".
std::string HalDictionary() {
  const UsbHalFactoryTables& tables = UsbHalBuildTables();
  std::set<std::string> entries;
  for (const UsbHalTableView* codes : {&tables.Uac1ChipCodes, &tables.Uac2ChipCodes}) {
    for (ULONG i = 0; i < codes->Count; ++i)
      entries.insert(DictionaryEntry(EncodeFuzzString(CodeText(codes->Rows[i].Code))));
  }
  ForEachDeviceRow(tables, [&](const UsbDeviceRow& row) {
    for (const USHORT product : {row.ProductFirst, row.ProductLast}) {
      entries.insert(DictionaryEntry(
          {uint8_t(row.VendorId & 0xFF), uint8_t(row.VendorId >> 8), uint8_t(product & 0xFF), uint8_t(product >> 8)}));
    }
  });
  std::string dictionary;
  for (const std::string& entry : entries) dictionary += entry + "\n";
  return dictionary;
}

}  // namespace fuzz
