// Endpoints of a UAC1 streaming alternate setting. Runs at PASSIVE_LEVEL.
#include "Uac1SettingEndpoints.h"

namespace {

constexpr ULONG kEndpointBytes = 7;
constexpr ULONG kClassEndpointBytes = 7;  // EP_GENERAL: bmAttributes, bLockDelayUnits, wLockDelay
constexpr UCHAR kEndpointGeneral = 1;
constexpr UCHAR kIsochronous = 1;
constexpr UCHAR kSamplingFrequencyControl = 0x01;

BOOLEAN IsDataEndpoint(const UsbDescriptorView& View, BOOLEAN DataIn) {
    const BOOLEAN in = (View.U8(2) & 0x80) != 0;
    // Bit 7 of `bEndpointAddress` gives the direction, and the low two bits of `bmAttributes` give
    // the transfer type. Only isochronous endpoints in the requested direction qualify.
    return View.Length >= kEndpointBytes && (View.U8(3) & 0x03) == kIsochronous && in == DataIn;
}

}  // namespace

Uac1SettingEndpoints Uac1DescribeSettingEndpoints(const UCHAR* Interface, ULONG Length, BOOLEAN DataIn) {
    Uac1SettingEndpoints endpoints;
    // A complete 9-byte interface descriptor must fit inside `Length`, or nothing is reported.
    if (Interface == nullptr || Length < 9 || Interface[0] < 9 || Interface[0] > Length) {
        return endpoints;
    }
    // Byte 4 is `bNumEndpoints`, which bounds how many endpoint descriptors belong to this
    // setting.
    ULONG declared = Interface[4];
    BOOLEAN afterData = FALSE;
    UsbDescriptorWalker walker(Interface + Interface[0], Length - Interface[0]);
    UsbDescriptorView view;
    // The walk ends at the next interface descriptor, which starts the next setting, or when the
    // walker fails.
    while (NT_SUCCESS(walker.Next(&view)) && view.Type() != kUsbInterfaceDescriptor) {
        if (view.Type() == kUsbEndpointDescriptor) {
            afterData = FALSE;
            if (declared == 0) {
                // Once the declared count is used up, further endpoint descriptors belong to no
                // setting, so the walk stops.
                break;
            }
            --declared;
            if (endpoints.DataAddress == 0 && IsDataEndpoint(view, DataIn)) {
                endpoints.DataAddress = view.U8(2);
                // Bits 12..11 of `wMaxPacketSize` are masked off, leaving the byte count of one
                // transaction.
                endpoints.DataMaxPacket = USHORT(view.U16(4) & 0x7FF);
                afterData = TRUE;
            }
        } else if (afterData && view.Type() == kCsEndpoint && view.Length >= kClassEndpointBytes &&
                   view.Subtype() == kEndpointGeneral) {
            endpoints.SampleRateControl = (view.U8(3) & kSamplingFrequencyControl) != 0;
            afterData = FALSE;
        }
    }
    return endpoints;
}
