// docs/device-starts.md's table of how each example device starts holds for this build: every device file
// under testbed/devices has a row, every row names a file, and each file starts on the HAL class
// its row gives for this build, or fails its start with the status the row gives. The table's
// format is described in that page next to it (an HTML comment) and here:
//   - it lies between the lines "<!-- example-starts:begin" ... "-->" and "<!-- example-starts:end -->";
//   - its header row names the builds, one column each ("| device file | Drovask_Q31_PRO |
//     Korvel_Tamsin | notes |"), in any order; other columns are notes, holding no '|';
//   - each row names one file, by its path below testbed/devices, in backticks
//     ("`hostile/name-cut-splits-surrogate.json`"); a build's cell gives the HAL class (`none`
//     when the factory chooses none), followed by the start status when the start fails
//     ("`CHalUAC20` 0xC0000182"); without a status the start succeeds.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ExampleDeviceFiles.h"
#include "adapter/Adapter.h"
#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "factory/UsbHalFactory.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"
#include "usb/USBDev.h"

namespace {

constexpr const char* kBegin = "<!-- example-starts:begin";
constexpr const char* kEnd = "<!-- example-starts:end -->";
constexpr const char* kSucceeded = "0x00000000";

struct Outcome {
  std::string hal;  // "none": the factory chose no class
  std::string status;
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& outcome) {
  return outcome.status == kSucceeded ? outcome.hal : outcome.hal + " " + outcome.status;
}

struct StartTable {
  std::map<std::string, Outcome> rows;  // by file, this build's column
  std::vector<std::string> problems;    // lines that do not follow the format, and why
};

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream stream(line.substr(1));
  for (std::string cell; std::getline(stream, cell, '|');) {
    cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
    const size_t first = cell.find_first_not_of(' ');
    const size_t last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? std::string() : cell.substr(first, last - first + 1));
  }
  return cells;
}

std::optional<Outcome> ParseOutcome(const std::string& cell) {
  static const std::regex kOutcome(R"(^(CHal[A-Za-z0-9]+|none)(?:,?\s+(0x[0-9A-F]{8}))?$)");
  std::smatch match;
  if (!std::regex_match(cell, match, kOutcome)) return std::nullopt;
  return Outcome{match[1], match[2].matched ? match[2].str() : kSucceeded};
}

std::filesystem::path Readme() {
  return std::filesystem::path(KORVEL_TESTBED_DEVICES).parent_path().parent_path() / "docs" / "device-starts.md";
}

StartTable ReadStartTable(const std::string& build) {
  StartTable table;
  std::ifstream in(Readme());
  if (!in) {
    table.problems.push_back("cannot read " + Readme().string());
    return table;
  }
  std::string line;
  while (std::getline(in, line) && line.rfind(kBegin, 0) != 0) {}
  std::optional<size_t> column;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line.rfind(kEnd, 0) == 0) {
      ended = true;
      break;
    }
    if (line.empty() || line[0] != '|') continue;
    const std::vector<std::string> cells = Cells(line);
    if (!column) {
      const auto at = std::find(cells.begin(), cells.end(), build);
      if (at == cells.end()) {
        table.problems.push_back("the header row names no column " + build + ": " + line);
        return table;
      }
      column = static_cast<size_t>(at - cells.begin());
      continue;
    }
    if (!cells.empty() && cells[0].find_first_not_of("-: ") == std::string::npos) continue;  // the separator row
    const std::optional<Outcome> outcome = cells.size() > *column ? ParseOutcome(cells[*column]) : std::nullopt;
    if (cells.empty() || cells[0].size() < 6 || cells[0].substr(cells[0].size() - 5) != ".json" || !outcome) {
      table.problems.push_back("not \"| `FILE.json` | `CHalName` [0xSTATUS] | ...\": " + line);
      continue;
    }
    if (!table.rows.emplace(cells[0], *outcome).second) table.problems.push_back("a second row for " + cells[0]);
  }
  if (!column) table.problems.push_back("no start table between \"" + std::string(kBegin) + "\" and its end");
  if (!ended) table.problems.push_back("the start table does not end with \"" + std::string(kEnd) + "\"");
  return table;
}

const StartTable& ThisBuildsTable() {
  static const StartTable table = ReadStartTable(testbed::BuildName());
  return table;
}

TEST(ReadmeStartTable, FollowsItsFormatAndHasARowForEveryDeviceFileAndAFileForEveryRow) {
  const StartTable& table = ThisBuildsTable();
  for (const std::string& problem : table.problems) ADD_FAILURE() << "docs/device-starts.md: " << problem;
  const std::vector<std::string> files = EveryDeviceFile();
  for (const std::string& file : files) EXPECT_TRUE(table.rows.contains(file)) << "docs/device-starts.md has no row for " << file;
  for (const auto& [file, outcome] : table.rows)
    EXPECT_TRUE(std::binary_search(files.begin(), files.end(), file))
        << "docs/device-starts.md has a row for " << file << ", which is no device file";
}

// A start that fails in the HAL factory keeps no adapter object to ask afterwards, so the class
// is taken from the adapter object right after its factory.
const char* g_chosenClass = nullptr;

NTSTATUS CreateHalNotingItsClass(PUNKNOWN* hal, PUNKNOWN adapter, USHORT vendorId, USHORT productId) {
  const NTSTATUS status = UsbHalFactoryCreate(hal, adapter, vendorId, productId);
  g_chosenClass = AdapterHalClassName(adapter);
  return status;
}

// Plugs the device in, starts the driver on it as Plug and Play does, and removes it again.
Outcome Start(const testbed::DeviceFile& file) {
  testbed::UsbDeviceModel model(file);
  PDEVICE_OBJECT pdo = platform::usb::PlugIn(model);
  g_chosenClass = nullptr;
  CUSBDev::SetHalCreator(CreateHalNotingItsClass, nullptr);
  NTSTATUS status;
  const char* hal = nullptr;
  {
    testbed::PnpManager pnp(testbed::BuildDriverEntry());
    status = pnp.LoadDriver();
    if (NT_SUCCESS(status)) status = pnp.AddDevice(pdo);
    if (NT_SUCCESS(status)) status = pnp.StartDevice();
    CUSBDev::SetHalCreator(nullptr, nullptr);
    platform::WaitUntilIdle();
    if (pnp.FunctionalDevice() != nullptr) {
      hal = g_chosenClass;
      EXPECT_EQ(pnp.RemoveDevice(), STATUS_SUCCESS);
    }
    pnp.UnloadDriver();
  }
  platform::usb::Remove(pdo);
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return {hal != nullptr ? hal : "none", text};
}

class ReadmeStartRow : public testing::TestWithParam<std::string> {};

TEST_P(ReadmeStartRow, StartsAsItsRowSays) {
  const auto row = ThisBuildsTable().rows.find(GetParam());
  ASSERT_NE(row, ThisBuildsTable().rows.end()) << "docs/device-starts.md has no row for it";
  const testbed::DeviceFileResult file =
      testbed::LoadDeviceFile(ExampleDevicePath(GetParam()));
  ASSERT_TRUE(file.file) << file.error;
  const Outcome started = Start(*file.file);
  EXPECT_EQ(started, row->second) << "docs/device-starts.md says " << Describe(row->second) << " in " << testbed::BuildName()
                                  << "; it starts as " << Describe(started);
}

INSTANTIATE_TEST_SUITE_P(ReadmeStartTable, ReadmeStartRow, testing::ValuesIn(EveryDeviceFile()), DeviceFileTestName);

}  // namespace
