// The 7J17 render stream: chip registers per opened format and the format set per terminal
// type. Everything here is paged and runs at PASSIVE_LEVEL.
#include "chips/7j17/USBStream7J17Render.h"

#include "common/HalTrace.h"

namespace {

constexpr ULONG kRateRegister = 0;
constexpr USHORT kRateMask = 0x7000;
// The data-kind bit lives in the same register as the rate bits but outside kRateMask, so the two
// masked writes in ProgramChip leave each other's bits alone.
constexpr ULONG kDataKindRegister = 0;
constexpr USHORT kDataKindMask = 0x0002;
constexpr USHORT kDataKindNonPcm = 0x0002;
constexpr USHORT kTagPcm = 0x0001;
constexpr USHORT kTagAc3Spdif = 0x0092;
constexpr ULONG kPcmHighRate = 96000;

// sample rate, value of the rate bits
struct RateBits {
  ULONG Rate;
  USHORT Value;
};
// Rates missing here, such as 88200 or 32000, match no row: ProgramChip then writes no rate bits
// and the register keeps what the last matching format set.
constexpr RateBits kRateBits[] = {
    {44100, 0x0000},
    {48000, 0x2000},
    {96000, 0x6000},
};

// tag, sample rate, alternate setting; all stereo 16-bit
struct OfferedFormat {
  USHORT Tag;
  ULONG Rate;
  UCHAR AlternateSetting;
};
constexpr OfferedFormat kPcmHigh = {kTagPcm, kPcmHighRate, 5};
constexpr OfferedFormat kAc3Formats[] = {
    {kTagAc3Spdif, 44100, 2},
    {kTagAc3Spdif, 48000, 2},
    {kTagAc3Spdif, 96000, 5},
};

// terminal type index, offers AC-3, offers 96 kHz PCM
struct TerminalOffer {
  ULONG TerminalTypeIndex;
  bool Ac3;
  bool PcmHigh;
};
constexpr TerminalOffer kTerminalOffers[] = {
    {1, false, false},  // Speaker
    {2, false, true},   // Headphone
    {3, true, true},    // SPDIF
};

// Every field comes from two-channel 16-bit frames: block align is 2 × 2 = 4 bytes, so 48000 Hz
// gives 192000 bytes a second. The tag becomes the first field of the subformat GUID. Only PCM
// gets cbSize 22 and the stereo channel mask; the AC-3 entries keep both at zero.
WAVEFORMATEXTENSIBLE MakeFormat(const OfferedFormat& offered) {
  WAVEFORMATEXTENSIBLE format = {};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = 2;
  format.Format.nSamplesPerSec = offered.Rate;
  format.Format.nBlockAlign = 4;
  format.Format.nAvgBytesPerSec = offered.Rate * 4;
  format.Format.wBitsPerSample = 16;
  format.Samples.wValidBitsPerSample = 16;
  // {0000xxxx-0000-0010-8000-00AA00389B71}
  format.SubFormat = {offered.Tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  if (offered.Tag == kTagPcm) {
    format.Format.cbSize = 22;
    format.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  }
  return format;
}

bool IsAc3(const WAVEFORMATEXTENSIBLE& format) { return EffectiveFormatTag(format) == kTagAc3Spdif; }

// Matches PCM at 96000 Hz only, so RemoveWaveFormats leaves the other PCM rates in the list.
bool IsPcmHigh(const WAVEFORMATEXTENSIBLE& format) {
  return EffectiveFormatTag(format) == kTagPcm && format.Format.nSamplesPerSec == kPcmHighRate;
}

}  // namespace

CUSBStream7J17Render::CUSBStream7J17Render(PUNKNOWN Outer, ULONG InterfaceNumber)
    : CUSBStream10Render(Outer, InterfaceNumber) {
  m_BuildsFeedbackContexts = FALSE;
}

NTSTATUS CUSBStream7J17Render::Init(ULONG Direction, AudioHalInterface* Hal, ChipRegisterInterface* Chip) {
  PAGED_CODE();
  // m_Chip is kept only when the base Init succeeds; after a failure it stays null and ProgramChip
  // writes nothing.
  const NTSTATUS status = CUSBStream::Init(Direction, Hal, 0);
  if (NT_SUCCESS(status)) {
    m_Chip = Chip;
  }
  return status;
}

NTSTATUS CUSBStream7J17Render::SelectForClient(ULONG AlternateSetting, StreamClientRecord* Client) {
  PAGED_CODE();
  const NTSTATUS status = SelectAlternateSetting(AlternateSetting, Client);
  if (NT_SUCCESS(status)) {
    // The chip is programmed only after the alternate setting was selected, so a failed selection
    // leaves its registers untouched.
    ProgramChip(Client->Format);
  }
  return status;
}

// The chip takes the rate and whether the data is PCM; its refusals leave the stream as it is.
void CUSBStream7J17Render::ProgramChip(const WAVEFORMATEXTENSIBLE& Format) {
  if (m_Chip == nullptr) {
    return;
  }
  for (const RateBits& bits : kRateBits) {
    if (bits.Rate == Format.Format.nSamplesPerSec) {
      m_Chip->WriteChipRegister(kRateRegister, bits.Value, kRateMask);
    }
  }
  // Any tag other than PCM, AC-3's 0x0092 included, sets the data-kind bit; PCM clears it.
  const USHORT kind = EffectiveFormatTag(Format) != kTagPcm ? kDataKindNonPcm : 0;
  m_Chip->WriteChipRegister(kDataKindRegister, kind, kDataKindMask);
}

NTSTATUS CUSBStream7J17Render::SetName(const WCHAR* Name) {
  PAGED_CODE();
  const NTSTATUS status = CUSBStream10Render::SetName(Name);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The formats follow the terminal type only once the base SetName has succeeded; a failure
  // returns before the lists change.
  return OfferFormatsFor(GetTerminalTypeIndex());
}

// The lists change under EngineMutex, which every reader of the format lists takes.
NTSTATUS CUSBStream7J17Render::OfferFormatsFor(ULONG TerminalTypeIndex) {
  PAGED_CODE();
  // An index with no row, such as 0, returns success and leaves the lists as they were.
  for (const TerminalOffer& offer : kTerminalOffers) {
    if (offer.TerminalTypeIndex != TerminalTypeIndex) {
      continue;
    }
    KernelMutexGuard guard(m_EngineMutex);
    // Both kinds are removed before any is inserted, so a change from S/PDIF (3) to speaker (1)
    // drops AC-3 and 96 kHz PCM, and a repeated call for the same terminal adds no duplicates.
    RemoveWaveFormats(IsAc3);
    RemoveWaveFormats(IsPcmHigh);
    NTSTATUS status = STATUS_SUCCESS;
    for (const OfferedFormat& ac3 : kAc3Formats) {
      // The first failed insertion stops the rest; formats inserted before it stay offered and its
      // status is returned.
      if (offer.Ac3 && NT_SUCCESS(status)) {
        const WAVEFORMATEXTENSIBLE format = MakeFormat(ac3);
        status = InsertWaveFormat(&format, ac3.AlternateSetting);
      }
    }
    if (offer.PcmHigh && NT_SUCCESS(status)) {
      const WAVEFORMATEXTENSIBLE format = MakeFormat(kPcmHigh);
      status = InsertWaveFormat(&format, kPcmHigh.AlternateSetting);
    }
    if (!NT_SUCCESS(status)) {
      HalTraceError("CUSBStream7J17Render::OfferFormatsFor terminal %u formats: 0x%08X", TerminalTypeIndex, status);
    }
    return status;
  }
  return STATUS_SUCCESS;
}
