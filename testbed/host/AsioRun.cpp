#include "AsioRun.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include <testing/platform.h>

#include "PnpStopRun.h"
#include "asio/AsioClient.h"

namespace testbed {
namespace {

using namespace testbed::asio;

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

double Round3(double value) { return std::round(value * 1000) / 1000; }

LONGLONG Ticks(double seconds) { return std::llround(seconds * 1e7); }

void WaitTicks(LONGLONG ticks) {
  if (platform::GetClockMode() == platform::ClockMode::Virtual) {
    platform::AdvanceClock(ticks);
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(ticks / 10));
  }
}

// What the sleep did: each step's status, and the held Stop's answer.
struct SleepOutcome {
  NTSTATUS d3 = STATUS_PENDING;
  NTSTATUS d0 = STATUS_PENDING;
  std::optional<std::string> stopStatus;
};

// D3, the second client's Stop held there, D0 and the held Stop's answer, on the session's own
// thread once no DPC runs: what the driver does then happens in one order on every run. Returns
// the clock time the sleep took (the device's transfers in flight end on their frames), which
// the session leaves out of its own.
LONGLONG Sleep(const AsioSleep& sleep, AsioClient* second, SleepOutcome* outcome) {
  platform::WaitUntilIdle();
  const LONGLONG began = platform::Now();
  outcome->d3 = sleep.setPower(PowerDeviceD3);
  if (NT_SUCCESS(outcome->d3)) {
    std::unique_ptr<platform::Request> stop;
    if (second != nullptr) stop = second->Send(kStop, {}, 0);
    outcome->d0 = sleep.setPower(PowerDeviceD0);
    if (stop != nullptr) outcome->stopStatus = stop->Wait() ? Hex(stop->Status()) : "not completed";
  }
  return platform::Now() - began;
}

// The owner's buffers on every channel, and its start.
NTSTATUS CreateAndStart(AsioClient& client, ULONG frames, const std::vector<AsioBufferEntry>& entries,
                        const std::function<bool(const char*, NTSTATUS)>& check) {
  if (!check("CreateBuffers", client.CreateBuffers(frames, entries))) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = client.Start();
  check("Start", status);
  return status;
}

// After a PnP stop and start the owner lets its handle go and opens the restarted device's
// interface anew, with the same buffers.
NTSTATUS Reopen(std::unique_ptr<AsioClient>& client, ULONG frames, const std::vector<AsioBufferEntry>& entries,
                const std::function<bool(const char*, NTSTATUS)>& check) {
  client->Close();  // the handle of the device that stopped: whatever it answers, it goes
  client = std::make_unique<AsioClient>(false);
  const NTSTATUS opened = client->Open();
  if (!check("reopen Open", opened)) return opened;
  return CreateAndStart(*client, frames, entries, check);
}

nlohmann::ordered_json RingsSection(const AsioClient& client) {
  nlohmann::ordered_json rings = nlohmann::ordered_json::array();
  for (size_t i = 0; i < client.RingAddresses().size(); ++i) {
    const AsioRingHeader* header = client.Header(i);
    if (header == nullptr) continue;
    const double bytesPerMs = header->Channels != 0 ? header->Size / 40.0 : 0;
    rings.push_back({{"direction", header->IsInput ? "capture" : "render"},
                     {"channels", header->Channels},
                     {"size", header->Size},
                     {"switches", header->Switches},
                     {"in_flight_ms", bytesPerMs > 0 ? Round3(header->InFlight / bytesPerMs) : 0}});
  }
  return rings;
}

}  // namespace

nlohmann::ordered_json RunAsioSession(double seconds, const AsioSleep& sleep, PnpStopRun* pnpStop) {
  nlohmann::ordered_json section;
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  auto client = std::make_unique<AsioClient>(false);
  const NTSTATUS opened = client->Open();
  if (!NT_SUCCESS(opened)) {
    section["error"] = "no enabled ASIO interface (" + Hex(opened) + ")";
    return section;
  }
  auto check = [&](const char* step, NTSTATUS status) {
    if (!NT_SUCCESS(status)) errors.push_back(std::string(step) + ": " + Hex(status));
    return NT_SUCCESS(status);
  };
  const Answer channels = client->Control(kGetChannels, {}, 16);
  const Answer rate = client->Control(kGetSampleRate, {}, 4);
  const Answer table = client->Control(kGetLatencyTable, {}, 40);
  const Answer frames = client->Control(kGetBufferFrames, {}, 8);
  if (check("GetChannels", channels.status) && check("GetSampleRate", rate.status) &&
      check("GetLatencyTable", table.status) && check("GetBufferFrames", frames.status)) {
    const ULONG index = table.Dword(0);
    const double hz = rate.Dword(0);
    section["sample_rate"] = rate.Dword(0);
    section["output_channels"] = channels.Dword(1);
    section["input_channels"] = channels.Dword(2);
    section["latency_index"] = index;
    section["latency_table_ms"] = index < 8 ? table.Dword(2 + index) : 0;
    section["buffer_frames"] = frames.Dword(0);
    section["buffer_ms"] = Round3(frames.Dword(0) * 1000.0 / hz);
    std::vector<AsioBufferEntry> entries;
    for (ULONG c = 0; c < channels.Dword(1); ++c) entries.push_back({0, c});
    for (ULONG c = 0; c < channels.Dword(2); ++c) entries.push_back({1, c});
    std::unique_ptr<AsioClient> second;
    if (sleep.at && sleep.secondClientStop) {
      second = std::make_unique<AsioClient>(false);
      if (!check("second client Open", second->Open())) second.reset();
    }
    if (NT_SUCCESS(CreateAndStart(*client, frames.Dword(0), entries, check))) {
      // The stand-in's clock, real or virtual: on the virtual one the session's figures do not
      // depend on how busy the machine is. With a PnP stop planned the wait is short, so the
      // stop and the start come on time while no switch comes.
      const LONGLONG begin = platform::Now();
      LONGLONG end = begin + Ticks(seconds);
      LONGLONG slept = 0;
      const LONGLONG waitTicks = pnpStop != nullptr ? 10000LL : 100 * 10000LL;
      uint64_t switches = 0;
      std::optional<uint64_t> beforeSleep;
      SleepOutcome sleepOutcome;
      const auto settling = [&] {
        return pnpStop != nullptr && pnpStop->Settling(static_cast<double>(platform::Now() - begin) / 1e7);
      };
      // A sleep asked for after the session's last switch still comes, at the first switch
      // past its second: the session does not end before it.
      const auto sleepDue = [&] { return sleep.at && !beforeSleep; };
      while (platform::Now() < end || settling() || sleepDue()) {
        if (sleep.at && !beforeSleep && platform::Now() >= begin + Ticks(*sleep.at)) {
          beforeSleep = switches;
          slept = Sleep(sleep, second.get(), &sleepOutcome);
          end += slept;
          continue;  // the session may be over by now
        }
        if (pnpStop != nullptr) {
          pnpStop->Follow(static_cast<double>(platform::Now() - begin) / 1e7, switches, "asio",
                          [&] { return Reopen(client, frames.Dword(0), entries, check); });
        }
        PKEVENT event = client->SwitchEvent();
        if (event == nullptr) {  // a reopening that did not start
          WaitTicks(waitTicks);
          continue;
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = -waitTicks;
        if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) ++switches;
      }
      const double ran = static_cast<double>(platform::Now() - begin - slept) / 1e7;
      section["seconds"] = Round3(ran);
      section["buffer_switches"] = switches;
      if (sleep.at) {
        check("D3", sleepOutcome.d3);
        if (NT_SUCCESS(sleepOutcome.d3)) check("D0", sleepOutcome.d0);
        if (sleepOutcome.stopStatus) section["sleep_stop_status"] = *sleepOutcome.stopStatus;
        section["switches_before_sleep"] = beforeSleep.value_or(switches);
        section["switches_after_sleep"] = switches - beforeSleep.value_or(switches);
      }
      // The switch that woke the session may still be counted on the other ring by the DPC.
      platform::WaitUntilIdle();
      section["rings"] = RingsSection(*client);
      if (client->SwitchEvent() != nullptr) check("Stop", client->Stop());
    }
    if (second != nullptr) check("second client Close", second->Close());
  }
  if (client->IsOpen()) check("Close", client->Close());
  section["errors"] = errors;
  return section;
}

}  // namespace testbed
