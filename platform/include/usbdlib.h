// USBD helper routines: configuration-descriptor search, select-configuration requests and
// the request builders the driver fills its URBs with.
#pragma once

#include <usbdi.h>

// First interface descriptor at or after startPosition that matches every field not given as -1;
// never reads past wTotalLength. Null when none matches.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol);

// First descriptor of descriptorType at or after startPosition inside [buffer, buffer + totalLength).
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType);

// Pool-allocated select-configuration URB for the interfaces of the list (ended by a null descriptor);
// each entry's Interface is pointed at its place in the URB. Null when the pool cannot supply it.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                         ULONG transferBufferLength, PURB link) {
  auto& request = urb->UrbControlDescriptorRequest;
  request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  request.Hdr.Length = length;
  request.TransferBufferLength = transferBufferLength;
  request.TransferBufferMDL = transferBufferMdl;
  request.TransferBuffer = transferBuffer;
  request.DescriptorType = descriptorType;
  request.Index = descriptorIndex;
  request.LanguageId = languageId;
  request.UrbLink = link;
}

inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags, UCHAR reservedBits,
                                  UCHAR request, USHORT value, USHORT index, PVOID transferBuffer,
                                  PMDL transferBufferMdl, ULONG transferBufferLength, PURB link) {
  auto& vendor = urb->UrbControlVendorClassRequest;
  vendor.Hdr.Function = function;
  vendor.Hdr.Length = length;
  vendor.TransferBufferLength = transferBufferLength;
  vendor.TransferBufferMDL = transferBufferMdl;
  vendor.TransferBuffer = transferBuffer;
  vendor.RequestTypeReservedBits = reservedBits;
  vendor.Request = request;
  vendor.Value = value;
  vendor.Index = index;
  vendor.TransferFlags = transferFlags;
  vendor.UrbLink = link;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
  auto& select = urb->UrbSelectInterface;
  select.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
  select.Hdr.Length = length;
  select.Interface.AlternateSetting = alternateSetting;
  select.Interface.InterfaceNumber = interfaceNumber;
  select.Interface.Length = static_cast<USHORT>(length - offsetof(struct _URB_SELECT_INTERFACE, Interface));
  select.ConfigurationHandle = configurationHandle;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMdl,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link) {
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  transfer.Hdr.Length = length;
  transfer.PipeHandle = pipeHandle;
  transfer.TransferBufferLength = transferBufferLength;
  transfer.TransferBufferMDL = transferBufferMdl;
  transfer.TransferBuffer = transferBuffer;
  transfer.TransferFlags = transferFlags;
  transfer.UrbLink = link;
}
