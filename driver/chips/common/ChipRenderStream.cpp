// How the chip render streams fill the device's frames, at DISPATCH_LEVEL under StreamLock. It
// works in place and allocates nothing.
#include "chips/common/ChipRenderStream.h"

#include "engine/StreamEngine.h"

namespace {

constexpr ULONG kDevicePair = 2;

// Frame by frame the pair moves forward and the device frame's other slots are cleared; a
// device frame is no longer than a client frame, so a destination never passes its source.
// The sizes are constants and the pair goes through a local copy (a move of 6 bytes would be a
// call), so a frame is a few register moves.
template <ULONG SampleBytes, ULONG DeviceChannels>
void FillDeviceFrames(UCHAR* data, ULONG frames, ULONG clientAlign) {
  constexpr ULONG kPairBytes = (DeviceChannels < kDevicePair ? DeviceChannels : kDevicePair) * SampleBytes;
  constexpr ULONG kDeviceAlign = DeviceChannels * SampleBytes;
  const UCHAR* source = data;
  for (ULONG i = 0; i < frames; ++i, source += clientAlign, data += kDeviceAlign) {
    UCHAR pair[kPairBytes];
    RtlCopyMemory(pair, source, kPairBytes);
    RtlCopyMemory(data, pair, kPairBytes);
    if constexpr (kDeviceAlign > kPairBytes) RtlZeroMemory(data + kPairBytes, kDeviceAlign - kPairBytes);
  }
}

using FillFunction = void (*)(UCHAR* data, ULONG frames, ULONG clientAlign);

// [container bytes - 2][device channels - 1]
constexpr ULONG kFillSampleSizes = 3;
constexpr FillFunction kFills[kFillSampleSizes][kEngineMaxChannels] = {
    {FillDeviceFrames<2, 1>, FillDeviceFrames<2, 2>, FillDeviceFrames<2, 3>, FillDeviceFrames<2, 4>,
     FillDeviceFrames<2, 5>, FillDeviceFrames<2, 6>, FillDeviceFrames<2, 7>, FillDeviceFrames<2, 8>},
    {FillDeviceFrames<3, 1>, FillDeviceFrames<3, 2>, FillDeviceFrames<3, 3>, FillDeviceFrames<3, 4>,
     FillDeviceFrames<3, 5>, FillDeviceFrames<3, 6>, FillDeviceFrames<3, 7>, FillDeviceFrames<3, 8>},
    {FillDeviceFrames<4, 1>, FillDeviceFrames<4, 2>, FillDeviceFrames<4, 3>, FillDeviceFrames<4, 4>,
     FillDeviceFrames<4, 5>, FillDeviceFrames<4, 6>, FillDeviceFrames<4, 7>, FillDeviceFrames<4, 8>},
};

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
  return DeviceChannels != 0 && DeviceChannels <= Format.nChannels && DeviceChannels <= kEngineMaxChannels
             ? STATUS_SUCCESS
             : STATUS_NOT_SUPPORTED;
}

void ChipFillDeviceFrames(UrbContext* Context, const WAVEFORMATEX& Format, ULONG DeviceChannels) {
  const ULONG sampleBytes = Format.wBitsPerSample / 8;
  const ULONG clientAlign = Format.nBlockAlign;
  const ULONG deviceAlign = ChipDeviceBlockAlign(Format, DeviceChannels);
  if (deviceAlign == clientAlign && DeviceChannels <= kDevicePair) {
    return;  // the client's frames are what the device takes
  }
  // The client's format and the device's channels were checked when the stream was opened.
  if (sampleBytes < 2 || sampleBytes - 2 >= kFillSampleSizes || DeviceChannels == 0 ||
      DeviceChannels > kEngineMaxChannels) {
    NT_ASSERT(!"a chip render format the stream refuses");
    return;
  }
  kFills[sampleBytes - 2][DeviceChannels - 1](static_cast<UCHAR*>(Context->Buffer), Context->Bytes / clientAlign,
                                              clientAlign);
  // Every packet holds whole client frames, so each length converts exactly.
  auto& iso = Context->Urb->UrbIsochronousTransfer;
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    iso.IsoPacket[i].Offset = iso.IsoPacket[i].Offset / clientAlign * deviceAlign;
    iso.IsoPacket[i].Length = iso.IsoPacket[i].Length / clientAlign * deviceAlign;
  }
  iso.TransferBufferLength = iso.TransferBufferLength / clientAlign * deviceAlign;
  Context->Bytes = Context->Bytes / clientAlign * deviceAlign;
}
