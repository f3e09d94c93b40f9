// The isochronous streams of USB Audio Class 1 devices.
// CUSBStream10Render sends OUT packets sized from the device's measured rate, read from the
// explicit feedback IN endpoint when its alternate setting has one. CUSBStream10Capture
// gathers IN packets in a ring and hands whole frames to its client.
// IRQL: OpenStream and SelectAlternateSetting at PASSIVE_LEVEL under EngineMutex; URB building
// and completion at DISPATCH_LEVEL (StreamLock, then FeedbackLock or SlotLock; capture delivery
// takes DataLock, then EngineLock).
#pragma once

#include "uac1/Uac1StreamPacing.h"
#include "stream/UsbStream.h"

// The alternate-setting selection both UAC1 streams share.
class CUSBStream10Base : public CUSBStream {
 public:
  CUSBStream10Base(PUNKNOWN Outer, ULONG InterfaceNumber);

  NTSTATUS SelectAlternateSetting(ULONG AlternateSetting, const StreamClientRecord* Client) override;
  // Whether the data endpoint of that (adopted) setting carries the largest packet the stream
  // moves at Rate, of device frames of FrameBytes; a setting without a data endpoint carries
  // none, and neither does one whose interval the stream cannot pace.
  BOOLEAN CarriesRate(UCHAR AlternateSetting, ULONG Rate, ULONG FrameBytes);
  // Publishes a client format of that (adopted) setting when OpenStream would take it; one the
  // stream refuses, or the engine cannot stream, is left out with STATUS_SUCCESS.
  NTSTATUS PublishFormat(const WAVEFORMATEXTENSIBLE& Format, UCHAR AlternateSetting);

 protected:
  // The most frames one packet of the setting holds at Rate: the nominal share rounded up, which
  // is what a device sends; render streams bound what their pacer builds.
  virtual ULONGLONG LargestPacketFrames(const StreamSettingRecord& Setting, ULONG Rate, ULONG PacketsPerFrame);
  // The most bytes one packet of the setting's data endpoint carries on this bus.
  ULONG DataPacketBytes(const StreamSettingRecord& Setting);
  // The pipes of the setting's data and feedback endpoints, after a selection.
  void AssignPipes(const StreamSettingRecord& Setting);
  // The selected interface's pipe of that endpoint; kNoPipe when it has none.
  UCHAR PipeIndexOf(UCHAR EndpointAddress) const;
  // UAC1 endpoints take the rate with the selection; UAC2 interfaces take it at their clock.
  virtual BOOLEAN SendsEndpointSampleRate() const { return TRUE; }
  // Packets per 1 ms frame OpenStream sizes the stream for; chip streams fix it.
  virtual ULONG PacketsPerFrameFor(ULONG AlternateSetting) { return GetPacketsPerFrame(AlternateSetting); }
  // Whether OpenStream takes a client of that format on the setting; the class streams take
  // every format the parse builds.
  virtual NTSTATUS CheckClientFormat(ULONG /*AlternateSetting*/, const WAVEFORMATEXTENSIBLE& /*Format*/) {
    return STATUS_SUCCESS;
  }
  // OpenStream's selection of the client's setting, with what a class sets around it.
  virtual NTSTATUS SelectForClient(ULONG AlternateSetting, StreamClientRecord* Client) {
    return SelectAlternateSetting(AlternateSetting, Client);
  }
  NTSTATUS SubmitIsochUrb(UrbContext* Context, ULONG Packets, ULONG Flags);
  virtual void SetStartFrame(PURB Urb);
  // Whether the device runs at high speed; FALSE without one.
  BOOLEAN IsHighSpeedBus();
  // The index lies within the selected interface's pipes.
  BOOLEAN HasPipe(UCHAR Index) const;
  // Sizes of one URB for a client, computed without wrap; STATUS_INVALID_PARAMETER when the
  // client's URB length cannot be carried.
  static NTSTATUS IsochUrbBytes(ULONG Packets, ULONG* Bytes);
  // Checks the client and finds its setting; changes nothing of the stream.
  NTSTATUS OpenCommon(StreamClientRecord* Client, ULONG* Setting, ULONG* PacketsPerFrame);
  // Copies the selected interface's information, its pipes cut to those the setting declares.
  NTSTATUS KeepInterfaceInformation(PURB Urb, ULONG UrbBytes, const StreamSettingRecord& Setting);
  // Setting 0 through Urb (which holds at least a pipe-less selection), dropping InterfaceInfo.
  void SelectZeroBandwidthSetting(UsbDeviceInterface* Usb, PURB Urb);
  // The entry test of every submission: the device is reachable and the stream running.
  NTSTATUS ReadyToSubmit(BOOLEAN* Submit);
  // Runs Submit under StreamLock when the entry test lets it; otherwise the test's status.
  template <typename Submit>
  NTSTATUS SubmitWhenReady(Submit submit);
  // The packets of one URB, and those of a completed URB that lie within them.
  ULONG UrbPackets() const { return m_UrbLengthMs * m_PacketsPerFrame; }
  ULONG CompletedPackets(const _URB_ISOCH_TRANSFER& Iso) const {
    return Iso.NumberOfPackets < UrbPackets() ? Iso.NumberOfPackets : UrbPackets();
  }
  void FinishUrb();
  void RequestRecovery();
  void SendBytesDone(ULONG Bytes);

  static constexpr UCHAR kNoPipe = 0xFF;
  UCHAR m_FeedbackPipeIndex = kNoPipe;
  ULONG m_BufferBytes = 0;
};

class CUSBStream10Render : public CUSBStream10Base {
 public:
  CUSBStream10Render(PUNKNOWN Outer, ULONG InterfaceNumber);

  NTSTATUS OpenStream(StreamClientRecord* Client, ULONG* CurrentFrame) override;
  NTSTATUS FreeUrbSlots() override;
  NTSTATUS SendStreamUrb() override;
  NTSTATUS SendStartUrb() override;
  NTSTATUS UrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, UrbContext* Context) override;

  // A one-shot request of chip streams: the next URB's last packet goes out empty.
  void RequestDropLastPacket() { InterlockedExchange(&m_DropLastPacket, 1); }
  ULONG GetEstimatedRate() const { return m_Pacer.EstimatedRate; }

 protected:
  ULONGLONG LargestPacketFrames(const StreamSettingRecord& Setting, ULONG Rate, ULONG PacketsPerFrame) override;
  // Whether the stream evaluates the 4-byte feedback of high speed; UAC1 reads 3-byte values only.
  virtual BOOLEAN EvaluatesHighSpeedFeedback() const { return FALSE; }
  void OnStreamingRestart() override;
  // Takes the rate estimate from a successful feedback URB; UAC1 reads 3-byte values only.
  virtual void EvaluateFeedback(const UrbContext* Context);
  // The values of a completed feedback URB, each read only within what the device sent.
  void AddFeedbackPackets(const UrbContext* Context, Uac1FeedbackAverage& Average) const;
  // A data URB's first failed packet becomes the URB's status.
  virtual void TakePacketFailure(UrbContext* Context);
  // The last step of building a data URB, after the render pull (and the engine's processing
  // when Process): chip streams reshape the client data for the device here.
  virtual void FinishDataUrb(UrbContext*, BOOLEAN /*Process*/) {}
  // The client bytes a completed data URB carried, as its bytes-done message reports them.
  virtual ULONG ClientBytes(const UrbContext* Context) const { return Context->Bytes; }

  Uac1RenderPacer m_Pacer = {};
  // Streams without feedback build no feedback contexts, so no feedback URB is ever sent.
  BOOLEAN m_BuildsFeedbackContexts = TRUE;

 private:
  NTSTATUS BuildDataUrb(UrbContext* Context, BOOLEAN Process);
  NTSTATUS SendFeedbackUrb();
  UrbContext* TakeFeedbackSlot();
  void ReturnFeedbackSlot(UrbContext* Context);
  void CompleteFeedback(PIRP Irp, UrbContext* Context);
  BOOLEAN IsFeedbackContext(const UrbContext* Context) const;
  BOOLEAN FeedbackRaisesRate(const StreamSettingRecord& Setting);

  KSPIN_LOCK m_FeedbackLock = 0;
  UrbContext* m_FeedbackBusy[kUrbSlots] = {};
  UrbContext* m_FeedbackFree[kUrbSlots] = {};
  volatile LONG m_DropLastPacket = 0;
};

class CUSBStream10Capture : public CUSBStream10Base {
 public:
  CUSBStream10Capture(PUNKNOWN Outer, ULONG InterfaceNumber);
  ~CUSBStream10Capture() override;

  NTSTATUS OpenStream(StreamClientRecord* Client, ULONG* CurrentFrame) override;
  NTSTATUS CloseStream() override;
  NTSTATUS SendStreamUrb() override;
  NTSTATUS SendStartUrb() override;
  NTSTATUS UrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, UrbContext* Context) override;

 protected:
  // The packets of a completed URB into the ring, whole frames out to the client.
  virtual void DeliverData(UrbContext* Context);
  // The ring's whole frames to the client (through the engine first), under the caller's
  // data lock; frames that wrap are limited to what the URB's buffer holds.
  void DeliverWholeFrames(UrbContext* Context, ULONG BlockAlign);

  ULONG m_RingTag = kTagUs10;
  CUac1CaptureRing m_Ring;
  ULONG m_MaxFramesPerPacket = 0;

 private:
  NTSTATUS BuildCaptureUrb(UrbContext* Context);
  void FreeRing();

  UCHAR* m_RingBuffer = nullptr;
  KSPIN_LOCK m_DataLock = 0;
};
