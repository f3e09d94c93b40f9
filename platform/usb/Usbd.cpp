// USBD helper routines over a configuration descriptor that may come from a hostile device:
// every walk stays inside wTotalLength and stops at a descriptor shorter than 2 bytes.
#include <usbdlib.h>

namespace {

constexpr ULONG kUsbdTag = 'DBSU';  // "USBD" in memory

struct DescriptorWalk {
  // begin and end bound the walk; end is begin plus the total length the caller passed.
  PUCHAR begin;
  PUCHAR end;

  static DescriptorWalk Of(PUSB_CONFIGURATION_DESCRIPTOR configuration, ULONG totalLength) {
    auto* begin = reinterpret_cast<PUCHAR>(configuration);
    return {begin, begin + totalLength};
  }

  // The descriptor at position when a whole one lies there, else null.
  PUSB_COMMON_DESCRIPTOR At(PUCHAR position) const {
    // The two-byte header must fit before bLength is read.
    if (position < begin || position + sizeof(USB_COMMON_DESCRIPTOR) > end) return nullptr;
    auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(position);
    // A bLength below 2 would stop the walk from advancing, and one running past end would read
    // outside the buffer; either ends the walk.
    if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || position + common->bLength > end) return nullptr;
    return common;
  }
};

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType) {
  auto walk = DescriptorWalk::Of(static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptorBuffer), totalLength);
  // Starts at startPosition itself, so a descriptor of the wanted type there is returned; each
  // step moves by bLength, which At keeps at 2 or more, so the loop ends.
  for (auto* position = static_cast<PUCHAR>(startPosition);;) {
    PUSB_COMMON_DESCRIPTOR common = walk.At(position);
    if (common == nullptr) return nullptr;
    if (common->bDescriptorType == descriptorType) return common;
    position += common->bLength;
  }
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol) {
  if (configurationDescriptor == nullptr) return nullptr;
  // The descriptor's own wTotalLength, not a caller length, bounds the search.
  const ULONG total = configurationDescriptor->wTotalLength;
  auto* position = static_cast<PUCHAR>(startPosition);
  for (;;) {
    auto* common = USBD_ParseDescriptors(configurationDescriptor, total, position, USB_INTERFACE_DESCRIPTOR_TYPE);
    if (common == nullptr) return nullptr;
    // Position moves past every interface descriptor found, so a rejected candidate never comes
    // back.
    position = reinterpret_cast<PUCHAR>(common) + common->bLength;
    // Interface descriptors too short to hold every field are skipped rather than read.
    if (common->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;
    auto* candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(common);
    // -1 matches any value: (1, -1, -1, -1, -1) returns the first descriptor of interface 1,
    // whatever its alternate setting.
    const auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; };
    if (matches(interfaceNumber, candidate->bInterfaceNumber) &&
        matches(alternateSetting, candidate->bAlternateSetting) &&
        matches(interfaceClass, candidate->bInterfaceClass) &&
        matches(interfaceSubClass, candidate->bInterfaceSubClass) &&
        matches(interfaceProtocol, candidate->bInterfaceProtocol)) {
      return candidate;
    }
  }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
  if (configurationDescriptor == nullptr || interfaceList == nullptr) return nullptr;
  SIZE_T size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  // The list ends at an entry with a null InterfaceDescriptor, and each entry adds a record sized
  // for its endpoints.
  for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
    size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
  }
  // The fixed struct already holds one interface record, so the request is never smaller than it.
  if (size < sizeof(struct _URB_SELECT_CONFIGURATION)) size = sizeof(struct _URB_SELECT_CONFIGURATION);
  if (size > 0xFFFF) return nullptr;  // the header counts the request in 16 bits
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
  if (urb == nullptr) return nullptr;
  // Zeroing leaves every field not set below, such as the configuration and pipe handles, at zero
  // for the bus to fill.
  RtlZeroMemory(urb, size);
  auto& select = urb->UrbSelectConfiguration;
  select.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  select.Hdr.Length = static_cast<USHORT>(size);
  select.ConfigurationDescriptor = configurationDescriptor;
  auto* next = reinterpret_cast<PUCHAR>(&select.Interface);
  for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(next);
    const UCHAR endpoints = entry->InterfaceDescriptor->bNumEndpoints;
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
    info->InterfaceNumber = entry->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = entry->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = endpoints;
    for (ULONG pipe = 0; pipe < endpoints; ++pipe) {
      info->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    // Each list entry gets a pointer to its own record, which the caller reads back after the
    // select completes.
    entry->Interface = info;
    next += info->Length;
  }
  return urb;
}
