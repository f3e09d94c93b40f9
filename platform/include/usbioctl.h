// Internal I/O controls of the USB driver stack, the idle notification record and the
// USBDI bus interface a function driver queries from its physical device.
#pragma once

#include <usbdi.h>

// These go in DeviceIoControl.IoControlCode of an internal device-control request. The low two
// bits of 0x00220003 are 3, METHOD_NEITHER by METHOD_FROM_CTL_CODE, and bits 16 and up give 0x22,
// FILE_DEVICE_UNKNOWN.
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013
#define IOCTL_INTERNAL_USB_CYCLE_PORT 0x0022001F
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION 0x00220027

// Called by the bus once it is ready for the device to idle; the context is whatever IdleContext
// held.
typedef void (*USB_IDLE_CALLBACK)(PVOID context);

typedef struct _USB_IDLE_CALLBACK_INFO {
  // This record is passed as the input of IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, and the two
  // pointers make it 16 bytes.
  USB_IDLE_CALLBACK IdleCallback;
  PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;

// {B1A96A13-3DE0-4574-9B01-C08FEAB318D6}
inline constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {
    0xB1A96A13, 0x3DE0, 0x4574, {0x9B, 0x01, 0xC0, 0x8F, 0xEA, 0xB3, 0x18, 0xD6}};

#define USB_BUSIF_USBDI_VERSION_0 0x0000
#define USB_BUSIF_USBDI_VERSION_1 0x0001

typedef struct _USBD_VERSION_INFORMATION {
  ULONG USBDI_Version;
  ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

typedef void (*PUSB_BUSIFFN_GETUSBDI_VERSION)(PVOID busContext, PUSBD_VERSION_INFORMATION versionInformation,
                                              PULONG hcdCapabilities);
// Writes the current USB frame number through currentUsbFrame.
typedef NTSTATUS (*PUSB_BUSIFFN_QUERY_BUS_TIME)(PVOID busContext, PULONG currentUsbFrame);
typedef NTSTATUS (*PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB)(PVOID busContext, PURB urb);
typedef NTSTATUS (*PUSB_BUSIFFN_QUERY_BUS_INFORMATION)(PVOID busContext, ULONG level, PVOID busInformationBuffer,
                                                       PULONG busInformationBufferLength,
                                                       PULONG busInformationActualLength);
typedef BOOLEAN (*PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED)(PVOID busContext);

// The common query-interface header (size, version, context, reference, dereference) followed by
// the USBDI version 1 routines.
typedef struct _USB_BUS_INTERFACE_USBDI_V1 {
  // The first five fields match INTERFACE, so the record can be passed where a PINTERFACE is
  // expected. The caller sets Size and Version in the query, and 2 + 2 + 4 padding + 8 pointers of
  // 8 bytes make 72.
  USHORT Size;
  USHORT Version;
  PVOID BusContext;
  void (*InterfaceReference)(PVOID context);
  // Release the reference the interface carries with this routine once the routines are no longer
  // needed.
  void (*InterfaceDereference)(PVOID context);
  PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
  PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
  PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
  PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
  PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
} USB_BUS_INTERFACE_USBDI_V1, *PUSB_BUS_INTERFACE_USBDI_V1;

static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);
