// Descriptor length checks. Runs at PASSIVE_LEVEL during probing and parsing.
#include "descriptors/UsbDescriptorWalker.h"

#include "descriptors/Uac1Descriptors.h"

NTSTATUS UsbDescriptorWalker::Next(UsbDescriptorView* View) {
  if (m_Failed) {
    return STATUS_UNSUCCESSFUL;
  }
  if (m_Offset >= m_Length) {
    return STATUS_NO_MORE_ENTRIES;
  }
  const ULONG remaining = m_Length - m_Offset;
  const ULONG length = m_Bytes[m_Offset];
  if (remaining < 2 || length < 2 || length > remaining) {
    m_Failed = TRUE;
    return STATUS_UNSUCCESSFUL;
  }
  View->Bytes = m_Bytes + m_Offset;
  View->Length = length;
  m_Offset += length;
  return STATUS_SUCCESS;
}

// An interface's settings may stand apart, other interfaces between them: the walk passes over
// those (descriptors and all) to the interface's next setting.
UsbStreamingStep UsbStreamingInterfaceWalk::Next(UsbDescriptorView* View) {
  for (;;) {
    m_Before = m_HeaderBytes + m_Walker.Offset();
    const NTSTATUS walk = m_Walker.Next(View);
    if (walk == STATUS_NO_MORE_ENTRIES) {
      return UsbStreamingStep::End;
    }
    if (!NT_SUCCESS(walk)) {
      // A broken length past the interface's own descriptors is the other interface's.
      return m_InAnother ? UsbStreamingStep::End : UsbStreamingStep::BrokenLength;
    }
    if (UsbStartsAnotherInterface(*View)) {
      if (View->Type() == kUsbInterfaceDescriptor && View->Length >= 9 && View->U8(2) == m_Number) {
        m_InAnother = FALSE;
        return UsbStreamingStep::Setting;
      }
      if (!m_Stopped) {
        m_End = m_Before;
        m_Stopped = TRUE;
      }
      m_InAnother = TRUE;
      continue;
    }
    if (View->Type() == kCsInterface && !m_InAnother) {
      return UsbStreamingStep::ClassDescriptor;
    }
    // Endpoints, and the class- and vendor-specific descriptors an interface may carry after
    // its standard ones, belong to the setting; only the next interface ends it.
  }
}

ULONG UsbStreamingInterfaceWalk::End() {
  UsbDescriptorView view;
  while (!m_Stopped) {
    const UsbStreamingStep step = Next(&view);
    if (step == UsbStreamingStep::End || step == UsbStreamingStep::BrokenLength) {
      break;
    }
  }
  return m_End;
}

ULONG UsbConfigurationWalkLength(const UCHAR* Configuration, ULONG Received) {
  if (Configuration == nullptr || Received < 9) {
    return 0;
  }
  const ULONG total = ULONG(Configuration[2]) | (ULONG(Configuration[3]) << 8);
  if (total < 9) {
    return 0;
  }
  return total < Received ? total : Received;
}

ULONG UsbStoredConfigurationLength(const UCHAR* Configuration) {
  if (Configuration == nullptr) {
    return 0;
  }
  return UsbConfigurationWalkLength(Configuration, ULONG(Configuration[2]) | (ULONG(Configuration[3]) << 8));
}

BOOLEAN UsbIsAudioInterface(const UsbDescriptorView& View, UCHAR Subclass, UCHAR Protocol) {
  return View.Type() == kUsbInterfaceDescriptor && View.Length >= 9 && View.U8(5) == kUsbClassAudio &&
         View.U8(6) == Subclass && (Protocol == 0xFF || View.U8(7) == Protocol);
}

const UCHAR* UsbFindAudioInterface(const UCHAR* Start, ULONG Length, UCHAR Subclass, UCHAR InterfaceNumber,
                                   UCHAR AlternateSetting) {
  UsbDescriptorWalker walker(Start, Length);
  UsbDescriptorView view;
  while (NT_SUCCESS(walker.Next(&view))) {
    if (UsbIsAudioInterface(view, Subclass) && (InterfaceNumber == 0xFF || view.U8(2) == InterfaceNumber) &&
        (AlternateSetting == 0xFF || view.U8(3) == AlternateSetting)) {
      return view.Bytes;
    }
  }
  return nullptr;
}

namespace {

// Smallest descriptor that holds the fixed fields, then the counted part after it.
NTSTATUS NeedBytes(const UsbDescriptorView& view, ULONGLONG bytes) {
  return ULONGLONG(view.Length) >= bytes ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

constexpr ULONG kInputTerminalLength = 12;
constexpr ULONG kOutputTerminalLength = 9;
constexpr ULONG kUnitSourcesOffset = 5;
constexpr ULONG kFeatureControlSizeOffset = 5;
// Processing and extension units: bNrInPins, the ids, the output cluster (bNrChannels,
// wChannelConfig, iChannelNames), bControlSize, bmControls, then the unit's string index.
constexpr ULONG kProcessingPinsOffset = 6;
constexpr ULONG kProcessingClusterBytes = 4;
constexpr ULONG kAsGeneralLength = 7;
constexpr ULONG kFormatTypeFixedLength = 8;

}  // namespace

NTSTATUS Uac1ValidateControlDescriptor(const UsbDescriptorView& View) {
  if (!NT_SUCCESS(NeedBytes(View, 3))) {
    return STATUS_UNSUCCESSFUL;
  }
  switch (View.Subtype()) {
    case kUac1InputTerminal:
      return NeedBytes(View, kInputTerminalLength);
    case kUac1OutputTerminal:
      return NeedBytes(View, kOutputTerminalLength);
    case kUac1MixerUnit:
    case kUac1SelectorUnit:
      if (!NT_SUCCESS(NeedBytes(View, kUnitSourcesOffset))) {
        return STATUS_UNSUCCESSFUL;
      }
      return NeedBytes(View, ULONGLONG(kUnitSourcesOffset) + View.U8(4));
    case kUac1FeatureUnit:
      if (!NT_SUCCESS(NeedBytes(View, Uac1FeatureUnitDescriptor::kFixedBytes)) ||
          View.U8(kFeatureControlSizeOffset) == 0) {
        return STATUS_UNSUCCESSFUL;
      }
      // The master entry must be there.
      return NeedBytes(View, ULONGLONG(Uac1FeatureUnitDescriptor::kFixedBytes) + View.U8(kFeatureControlSizeOffset));
    case kUac1ProcessingUnit:
    case kUac1ExtensionUnit: {
      if (!NT_SUCCESS(NeedBytes(View, kProcessingPinsOffset + 1))) {
        return STATUS_UNSUCCESSFUL;
      }
      const ULONGLONG controlSizeAt =
          kProcessingPinsOffset + 1 + ULONGLONG(View.U8(kProcessingPinsOffset)) + kProcessingClusterBytes;
      if (!NT_SUCCESS(NeedBytes(View, controlSizeAt + 1)) || View.U8(ULONG(controlSizeAt)) == 0) {
        return STATUS_UNSUCCESSFUL;
      }
      return NeedBytes(View, controlSizeAt + 1 + View.U8(ULONG(controlSizeAt)) + 1);
    }
    default:
      return STATUS_SUCCESS;
  }
}

NTSTATUS Uac1ValidateStreamDescriptor(const UsbDescriptorView& View) {
  if (!NT_SUCCESS(NeedBytes(View, 3))) {
    return STATUS_UNSUCCESSFUL;
  }
  switch (View.Subtype()) {
    case kUac1AsGeneral:
      return NeedBytes(View, kAsGeneralLength);
    case kUac1FormatType: {
      // bFormatType tells the layout; a type the driver does not stream needs nothing more.
      if (!NT_SUCCESS(NeedBytes(View, kUac1FormatTypeOffset + 1))) {
        return STATUS_UNSUCCESSFUL;
      }
      if (!Uac1StreamsFormatType(View.U8(kUac1FormatTypeOffset))) {
        return STATUS_SUCCESS;
      }
      if (!NT_SUCCESS(NeedBytes(View, kFormatTypeFixedLength))) {
        return STATUS_UNSUCCESSFUL;
      }
      const ULONG rates = View.U8(7);
      return NeedBytes(View, kFormatTypeFixedLength + (rates == 0 ? 6ull : 3ull * rates));
    }
    default:
      return STATUS_SUCCESS;
  }
}
