// How the chip render streams fill the device's frames, at DISPATCH_LEVEL under StreamLock. It
// works in place and allocates nothing.
#include "chips/common/ChipRenderStream.h"

namespace {

constexpr ULONG kDevicePair = 2;

// Frame by frame the pair moves forward and the device frame's other slots are cleared; a
// device frame is no longer than a client frame, so a destination never passes its source.
void FillDeviceFrames(UCHAR* data, ULONG frames, ULONG clientAlign, ULONG deviceAlign, ULONG pairBytes) {
  const UCHAR* source = data;
  for (ULONG i = 0; i < frames; ++i, source += clientAlign, data += deviceAlign) {
    RtlMoveMemory(data, source, pairBytes);
    RtlZeroMemory(data + pairBytes, deviceAlign - pairBytes);
  }
}

}  // namespace

NTSTATUS ChipRenderCheckFormat(const WAVEFORMATEXTENSIBLE& Format) {
  const ULONG channels = Format.Format.nChannels;
  const ULONG bits = Format.Format.wBitsPerSample;
  if (channels < kDevicePair || channels % kDevicePair != 0 || (bits != 16 && bits != 24 && bits != 32) ||
      Format.Format.nBlockAlign != channels * (bits / 8)) {
    return STATUS_NOT_SUPPORTED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ChipRenderCheckDeviceChannels(const WAVEFORMATEX& Format, ULONG DeviceChannels) {
  return DeviceChannels != 0 && DeviceChannels <= Format.nChannels ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

void ChipFillDeviceFrames(UrbContext* Context, const WAVEFORMATEX& Format, ULONG DeviceChannels) {
  const ULONG sampleBytes = Format.wBitsPerSample / 8;
  const ULONG clientAlign = Format.nBlockAlign;
  const ULONG deviceAlign = ChipDeviceBlockAlign(Format, DeviceChannels);
  if (deviceAlign == clientAlign && DeviceChannels <= kDevicePair) {
    return;  // the client's frames are what the device takes
  }
  const ULONG pairBytes = (DeviceChannels < kDevicePair ? DeviceChannels : kDevicePair) * sampleBytes;
  FillDeviceFrames(static_cast<UCHAR*>(Context->Buffer), Context->Bytes / clientAlign, clientAlign, deviceAlign,
                   pairBytes);
  // Every packet holds whole client frames, so each length converts exactly.
  auto& iso = Context->Urb->UrbIsochronousTransfer;
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    iso.IsoPacket[i].Offset = iso.IsoPacket[i].Offset / clientAlign * deviceAlign;
    iso.IsoPacket[i].Length = iso.IsoPacket[i].Length / clientAlign * deviceAlign;
  }
  iso.TransferBufferLength = iso.TransferBufferLength / clientAlign * deviceAlign;
  Context->Bytes = Context->Bytes / clientAlign * deviceAlign;
}
