// The class-compliant virtual USB device: answers the standard requests from its descriptors,
// passes class and vendor requests to the handlers added to it, then to the chip's vendor
// registers and controls, then to the audio class controls its descriptors declare, logs every
// request and lets a test script any request to stall, fail, delay, answer differently or find
// the device gone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <testing/usb_bus.h>

#include "AudioControls.h"
#include "AudioEndpoints.h"
#include "ChipVendorModel.h"
#include "ControlRequest.h"
#include "DeviceFile.h"
#include "HidReportModel.h"

namespace testbed {

// What a scripted request does instead of (or before) the model's answer.
struct RequestScript {
  enum class Action { Answer, Stall, Fail, Delay, Gone };
  std::function<bool(const SetupPacket&)> match;
  Action action = Action::Stall;
  std::vector<uint8_t> data{};  // Answer: the data stage of an IN request
  uint32_t delayMs = 0;         // Delay: the model's answer comes this late
  int remaining = -1;           // times it applies; -1 for every matching request
};

struct RequestLogEntry {
  SetupPacket setup;
  ControlResult result;
  std::vector<uint8_t> data;  // the data stage as transferred
};

class UsbDeviceModel : public platform::usb::VirtualDevice {
 public:
  // Returns an answer when the handler serves the request, nothing to let the next one try.
  using RequestHandler = std::function<std::optional<ControlResult>(const SetupPacket&, std::span<uint8_t>)>;

  explicit UsbDeviceModel(DeviceFile file);
  ~UsbDeviceModel() override;

  const DeviceFile& File() const { return file_; }
  uint16_t VendorId() const;
  uint16_t ProductId() const;
  bool HighSpeed() const override { return file_.speed == UsbSpeed::High; }

  // One control transfer; data is the IN buffer to fill or the OUT data stage.
  ControlResult Request(const SetupPacket& setup, std::span<uint8_t> data);

  // The bus side.
  platform::usb::ControlAnswer Control(const platform::usb::SetupPacket& setup, PUCHAR data, ULONG length) override;

  // Handlers run in the order added, before the audio class controls.
  void AddRequestHandler(RequestHandler handler);
  AudioControls& Controls() { return controls_; }
  const AudioControls& Controls() const { return controls_; }
  AudioEndpoints& Endpoints() { return *endpoints_; }
  // The chip's registers and vendor feature controls, as the device file describes them.
  ChipVendorModel& Chip() { return chip_; }
  // The chip's HID reports, when its description has a HID interface.
  HidReportModel& Hid() { return hid_; }

  // The bus side of isochronous and interrupt transfers.
  bool Transfer(PDEVICE_OBJECT pdo, PIRP irp, PURB urb) override;
  // Status messages on the control interface's interrupt endpoint.
  bool RaiseUac1Status(uint8_t statusType, uint8_t originator);
  bool RaiseUac2Interrupt(uint8_t info, uint8_t attribute, uint16_t value, uint16_t index);
  // The device changes a control of its Audio Control interface on its own (a knob, a jack)
  // and tells the host with a CUR interrupt; wIndex and wValue as the requests carry them.
  // False when the control is undeclared, the value has the wrong size or nothing was raised.
  bool ChangeUac2Control(uint16_t index, uint16_t value, std::vector<uint8_t> bytes);
  // A scripted event of the device file: the change it makes, then its status message, each
  // told apart (a change takes effect whether or not the device has an endpoint to say so on).
  struct EventOutcome {
    std::optional<bool> changed;         // none: the event changes nothing; false: none of its changes took
    std::vector<const char*> unapplied;  // its changes naming what the device lacks, by member
    std::optional<bool> raised;          // none: no status message; false: no interrupt endpoint took it
  };
  EventOutcome Apply(const DeviceEvent& event);
  void Script(RequestScript script);
  void ClearScripts();

  void Unplug() override;
  bool Gone() const override;
  uint8_t Configuration() const;
  uint8_t AlternateSetting(uint8_t interfaceNumber) const;

  std::vector<RequestLogEntry> Log() const;
  size_t CountRequests(const std::function<bool(const SetupPacket&)>& match) const;

  // Hears each alternate setting the host selects, as the device takes it: on the selecting
  // thread, before the host has the answer. An empty listener stops it, once any call to the
  // one before has returned.
  using SelectionListener = std::function<void(uint8_t interfaceNumber, uint8_t alternate)>;
  void ListenForSelections(SelectionListener listener);

  // Request matchers for scripts and log queries.
  static std::function<bool(const SetupPacket&)> Matches(const SetupPacket& setup);
  static std::function<bool(const SetupPacket&)> GetDescriptor(uint8_t type, std::optional<uint8_t> index = {});
  static std::function<bool(const SetupPacket&)> AnyRequest();

 private:
  ControlResult Answer(const SetupPacket& setup, std::span<uint8_t> data);
  std::optional<ControlResult> FileOverride(const SetupPacket& setup, std::span<uint8_t> data) const;
  std::optional<ControlResult> Standard(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult GetDescriptorAnswer(const SetupPacket& setup, std::span<uint8_t> data) const;
  bool HasInterface(uint8_t number, uint8_t alternate) const;

  DeviceFile file_;
  AudioControls controls_;
  ChipVendorModel chip_;
  HidReportModel hid_;
  mutable std::mutex mutex_;
  std::vector<RequestHandler> handlers_;
  std::vector<RequestScript> scripts_;
  std::vector<RequestLogEntry> log_;
  std::mutex listenerMutex_;  // held while the listener runs, apart from the requests' lock
  SelectionListener selectionListener_;
  // Read without the lock: the endpoints' timer asks for them while a request may hold it.
  std::array<std::atomic<uint8_t>, 256> alternateSettings_{};
  uint8_t configuration_ = 0;
  bool gone_ = false;
  std::unique_ptr<AudioEndpoints> endpoints_;  // last: stopped before the rest goes
};

}  // namespace testbed
