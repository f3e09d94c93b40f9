// The first build names a pin by the GUID text in the device's hardware key, one value per
// terminal type index; a type without its value has no name. PASSIVE_LEVEL.
#include "miniport/PinNameLookup.h"

#include "miniport/MiniportInterfaces.h"
#include "interfaces/SettingsAccess.h"
#include "interfaces/UnitTypes.h"

namespace {

constexpr ULONG kPinNameValueBytes = 120;

// index = terminal type index: hardware-key value holding the name GUID text
PCWSTR const kPinNameValues[kTerminalTypeIndexCount] = {
    u"PinDisplayNameGuid_Stream",
    u"PinDisplayNameGuid_Speaker",
    u"PinDisplayNameGuid_Headphone",
    u"PinDisplayNameGuid_SPDIF",
    u"PinDisplayNameGuid_HDMI",
    u"PinDisplayNameGuid_DisplayPort",
    u"PinDisplayNameGuid_Line",
    u"PinDisplayNameGuid_Microphone",
    u"PinDisplayNameGuid_Aux",
    u"PinDisplayNameGuid_CD",
    u"PinDisplayNameGuid_Video",
    u"PinDisplayNameGuid_FrontMicrophone",
    u"PinDisplayNameGuid_Telephone",
    u"PinDisplayNameGuid_HandSet",
    u"PinDisplayNameGuid_HeadSet",
    u"PinDisplayNameGuid_Speakerphone",
    u"PinDisplayNameGuid_StereoMix",
    u"PinDisplayNameGuid_FrontHeadphone",
    u"PinDisplayNameGuid_EechoSuppressingSpeakerphone",
    u"PinDisplayNameGuid_CommunicationSpeaker",
};

}  // namespace

NTSTATUS LookupPinNameGuid(PDEVICE_OBJECT deviceObject, ULONG terminalTypeIndex, GUID* name, BOOLEAN* named) {
  PAGED_CODE();
  *named = FALSE;
  if (terminalTypeIndex >= kTerminalTypeIndexCount) {
    return STATUS_INVALID_PARAMETER;
  }
  // Two bytes beyond the largest value keep the text terminated whatever the key holds.
  WCHAR text[kPinNameValueBytes / sizeof(WCHAR) + 1] = {};
  if (!NT_SUCCESS(
          ReadDeviceHardwareValue(deviceObject, kPinNameValues[terminalTypeIndex], REG_SZ, kPinNameValueBytes, text))) {
    return STATUS_SUCCESS;
  }
  UNICODE_STRING guidText;
  RtlInitUnicodeString(&guidText, text);
  if (!NT_SUCCESS(RtlGUIDFromString(&guidText, name))) {
    MINIPORT_TRACE(TRACE_LEVEL_ERROR, "LookupPinNameGuid no GUID in value %u", terminalTypeIndex);
    return STATUS_UNSUCCESSFUL;
  }
  *named = TRUE;
  return STATUS_SUCCESS;
}
