// UAC2 class-specific descriptor checks; paged, PASSIVE_LEVEL.
#include "descriptors/Uac2Descriptors.h"

#include "descriptors/Uac1Descriptors.h"

namespace {

// The bytes a unit with NrInPins source ids at PinsOffset needs: the ids and Tail bytes after.
BOOLEAN CoversPins(const UsbDescriptorView& view, ULONG pinsOffset, ULONG tail) {
  if (view.Length <= pinsOffset) {
    return FALSE;
  }
  const ULONGLONG needed = ULONGLONG(pinsOffset) + 1 + view.U8(pinsOffset) + tail;
  return needed <= view.Length;
}

}  // namespace

NTSTATUS Uac2ValidateControlDescriptor(const UsbDescriptorView& View) {
  if (View.Length < 3) {
    return STATUS_UNSUCCESSFUL;
  }
  BOOLEAN whole = FALSE;
  switch (View.Subtype()) {
    case kUac2Header:
      whole = View.Length >= 9;
      break;
    case kUac2InputTerminal:
      whole = View.Length >= kUac2InputTerminalBytes;
      break;
    case kUac2OutputTerminal:
      whole = View.Length >= kUac2OutputTerminalBytes;
      break;
    // bNrChannels, bmChannelConfig, iChannelNames, bmControls and iMixer after the ids; the
    // mixer control bitmap may be empty.
    case kUac2MixerUnit:
      whole = CoversPins(View, 4, 8);
      break;
    case kUac2SelectorUnit:
      whole = CoversPins(View, 4, 2);
      break;
    case kUac2FeatureUnit:
      whole = View.Length >= kUac2FeatureUnitMinBytes;
      break;
    case kUac2ExtensionUnit:
      whole = CoversPins(View, 6, 8);
      break;
    // As an extension unit, with a two-byte bmControls; the process-specific bytes follow.
    case kUac2ProcessingUnit:
      whole = CoversPins(View, 6, 9);
      break;
    case kUac2EffectUnit:
      whole = View.Length >= kUac2EffectUnitMinBytes;
      break;
    case kUac2SampleRateConverter:
      whole = View.Length >= kUac2RateConverterBytes;
      break;
    case kUac2ClockSource:
      whole = View.Length >= kUac2ClockSourceBytes;
      break;
    case kUac2ClockSelector:
      whole = CoversPins(View, 4, 2);
      break;
    case kUac2ClockMultiplier:
      whole = View.Length >= kUac2ClockMultiplierBytes;
      break;
    default:
      whole = TRUE;
      break;  // the parser refuses the kinds it does not model
  }
  return whole ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS Uac2ValidateStreamDescriptor(const UsbDescriptorView& View) {
  if (View.Length < 3) {
    return STATUS_UNSUCCESSFUL;
  }
  switch (View.Subtype()) {
    case kUac1AsGeneral:
      return View.Length >= kUac2AsGeneralBytes ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    // bFormatType tells the layout; a type the driver does not stream needs nothing more.
    case kUac1FormatType:
      if (View.Length <= kUac1FormatTypeOffset) {
        return STATUS_UNSUCCESSFUL;
      }
      return !Uac1StreamsFormatType(View.U8(kUac1FormatTypeOffset)) || View.Length >= kUac2FormatTypeBytes
                 ? STATUS_SUCCESS
                 : STATUS_UNSUCCESSFUL;
    default:
      return STATUS_SUCCESS;
  }
}
