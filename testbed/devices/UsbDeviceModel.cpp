/*
 * Serves a virtual USB device's control transfers. Request first lets the test's scripts decide or
 * delay a request; otherwise Answer offers it in turn to the device file's verbatim entries, the
 * standard requests, the added handlers, the HID model, the chip model and the audio class
 * controls, and stalls when none of them answers. mutex_ guards the scripts, handlers, log,
 * configuration and gone flag for a whole request. Alternate settings are atomics so the
 * endpoints' timer can read them during a request. Calls that leave the model, the endpoints'
 * DeviceGone and the selection listener, run only after that lock is released.
 */
#include "UsbDeviceModel.h"

#include <algorithm>
#include <cstring>

namespace testbed {
namespace {

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint16_t kLanguageUsEnglish = 0x0409;
constexpr size_t kMaxStringDescriptor = 255;

enum StandardRequest : uint8_t {
  kGetStatus = 0x00,
  kGetDescriptor = 0x06,
  kGetConfiguration = 0x08,
  kSetConfiguration = 0x09,
  kGetInterface = 0x0A,
  kSetInterface = 0x0B,
};

// Copies the shortest of the caller's buffer, the bytes on hand and wLength, and reports that
// count as transferred; e.g. a 9-byte request for a 100-byte configuration descriptor into a
// 64-byte buffer moves 9 bytes.
ControlResult Copy(std::span<uint8_t> data, const std::vector<uint8_t>& bytes, uint16_t requested) {
  const size_t n = std::min({data.size(), bytes.size(), static_cast<size_t>(requested)});
  if (n > 0) std::memcpy(data.data(), bytes.data(), n);
  return {ControlStatus::Ok, static_cast<uint32_t>(n), 0};
}

ControlResult Stall() { return {ControlStatus::Stall, 0, 0}; }

}  // namespace

// Lays the packet out as the 8 setup bytes, each 16-bit field little-endian, so FileOverride can
// compare it byte for byte with the device file's recorded setups.
std::vector<uint8_t> SetupPacket::Bytes() const {
  return {requestType,
          request,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

// Fewer than 8 bytes yield a default packet rather than a partial one.
SetupPacket SetupPacket::FromBytes(std::span<const uint8_t> b) {
  SetupPacket setup;
  if (b.size() < 8) return setup;
  setup.requestType = b[0];
  setup.request = b[1];
  setup.value = static_cast<uint16_t>(b[2] | b[3] << 8);
  setup.index = static_cast<uint16_t>(b[4] | b[5] << 8);
  setup.length = static_cast<uint16_t>(b[6] | b[7] << 8);
  return setup;
}

// Members are built in their declaration order, which these initialisers rely on: controls_ and
// chip_ read file_, chip_ takes the control interface number from controls_ (0 when none is
// declared), and endpoints_ comes last. Its callback reads through AlternateSetting, which takes
// no lock.
UsbDeviceModel::UsbDeviceModel(DeviceFile file)
    : file_(std::move(file)),
      controls_(file_.configurationDescriptor, file_.controls),
      chip_(file_.chip, controls_.Function().controlInterface.value_or(0)),
      hid_(file_.chip.hid),
      endpoints_(std::make_unique<AudioEndpoints>(controls_, HighSpeed(),
                                                  [this](uint8_t number) { return AlternateSetting(number); })) {}

// Stops the endpoints first, so their timer no longer calls into members about to be destroyed.
UsbDeviceModel::~UsbDeviceModel() { endpoints_->Stop(); }

bool UsbDeviceModel::Transfer(PDEVICE_OBJECT pdo, PIRP irp, PURB urb) { return endpoints_->Take(pdo, irp, urb); }

// Each part of the event that is present is applied on its own. changed stays empty only when the
// event carries no change, and becomes true once any change took. Every failed change adds its
// member name to unapplied. raised is set only when the event has status bytes.
UsbDeviceModel::EventOutcome UsbDeviceModel::Apply(const DeviceEvent& event) {
  EventOutcome outcome;
  const auto note = [&outcome](const char* member, bool took) {
    outcome.changed = outcome.changed.value_or(false) || took;
    if (!took) outcome.unapplied.push_back(member);
  };
  if (event.terminalType)
    note("terminal_type", chip_.Terminals().SetCurrentType(event.terminalType->first, event.terminalType->second));
  if (event.jacks) note("jacks", chip_.Terminals().SetJacks(event.jacks->first, event.jacks->second));
  if (event.featureControl) {
    const VendorFeatureControl& control = *event.featureControl;
    note("feature_control", chip_.SetFeatureControl(control.unit, control.control, control.current));
  }
  if (event.classControl) {
    const auto& [address, current] = *event.classControl;
    note("class_control", controls_.SetCurrent(address.first, address.second, current));
  }
  if (!event.status.empty()) outcome.raised = endpoints_->RaiseInterrupt(event.status);
  return outcome;
}

// A UAC1 status word is two bytes: the status type, then the originator.
bool UsbDeviceModel::RaiseUac1Status(uint8_t statusType, uint8_t originator) {
  return endpoints_->RaiseInterrupt({statusType, originator});
}

// The UAC2 interrupt message is six bytes: bInfo, bAttribute, then wValue and wIndex
// little-endian.
bool UsbDeviceModel::RaiseUac2Interrupt(uint8_t info, uint8_t attribute, uint16_t value, uint16_t index) {
  return endpoints_->RaiseInterrupt({info, attribute, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                     static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)});
}

bool UsbDeviceModel::ChangeUac2Control(uint16_t index, uint16_t value, std::vector<uint8_t> bytes) {
  constexpr uint8_t kInterfaceControl = 0x00;  // bInfo: class-specific, of an interface
  constexpr uint8_t kCur = 0x01;
  // The short-circuit raises the interrupt only when the control took the new value; an undeclared
  // control returns false with nothing sent.
  return controls_.SetCurrent(index, value, std::move(bytes)) &&
         RaiseUac2Interrupt(kInterfaceControl, kCur, value, index);
}

uint16_t UsbDeviceModel::VendorId() const {
  const auto& d = file_.deviceDescriptor;
  // idVendor sits at bytes 8 and 9 of the standard device descriptor and idProduct at 10 and 11. A
  // descriptor shorter than 12 bytes gives 0 for both.
  return d.size() >= 12 ? static_cast<uint16_t>(d[8] | d[9] << 8) : 0;
}

uint16_t UsbDeviceModel::ProductId() const {
  const auto& d = file_.deviceDescriptor;
  return d.size() >= 12 ? static_cast<uint16_t>(d[10] | d[11] << 8) : 0;
}

// Runs one control transfer under mutex_ and logs it whatever the outcome. Only then, unlocked,
// does it tell the endpoints if this request made the device gone, and the listener if it selected
// an alternate setting.
ControlResult UsbDeviceModel::Request(const SetupPacket& setup, std::span<uint8_t> data) {
  std::unique_lock lock(mutex_);
  // Kept so that only the request that turned gone_ on sends DeviceGone.
  const bool wasGone = gone_;
  ControlResult result;
  if (gone_) {
    result = {ControlStatus::Gone, 0, 0};
  } else {
    uint32_t delay = 0;
    std::optional<ControlResult> scripted;
    // Scripts are tried in the order added. Delay scripts add their delay and let the search go
    // on. The first matching Answer, Stall, Fail or Gone script decides the result. A remaining of
    // 0 is spent, a negative count never decreases, and e.g. 2 applies to the next two matches.
    for (auto it = scripts_.begin(); it != scripts_.end() && !scripted; ++it) {
      if (it->remaining == 0 || !it->match(setup)) continue;
      if (it->remaining > 0) --it->remaining;
      switch (it->action) {
        case RequestScript::Action::Answer:
          // A scripted answer fills only IN data stages; an OUT request gets a default
          // ControlResult.
          scripted = setup.IsIn() ? Copy(data, it->data, setup.length) : ControlResult{};
          break;
        case RequestScript::Action::Stall:
          scripted = Stall();
          break;
        case RequestScript::Action::Fail:
          scripted = ControlResult{ControlStatus::Fail, 0, 0};
          break;
        case RequestScript::Action::Gone:
          gone_ = true;
          scripted = ControlResult{ControlStatus::Gone, 0, 0};
          break;
        case RequestScript::Action::Delay:
          delay += it->delayMs;
          break;
      }
    }
    // Delays stack on whichever result wins, the scripted one or the model's own.
    result = scripted ? *scripted : Answer(setup, data);
    result.delayMs += delay;
  }
  std::vector<uint8_t> stage;
  // For IN the log keeps the bytes the answer wrote; for OUT it keeps the host's bytes up to
  // wLength. Both are clipped to the buffer.
  const size_t moved = setup.IsIn() ? result.transferred : std::min<size_t>(data.size(), setup.length);
  stage.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(moved, data.size())));
  log_.push_back({setup, result, std::move(stage)});
  const bool wentGone = gone_ && !wasGone;
  const auto interfaceNumber = static_cast<uint8_t>(setup.index);
  const auto alternate = static_cast<uint8_t>(setup.value);
  // Request type 0x01 is a standard host-to-device request to an interface. The listener hears it
  // only when the request succeeded and the stored setting now equals the requested one, so a
  // stalled or failed SET_INTERFACE goes unreported.
  const bool selected = setup.requestType == 0x01 && setup.request == kSetInterface &&
                        result.status == ControlStatus::Ok && alternateSettings_[interfaceNumber] == alternate;
  lock.unlock();
  // The endpoints call back into the model from their timer, so they hear of it unlocked.
  if (wentGone) endpoints_->DeviceGone();
  if (selected) {
    // Holding listenerMutex_ while the listener runs lets ListenForSelections wait out a running
    // call. The listener may still call the model's methods that take mutex_.
    std::lock_guard listening(listenerMutex_);
    if (selectionListener_) selectionListener_(interfaceNumber, alternate);
  }
  return result;
}

platform::usb::ControlAnswer UsbDeviceModel::Control(const platform::usb::SetupPacket& setup, PUCHAR data,
                                                     ULONG length) {
  // A null data pointer becomes an empty span, whatever length says.
  const SetupPacket packet{setup.requestType, setup.request, setup.value, setup.index, setup.length};
  const ControlResult result = Request(packet, std::span<uint8_t>(data, data == nullptr ? 0 : length));
  // Indexed by ControlStatus's numeric value, so this order must follow the order of its
  // enumerators.
  static constexpr USBD_STATUS kStatus[] = {USBD_STATUS_SUCCESS, USBD_STATUS_STALL_PID, USBD_STATUS_DEV_NOT_RESPONDING,
                                            USBD_STATUS_DEVICE_GONE};
  return {kStatus[static_cast<int>(result.status)], result.transferred, result.delayMs};
}

// Runs with mutex_ held by Request, so handlers and the models called here must not call the
// model's own locking methods. The first source that answers wins.
ControlResult UsbDeviceModel::Answer(const SetupPacket& setup, std::span<uint8_t> data) {
  if (auto answer = FileOverride(setup, data)) return *answer;
  if (setup.Type() == 0) {
    if (auto answer = Standard(setup, data)) return *answer;
  }
  for (const auto& handler : handlers_) {
    if (auto answer = handler(setup, data)) return *answer;
  }
  if (auto answer = hid_.Answer(setup, data)) return *answer;
  if (auto answer = chip_.Answer(setup, data)) return *answer;
  if (auto answer = controls_.Answer(setup, data)) return *answer;
  return Stall();
}

// A device file entry matches only when all eight setup bytes are equal, wLength included. For OUT
// requests it reports the full wLength as transferred.
std::optional<ControlResult> UsbDeviceModel::FileOverride(const SetupPacket& setup, std::span<uint8_t> data) const {
  const std::vector<uint8_t> bytes = setup.Bytes();
  for (const auto& control : file_.controls) {
    if (control.setup != bytes) continue;
    if (control.stall) return Stall();
    if (setup.IsIn()) return Copy(data, control.data, setup.length);
    return ControlResult{ControlStatus::Ok, setup.length, 0};
  }
  return std::nullopt;
}

std::optional<ControlResult> UsbDeviceModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  switch (setup.request) {
    case kGetDescriptor:
      return GetDescriptorAnswer(setup, data);
    case kGetStatus:
      // GET_STATUS answers two zero bytes.
      return Copy(data, {0, 0}, setup.length);
    case kGetConfiguration:
      return Copy(data, {configuration_}, setup.length);
    // Configuration 0 is always accepted. Any other value must equal bConfigurationValue, byte 5
    // of the configuration descriptor, or the request stalls. Every interface then falls back to
    // alternate setting 0.
    case kSetConfiguration: {
      const auto& c = file_.configurationDescriptor;
      const uint8_t wanted = static_cast<uint8_t>(setup.value);
      if (wanted != 0 && (c.size() < 6 || c[5] != wanted)) return Stall();
      configuration_ = wanted;
      for (auto& alternate : alternateSettings_) alternate = 0;
      return ControlResult{};
    }
    case kGetInterface:
      // Only wIndex's low byte is used, so any index reads one of the 256 atomics.
      return Copy(data, {alternateSettings_[setup.index & 0xFF].load()}, setup.length);
    case kSetInterface: {
      const auto number = static_cast<uint8_t>(setup.index);
      const auto alternate = static_cast<uint8_t>(setup.value);
      // Accepts only a pair present in the configuration descriptor; asking for alternate 3 of an
      // interface that declares 0 and 1 stalls.
      if (!HasInterface(number, alternate)) return Stall();
      alternateSettings_[number] = alternate;
      return ControlResult{};
    }
    default:
      return std::nullopt;
  }
}

ControlResult UsbDeviceModel::GetDescriptorAnswer(const SetupPacket& setup, std::span<uint8_t> data) const {
  // wValue carries the descriptor type in its high byte and the index in its low byte.
  const auto type = static_cast<uint8_t>(setup.value >> 8);
  const auto index = static_cast<uint8_t>(setup.value);
  switch (type) {
    case kDescriptorDevice:
      return Copy(data, file_.deviceDescriptor, setup.length);
    case kDescriptorConfiguration:
      // There is one configuration, so any index but 0 stalls.
      return index == 0 ? Copy(data, file_.configurationDescriptor, setup.length) : Stall();
    case kDescriptorString: {
      if (index == 0) {
        // String index 0 is the language list: a 4-byte descriptor naming US English alone.
        return Copy(data, {4, kDescriptorString, kLanguageUsEnglish & 0xFF, kLanguageUsEnglish >> 8}, setup.length);
      }
      const auto it = file_.strings.find(index);
      if (it == file_.strings.end()) return Stall();
      std::vector<uint8_t> descriptor{0, kDescriptorString};
      for (char16_t unit : it->second) {
        // bLength is one byte, so at most 126 UTF-16 units fit (254 bytes); a 200-unit string is
        // cut to 126.
        if (descriptor.size() + 2 > kMaxStringDescriptor) break;
        descriptor.push_back(static_cast<uint8_t>(unit));
        descriptor.push_back(static_cast<uint8_t>(unit >> 8));
      }
      descriptor[0] = static_cast<uint8_t>(descriptor.size());
      return Copy(data, descriptor, setup.length);
    }
    default:
      return Stall();
  }
}

// Walks the descriptors by each one's bLength. A bLength below 2 ends the walk, since it could not
// advance past its own header. An interface descriptor matches on bInterfaceNumber at offset 2 and
// bAlternateSetting at offset 3.
bool UsbDeviceModel::HasInterface(uint8_t number, uint8_t alternate) const {
  const auto& c = file_.configurationDescriptor;
  for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
    if (c[at + 1] == kDescriptorInterface && at + 4 <= c.size() && c[at + 2] == number && c[at + 3] == alternate)
      return true;
  }
  return false;
}

// Takes mutex_, so a handler added during a request waits until that request ends.
void UsbDeviceModel::AddRequestHandler(RequestHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void UsbDeviceModel::ListenForSelections(SelectionListener listener) {
  std::lock_guard listening(listenerMutex_);
  selectionListener_ = std::move(listener);
}

void UsbDeviceModel::Script(RequestScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void UsbDeviceModel::ClearScripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

// Sets gone_ under the lock, then tells the endpoints outside it, as Request does.
void UsbDeviceModel::Unplug() {
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  endpoints_->DeviceGone();
}

bool UsbDeviceModel::Gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

uint8_t UsbDeviceModel::Configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

// A lock-free atomic read, so the endpoints' timer can ask while a request holds mutex_.
uint8_t UsbDeviceModel::AlternateSetting(uint8_t interfaceNumber) const { return alternateSettings_[interfaceNumber]; }

std::vector<RequestLogEntry> UsbDeviceModel::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// match runs under mutex_ for each logged request, so it must not call the model's locking
// methods.
size_t UsbDeviceModel::CountRequests(const std::function<bool(const SetupPacket&)>& match) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const RequestLogEntry& e) { return match(e.setup); }));
}

std::function<bool(const SetupPacket&)> UsbDeviceModel::Matches(const SetupPacket& setup) {
  return [setup](const SetupPacket& s) { return s == setup; };
}

// Matches only type 0x80, a standard device-to-host request to the device, so GET_DESCRIPTOR aimed
// at an interface is not counted. With no index given, every index of the type matches.
std::function<bool(const SetupPacket&)> UsbDeviceModel::GetDescriptor(uint8_t type, std::optional<uint8_t> index) {
  return [type, index](const SetupPacket& s) {
    return s.requestType == 0x80 && s.request == kGetDescriptor && (s.value >> 8) == type &&
           (!index || (s.value & 0xFF) == *index);
  };
}

std::function<bool(const SetupPacket&)> UsbDeviceModel::AnyRequest() {
  return [](const SetupPacket&) { return true; };
}

}  // namespace testbed
