// The stereo packing of the chip render streams, at DISPATCH_LEVEL under StreamLock. It works
// in place and allocates nothing.
#include "chips/common/ChipRenderStream.h"

namespace {

constexpr ULONG kDeviceChannels = 2;

// Frame by frame the pair moves forward; a destination never passes its source.
template <ULONG PairBytes>
void PackFrames(UCHAR* data, ULONG frames, ULONG blockAlign) {
  const UCHAR* source = data;
  for (ULONG i = 0; i < frames; ++i, source += blockAlign, data += PairBytes) {
    RtlMoveMemory(data, source, PairBytes);
  }
}

}  // namespace

NTSTATUS ChipRenderCheckFormat(const WAVEFORMATEXTENSIBLE& Format) {
  const ULONG channels = Format.Format.nChannels;
  const ULONG bits = Format.Format.wBitsPerSample;
  if (channels < kDeviceChannels || channels % kDeviceChannels != 0 || (bits != 16 && bits != 24 && bits != 32) ||
      Format.Format.nBlockAlign != channels * (bits / 8)) {
    return STATUS_NOT_SUPPORTED;
  }
  return STATUS_SUCCESS;
}

void ChipPackStereo(UrbContext* Context, const WAVEFORMATEX& Format) {
  const ULONG pairs = ChipChannelPairs(Format);
  if (pairs == 1) {
    return;  // a stereo client is what the device takes
  }
  auto* data = static_cast<UCHAR*>(Context->Buffer);
  const ULONG frames = Context->Bytes / Format.nBlockAlign;
  switch (Format.wBitsPerSample) {
    case 16:
      PackFrames<4>(data, frames, Format.nBlockAlign);
      break;
    case 24:
      PackFrames<6>(data, frames, Format.nBlockAlign);
      break;
    default:
      PackFrames<8>(data, frames, Format.nBlockAlign);
      break;
  }
  // Every packet holds whole client frames, so each length divides exactly.
  auto& iso = Context->Urb->UrbIsochronousTransfer;
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    iso.IsoPacket[i].Offset /= pairs;
    iso.IsoPacket[i].Length /= pairs;
  }
  iso.TransferBufferLength /= pairs;
  Context->Bytes /= pairs;
}
