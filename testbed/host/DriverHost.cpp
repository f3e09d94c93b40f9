#include "DriverHost.h"

#include <devpkey.h>
#include <testing/platform.h>
#include <testing/portcls.h>
#include <testing/usb_bus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <thread>
#include <iostream>

#include "adapter/Adapter.h"
#include "AsioRun.h"
#include "BuildEntry.h"
#include "HalReport.h"
#include "NodeSettings.h"
#include "PnpStopRun.h"
#include "PortClsReport.h"
#include "RunFailures.h"
#include "StartedFilters.h"
#include "StreamRun.h"
#include "StreamPaths.h"
#include "usb/USBDev.h"
#include "factory/UsbHalFactory.h"
#include "WaveTransfers.h"
#include "devices/FileBytes.h"
#include "devices/UsbDeviceModel.h"
#include "pnp/PnpManager.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

// The driver refuses a streaming interface none of whose settings it can stream.
constexpr const char* kNoStreamableFormat = "the device offers no format it can stream";

ordered_json StringOrNull(const DeviceFile& device, size_t descriptorOffset) {
  if (device.deviceDescriptor.size() <= descriptorOffset) return nullptr;
  const auto it = device.strings.find(device.deviceDescriptor[descriptorOffset]);
  if (it == device.strings.end()) return nullptr;
  return Utf16ToUtf8(it->second);
}

ordered_json DeviceSection(const UsbDeviceModel& model, const DeviceFile& device) {
  constexpr size_t kManufacturerIndexOffset = 14;
  constexpr size_t kProductIndexOffset = 15;
  return {{"vid", HexText("0x%04X", model.VendorId())},
          {"pid", HexText("0x%04X", model.ProductId())},
          {"manufacturer", StringOrNull(device, kManufacturerIndexOffset)},
          {"product", StringOrNull(device, kProductIndexOffset)}};
}

ordered_json DeviceProperty(PDEVICE_OBJECT pdo, const DEVPROPKEY& key) {
  WCHAR text[256] = {};
  ULONG required = 0;
  DEVPROPTYPE type = 0;
  if (!NT_SUCCESS(IoGetDevicePropertyData(pdo, &key, LOCALE_NEUTRAL, 0, sizeof(text) - sizeof(WCHAR), text, &required,
                                          &type))) {
    return nullptr;
  }
  return Utf16ToUtf8(std::u16string(text));
}

AudioHalInterface* StartedHal(PDEVICE_OBJECT fdo) { return fdo != nullptr ? GetAdapterExtension(fdo)->Hal : nullptr; }

// A start that fails in the HAL factory keeps no adapter object to ask afterwards, yet the class
// the factory chose still says why; so the run asks the adapter object right after its factory.
const char* g_chosenHalClass = nullptr;

NTSTATUS CreateHalNotingItsClass(PUNKNOWN* hal, PUNKNOWN adapter, USHORT vendorId, USHORT productId) {
  const NTSTATUS status = UsbHalFactoryCreate(hal, adapter, vendorId, productId);
  g_chosenHalClass = AdapterHalClassName(adapter);
  return status;
}

ordered_json HalName(PDEVICE_OBJECT fdo) {
  if (fdo == nullptr || g_chosenHalClass == nullptr) return nullptr;
  return g_chosenHalClass;
}

ordered_json PoolSection() {
  ordered_json pool = ordered_json::array();
  for (const auto& usage : platform::OutstandingPool()) {
    pool.push_back({{"tag", platform::TagText(usage.tag)}, {"count", usage.count}, {"bytes", usage.bytes}});
  }
  return pool;
}

// Long enough for the status threads to answer an interrupt: read the device, update their
// units, tell the port.
constexpr LONGLONG kEventSettleMs = 100;

void WaitMs(LONGLONG ms) {
  if (platform::GetClockMode() == platform::ClockMode::Virtual) {
    for (LONGLONG i = 0; i < ms; ++i) platform::AdvanceMs(1);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// The device file's events at their times after the device started, then time for the driver
// to answer them: whether each one's change took effect and whether its status message was
// raised (a device without an interrupt endpoint has nowhere to raise it, so the driver hears of
// the change only when it next reads), the requests the device got from the first on, and the
// jacks and subdevices the filters show after them.
ordered_json RunDeviceEvents(PDEVICE_OBJECT fdo, const StartedFilters& filters, UsbDeviceModel& model,
                             bool virtualClock) {
  platform::SetClockMode(virtualClock ? platform::ClockMode::Virtual : platform::ClockMode::RealTime);
  const size_t requestsBefore = model.Log().size();
  LONGLONG elapsedMs = 0;
  ordered_json applied = ordered_json::array();
  for (const DeviceEvent& event : model.File().events) {
    WaitMs(event.atMs - elapsedMs);
    elapsedMs = event.atMs;
    const UsbDeviceModel::EventOutcome outcome = model.Apply(event);
    ordered_json entry = {{"at_ms", event.atMs}};
    if (outcome.changed) entry["changed"] = *outcome.changed;
    if (!outcome.unapplied.empty()) entry["unapplied"] = outcome.unapplied;
    if (outcome.raised) entry["status_raised"] = *outcome.raised;
    applied.push_back(std::move(entry));
  }
  WaitMs(kEventSettleMs);
  platform::SetClockMode(platform::ClockMode::Virtual);
  ordered_json subdevices = ordered_json::array();
  for (const platform::SubdeviceRecord& record : platform::Subdevices(fdo))
    subdevices.push_back(Utf16ToUtf8(record.name));
  return {{"applied", applied},
          {"requests", model.Log().size() - requestsBefore},
          {"jacks", filters.JackSection(fdo)},
          {"subdevices", subdevices}};
}

// A started HAL's status thread refreshes every unit once, and a terminal that then reads
// unplugged takes its wave subdevice away: the report shows the device once that is done, not
// whichever part of it the machine let the thread do before the report was taken.
void SettleAfterStart() {
  if (!platform::WaitUntilIdle()) std::cerr << "driver-host: the driver's threads did not settle after the start\n";
}

// --stream drives the HAL's engines directly, past the filters a client opens: each engine's
// section says which WaveRT filter a client reaches it through, if any.
void NoteWaveFilters(const StartedFilters& filters, ordered_json& engines) {
  for (ordered_json& engine : engines) {
    if (!engine.contains("stream")) continue;
    const std::string wave = filters.WaveOf(engine["name"].get<std::string>(), engine["direction"] == "capture");
    engine["stream"]["wave_filter"] = wave.empty() ? ordered_json(nullptr) : ordered_json(wave);
  }
}

// --pnp-stop's one session, with the device stopped and started again in it.
void RunAcrossPnpStop(const HostOptions& options, PnpManager& pnp, UsbDeviceModel& model, ordered_json& report) {
  std::vector<uint8_t> endpoints = DataEndpoints(model.Controls().Function(), false);
  const std::vector<uint8_t> capture = DataEndpoints(model.Controls().Function(), true);
  endpoints.insert(endpoints.end(), capture.begin(), capture.end());
  PnpStopRun run(*options.pnpStopAt, pnp, model, endpoints);
  if (!options.play.empty()) PlayAcrossPnpStop(run, options.play, options.deviceRecording, report);
  if (options.streamSeconds) {
    ordered_json& engines = report["stream_engines"];
    report["stream"] = StreamAcrossPnpStop(run, *options.streamSeconds, engines);
    // The device as it started again numbers its engines anew: the client streamed those last,
    // through the filters a client finds then.
    SettleAfterStart();
    const ordered_json restarted = StreamEnginesSection(StartedHal(pnp.FunctionalDevice()));
    for (size_t i = 0; i < engines.size() && i < restarted.size(); ++i) engines[i]["name"] = restarted[i]["name"];
    NoteWaveFilters(StartedFilters(pnp.FunctionalDevice()), engines);
  }
  if (options.asioSeconds) report["asio"] = RunAsioSession(*options.asioSeconds, {}, &run);
  report["pnp_stop"] = run.Section();
}

// What a KS client and a streaming client do while the device is started.
void UseStartedDevice(const HostOptions& options, PnpManager& pnp, UsbDeviceModel& model, ordered_json& report) {
  PDEVICE_OBJECT fdo = pnp.FunctionalDevice();
  const StartedFilters filters(fdo);
  report["filters"] = filters.Section();
  report["jacks"] = filters.JackSection(fdo);
  if (!options.settings.empty()) report["settings"] = ApplyNodeSettings(fdo, filters, options.settings);
  if (!model.File().events.empty()) report["events"] = RunDeviceEvents(fdo, filters, model, options.virtualClock);
  if (options.play.empty() && options.record.empty() && !options.streamSeconds && !options.asioSeconds) return;
  // A setting or an event may have taken a wave filter away and registered it again (a new
  // terminal type renames its engine): a client opens the filter whose interface arrived, once
  // the driver has settled, not the one it saw at the start.
  SettleAfterStart();
  const StartedFilters current(fdo);
  // The engines as they stream: a set or an event may have renamed one since the start.
  if (options.streamSeconds) report["stream_engines"] = StreamEnginesSection(StartedHal(fdo));
  platform::SetClockMode(options.virtualClock ? platform::ClockMode::Virtual : platform::ClockMode::RealTime);
  if (options.pnpStopAt) {
    RunAcrossPnpStop(options, pnp, model, report);
    platform::SetClockMode(platform::ClockMode::Virtual);
    return;
  }
  if (!options.play.empty()) {
    PlayFile(current.FirstWave(false), model, options.play, options.deviceRecording, report);
  }
  if (!options.record.empty()) {
    report["record"] = RecordFile(current.FirstWave(true), model, options.record, options.recordSeconds.value_or(1));
  }
  if (options.streamSeconds && StartedHal(fdo) != nullptr) {
    const double window = RunStreams(StartedHal(fdo), model, *options.streamSeconds, report["stream_engines"]);
    report["stream_seconds"] = std::round(window * 1000) / 1000;
    NoteWaveFilters(current, report["stream_engines"]);
  }
  if (options.asioSeconds) {
    const AsioSleep sleep{options.sleepAt, options.sleepStop,
                          [&](DEVICE_POWER_STATE state) { return pnp.SetDevicePower(state); }};
    report["asio"] = RunAsioSession(*options.asioSeconds, sleep);
  }
  platform::SetClockMode(platform::ClockMode::Virtual);
}

}  // namespace

ordered_json RunDriverHost(const HostOptions& options, const DeviceFile& device) {
  platform::SetTraceEcho(options.trace);
  ordered_json report;
  report["build"] = BuildName();
  UsbDeviceModel model(device);
  // What the device's endpoints carry is measured as it passes: a long run keeps nothing of it.
  model.Endpoints().KeepPackets(false);
  if (!options.deviceSource.empty()) {
    report["device_source"] =
        SendFromDevice(model, DataEndpoints(model.Controls().Function(), true), options.deviceSource);
  }
  PDEVICE_OBJECT pdo = platform::usb::PlugIn(model);
  PnpManager pnp(BuildDriverEntry());
  report["device"] = DeviceSection(model, device);

  g_chosenHalClass = nullptr;
  CUSBDev::SetHalCreator(CreateHalNotingItsClass, nullptr);
  NTSTATUS status = pnp.LoadDriver();
  if (NT_SUCCESS(status)) status = pnp.AddDevice(pdo);
  if (NT_SUCCESS(status)) status = pnp.StartDevice();
  CUSBDev::SetHalCreator(UsbHalFactoryCreate, nullptr);
  SettleAfterStart();
  report["start_status"] = HexText("0x%08X", static_cast<unsigned>(status));
  if (status == STATUS_DEVICE_CONFIGURATION_ERROR) report["start_error"] = kNoStreamableFormat;
  report["hal"] = HalName(pnp.FunctionalDevice());
  const PortClsReport portcls = CapturePortClsReport(pnp.FunctionalDevice(), pdo);
  report["subdevices"] = portcls.subdevices;
  report["physical_connections"] = portcls.physicalConnections;
  report["device_interfaces"] = portcls.deviceInterfaces;
  report["device_properties"] = {{"friendly_name", DeviceProperty(pdo, DEVPKEY_Device_FriendlyName)},
                                 {"manufacturer", DeviceProperty(pdo, DEVPKEY_Device_Manufacturer)}};
  report["stream_engines"] = StreamEnginesSection(StartedHal(pnp.FunctionalDevice()));
  report["units"] = UnitsSection(StartedHal(pnp.FunctionalDevice()));
  UseStartedDevice(options, pnp, model, report);

  NTSTATUS removeStatus = STATUS_SUCCESS;
  if (pnp.FunctionalDevice() != nullptr) {
    if (options.surpriseRemoval) {
      model.Unplug();
      pnp.SurpriseRemoveDevice();
    }
    removeStatus = pnp.RemoveDevice();
  }
  report["remove_status"] = HexText("0x%08X", static_cast<unsigned>(removeStatus));
  pnp.UnloadDriver();
  platform::usb::Remove(pdo);
  report["pool_outstanding"] = PoolSection();
  const std::vector<std::string> failed = FailedSteps(report);
  report["failed"] = failed;
  return report;
}

int DriverHostMain(const std::vector<std::string>& arguments) {
  const HostOptionsResult parsed = ParseHostOptions(arguments, {BuildName()});
  if (!parsed.options) {
    std::cerr << "driver-host: " << parsed.error << "\n" << HostUsage() << "\n";
    return 2;
  }
  if (parsed.options->help) {
    std::cout << HostUsage() << "\n";
    return 0;
  }
  const DeviceFileResult device = LoadDeviceFile(parsed.options->device);
  if (!device.file) {
    std::cerr << "driver-host: " << device.error << "\n";
    return 2;
  }
  // What an earlier run left under the names this one writes goes first: a run cut short
  // leaves no report or recording that passes for its own.
  for (const std::string* path : {&parsed.options->report, &parsed.options->record, &parsed.options->deviceRecording})
    if (!path->empty()) RemoveRegularFile(*path);
  const ordered_json report = RunDriverHost(*parsed.options, *device.file);
  const int status = report["failed"].empty() ? 0 : 1;
  const std::string text = report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  if (parsed.options->report.empty()) {
    std::cout << text << std::flush;
    if (std::cout) return status;
    std::cerr << "driver-host: cannot write the report to stdout\n";
    return 2;
  }
  const std::string error =
      WriteFileBytes(parsed.options->report, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (error.empty()) return status;
  std::cerr << "driver-host: " << parsed.options->report << ": " << error << "\n";
  return 2;
}

}  // namespace testbed
