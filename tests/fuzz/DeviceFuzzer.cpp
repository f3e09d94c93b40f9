// libFuzzer target, one per driver build: the input is a device (DeviceFuzzInput.h) that is
// plugged in, started through Plug and Play, streamed (when it asks) for a few milliseconds of
// virtual time in each direction, removed and unplugged. Any sanitizer report, kernel-rule
// violation, leak, or pool, reference or registration left over ends the run. With
// KORVEL_FUZZ_HAL_CLASSES set it prints "hal class: NAME" for each input the factory gives a
// HAL class, which shows the classes a corpus reaches (`-runs=0` runs each input once).
#include <sched.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <cstdio>
#include <cstdlib>

#include "DeviceFuzzInput.h"
#include "devices/UsbDeviceModel.h"
#include "factory/UsbHalFactory.h"
#include "host/BuildEntry.h"
#include "host/StartedFilters.h"
#include "ks/WavTransfer.h"
#include "pnp/PnpManager.h"
#include "usb/USBDev.h"

namespace {

constexpr ULONG kStreamMs = 20;
constexpr ULONG kBufferMs = 10;

bool g_printHalClasses = false;

NTSTATUS CreatePrintingTheClass(PUNKNOWN* hal, PUNKNOWN adapter, USHORT vendorId, USHORT productId) {
  const NTSTATUS status = UsbHalFactoryCreate(hal, adapter, vendorId, productId);
  if (const char* chosen = AdapterHalClassName(adapter)) std::fprintf(stderr, "hal class: %s\n", chosen);
  return status;
}

void Stream(PDEVICE_OBJECT fdo) {
  const testbed::StartedFilters filters(fdo);
  if (const auto render = filters.FirstWave(false)) {
    if (const auto format = testbed::ks::PreferredFormat(render)) {
      testbed::ks::WavAudio audio;
      audio.Format = *format;
      audio.Data.assign(size_t(format->nAvgBytesPerSec) * kStreamMs / 1000 / format->nBlockAlign * format->nBlockAlign,
                        0x5A);
      testbed::ks::PlayWav(render, audio, kBufferMs);
    }
  }
  if (const auto capture = filters.FirstWave(true)) {
    testbed::ks::WavAudio audio;
    testbed::ks::RecordWav(capture, kStreamMs, &audio, std::nullopt, kBufferMs);
  }
}

void Run(const fuzz::DeviceFuzzInput& input) {
  testbed::UsbDeviceModel model(input.device);
  PDEVICE_OBJECT pdo = platform::usb::PlugIn(model);
  {
    testbed::PnpManager pnp(testbed::BuildDriverEntry());
    NTSTATUS status = pnp.LoadDriver();
    if (NT_SUCCESS(status)) status = pnp.AddDevice(pdo);
    if (NT_SUCCESS(status)) status = pnp.StartDevice();
    if (NT_SUCCESS(status) && input.stream) Stream(pnp.FunctionalDevice());
    if (pnp.FunctionalDevice() != nullptr) {
      if (input.surpriseRemoval) {
        model.Unplug();
        pnp.SurpriseRemoveDevice();
      }
      pnp.RemoveDevice();
    }
    pnp.UnloadDriver();
  }
  platform::usb::Remove(pdo);
}

}  // namespace

// The stand-in's threads hand over to one another at every step of virtual time and never
// usefully run at once: on one CPU a hand-over is a switch there, not a wake-up of another core,
// which makes a run about twice as fast. The CPU is the one the process started on, unless the
// caller chose one (taskset).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_printHalClasses = std::getenv("KORVEL_FUZZ_HAL_CLASSES") != nullptr;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 1) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ResetState();
  if (g_printHalClasses) CUSBDev::SetHalCreator(CreatePrintingTheClass, nullptr);
  Run(fuzz::DecodeFuzzInput(data, size));
  const std::vector<std::string> problems = platform::CheckBalances();
  if (!problems.empty()) {
    for (const std::string& problem : problems) std::fprintf(stderr, "left over: %s\n", problem.c_str());
    std::abort();
  }
  // What a run leaves in the stand-in (registry keys, trace lines, lock order) goes with it:
  // freed by the next run instead, it makes libFuzzer see more allocations than frees and run
  // that next input a second time to look for a leak.
  platform::ResetState();
  return 0;
}
