// What one alternate setting of a UAC1 Audio Streaming interface declares about its endpoints.
// The setting's own endpoints are the first bNumEndpoints endpoint descriptors behind its
// interface descriptor; endpoint descriptors beyond that count belong to no setting.
#pragma once

#include "UsbDescriptorWalker.h"

struct Uac1SettingEndpoints {
    UCHAR DataAddress = 0;           // 0: the setting declares no isochronous data endpoint
    USHORT DataMaxPacket = 0;        // bytes per transaction (wMaxPacketSize bits 10..0)
    BOOLEAN SampleRateControl = FALSE;  // the data endpoint's class-specific descriptor offers it
};

// Interface: the setting's interface descriptor, with Length walked bytes from there on.
// DataIn: the data endpoint carries data to the host (capture).
Uac1SettingEndpoints Uac1DescribeSettingEndpoints(const UCHAR* Interface, ULONG Length, BOOLEAN DataIn);
