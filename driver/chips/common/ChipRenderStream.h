// The render streams of the chip HALs: they offer the client a multichannel format, run the
// engine's DSP chain and the stream's limiter over the client data, and send the device the
// plain stereo down-mix of every frame, since the chips play stereo: the pair in the first two
// slots of the device's frame, as many slots as its setting declares, the others silent.
// Everything else is the UAC1 or UAC2 render stream the chip class is built on.
// IRQL: OpenStream at PASSIVE_LEVEL; URB building and completion at DISPATCH_LEVEL under
// StreamLock, the effect pass under EngineLock inside it.
#pragma once

#include "common/HalTrace.h"
#include "uac1/USBStream10.h"
#include "uac2/USBStream20.h"

// What sets the chip render classes apart.
struct ChipRenderTraits {
  const char* Name;
  // OpenStream paces one packet per 1 ms frame whatever the bus speed.
  BOOLEAN OnePacketPerFrame;
  // FALSE: the feedback endpoint of the setting is never read.
  BOOLEAN SendsFeedback;
};

// Client formats the packing covers: an even channel count of at least 2, 16-, 24- or 32-bit
// containers and a block of exactly the channels' containers; STATUS_NOT_SUPPORTED otherwise.
NTSTATUS ChipRenderCheckFormat(const WAVEFORMATEXTENSIBLE& Format);
// Device frames the packing fills in place from the client's: at least one slot and no more
// than the client's channels; STATUS_NOT_SUPPORTED otherwise.
NTSTATUS ChipRenderCheckDeviceChannels(const WAVEFORMATEX& Format, ULONG DeviceChannels);
// Bytes of one device frame of DeviceChannels slots of the client's containers.
inline ULONG ChipDeviceBlockAlign(const WAVEFORMATEX& Format, ULONG DeviceChannels) {
  return DeviceChannels * (Format.wBitsPerSample / 8);
}
// Makes every client frame of the URB's data a device frame of DeviceChannels slots at the front
// of its buffer (the first two samples, then silence) and its lengths and packet table describe
// the device frames.
void ChipFillDeviceFrames(UrbContext* Context, const WAVEFORMATEX& Format, ULONG DeviceChannels);

template <class Render, const ChipRenderTraits& Traits>
class CChipRenderStream : public Render {
 public:
  template <typename... Args>
  CChipRenderStream(PUNKNOWN Outer, ULONG InterfaceNumber, Args... More) : Render(Outer, InterfaceNumber, More...) {
    this->m_BuildsFeedbackContexts = Traits.SendsFeedback;
  }

  NTSTATUS OpenStream(StreamClientRecord* Client, ULONG* CurrentFrame) override {
    PAGED_CODE();
    if (Client != nullptr) {
      const NTSTATUS status = ChipRenderCheckFormat(Client->Format);
      if (!NT_SUCCESS(status)) {
        HalTraceError("%s::OpenStream %u channels of %u bits: 0x%08X", Traits.Name, Client->Format.Format.nChannels,
                      Client->Format.Format.wBitsPerSample, status);
        return status;
      }
    }
    return Render::OpenStream(Client, CurrentFrame);
  }

 protected:
  // One packet a frame only where the class's interval rule paces the setting at all (0: it
  // cannot, and the setting offers nothing).
  ULONG PacketsPerFrameFor(ULONG AlternateSetting) override {
    const ULONG paced = Render::PacketsPerFrameFor(AlternateSetting);
    return Traits.OnePacketPerFrame && paced != 0 ? 1 : paced;
  }
  // The packing's formats whose device frames the setting's slots hold: what the parse
  // publishes and a selection takes, so every published format opens.
  NTSTATUS CheckClientFormat(ULONG AlternateSetting, const WAVEFORMATEXTENSIBLE& Format) override {
    const NTSTATUS status = ChipRenderCheckFormat(Format);
    return NT_SUCCESS(status) ? ChipRenderCheckDeviceChannels(Format.Format, DeviceChannelsOf(AlternateSetting))
                              : status;
  }
  NTSTATUS SelectForClient(ULONG AlternateSetting, StreamClientRecord* Client) override {
    PAGED_CODE();
    const ULONG channels = DeviceChannelsOf(AlternateSetting);
    const NTSTATUS status = CheckClientFormat(AlternateSetting, Client->Format);
    if (!NT_SUCCESS(status)) {
      HalTraceError("%s::SelectForClient setting %u has %u channels for %u: 0x%08X", Traits.Name, AlternateSetting,
                    channels, Client->Format.Format.nChannels, status);
      return status;
    }
    m_DeviceChannels = channels;
    return Render::SelectForClient(AlternateSetting, Client);
  }
  // The start URBs skip the DSP units and the limiter but are mixed down all the same.
  void FinishDataUrb(UrbContext* Context, BOOLEAN Process) override {
    this->RunEffectPass(Context->Buffer, Context->Bytes, Process);
    ChipFillDeviceFrames(Context, this->m_CurrentFormat.Format, m_DeviceChannels);
  }
  ULONG ClientBytes(const UrbContext* Context) const override {
    const WAVEFORMATEX& format = this->m_CurrentFormat.Format;
    const ULONG deviceAlign = ChipDeviceBlockAlign(format, m_DeviceChannels);
    return deviceAlign != 0 ? Context->Bytes / deviceAlign * format.nBlockAlign : Context->Bytes;
  }

 private:
  // The device's frames have the channels of the setting; a setting without a channel count
  // is taken for the stereo the chips play.
  ULONG DeviceChannelsOf(ULONG AlternateSetting) const {
    const StreamSettingRecord* setting = this->FindSetting(AlternateSetting);
    return setting != nullptr && setting->Channels != 0 ? setting->Channels : kChipStereo;
  }

  static constexpr ULONG kChipStereo = 2;
  ULONG m_DeviceChannels = kChipStereo;
};

// name, one packet per frame, sends feedback
inline constexpr ChipRenderTraits kChipRender352Q = {"CUSB352QRender", FALSE, FALSE};
inline constexpr ChipRenderTraits kChipRender4M62 = {"CUSB4M62Render", TRUE, TRUE};
inline constexpr ChipRenderTraits kChipRender4M31 = {"CUSB4M31Render", TRUE, TRUE};
inline constexpr ChipRenderTraits kChipRender5H83 = {"CUSB5H83Render", TRUE, TRUE};
inline constexpr ChipRenderTraits kChipRender5H84 = {"CUSB5H84Render", TRUE, TRUE};
inline constexpr ChipRenderTraits kChipRender5H81 = {"CUSB5H81Render", FALSE, TRUE};
inline constexpr ChipRenderTraits kChipRender094V1 = {"CUSB094V1Render", FALSE, TRUE};
inline constexpr ChipRenderTraits kChipRender2R58V1 = {"CJQ2R58V1Render", FALSE, TRUE};
inline constexpr ChipRenderTraits kChipRender2R58V2 = {"CJQ2R58V2Render", FALSE, TRUE};

using CUSB352QRender = CChipRenderStream<CUSBStream10Render, kChipRender352Q>;
using CUSB4M62Render = CChipRenderStream<CUSBStream10Render, kChipRender4M62>;
using CUSB4M31Render = CChipRenderStream<CUSBStream10Render, kChipRender4M31>;
using CUSB5H83Render = CChipRenderStream<CUSBStream10Render, kChipRender5H83>;
using CUSB5H84Render = CChipRenderStream<CUSBStream10Render, kChipRender5H84>;
using CUSB5H81Render = CChipRenderStream<CUSBStream10Render, kChipRender5H81>;
using CUSB094V1Render = CChipRenderStream<CUSBStream10Render, kChipRender094V1>;
// UAC2: constructed with the clock source id after the interface number.
using CJQ2R58V1Render = CChipRenderStream<CUSBStream20Render, kChipRender2R58V1>;
using CJQ2R58V2Render = CChipRenderStream<CUSBStream20Render, kChipRender2R58V2>;
