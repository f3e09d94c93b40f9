// CHal7J17: the HAL of the 7J17 multichannel chip. Its probe reads the chip's version and the
// settings switches, fits them to the device, rewrites the configuration descriptor so the
// disabled terminals, units and layouts never reach the parsers, parses with the 7J17 unit set
// and programs the chip's six registers through HID output reports. On one device a status
// thread polls a HID input report every 50 ms and drives the attenuator and the loopback
// feature unit's forced mute from it. Everything here runs at PASSIVE_LEVEL.
#pragma once

#include "chips/7j17/Chip7J17Configuration.h"
#include "chips/hal/ChipHal.h"
#include "hal/ChipRegisterInterface.h"

class CAttenuatorUnit;
class CJQ7J17LedLoopbackFeatureUnit;

constexpr ULONG kChip7J17RegisterCount = 6;

class CHal7J17 final : public CChipHal10, public ChipRegisterInterface {
 public:
  CHal7J17(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);
  ~CHal7J17() override;

  NTSTATUS ProbHW() override;
  NTSTATUS InitChipRegisters(ULONG Value) override;
  // Only the status thread, when the probe turned it on; the units are not started or stopped.
  NTSTATUS Start() override;
  NTSTATUS Stop() override;

  // ChipRegisterInterface: a HID output report {0x20, value low, value high, register}.
  NTSTATUS WriteChipRegister(ULONG RegisterIndex, USHORT Value, USHORT Mask) override;

  // A renamed engine registers every engine again through the speaker terminal's unit change.
  NTSTATUS AnnounceRenamedEngine(StreamEngineBaseInterface* Engine) override;
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;
  NTSTATUS UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) override;

  const Chip7J17Switches& Switches() const { return m_Switches; }
  USHORT CachedRegister(ULONG RegisterIndex) const { return m_Registers[RegisterIndex].Value; }
  BOOLEAN PollsStatus() const { return m_PollsStatus; }
  CAttenuatorUnit* Attenuator() const { return m_Attenuator; }

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;
  CUSBStream* NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) override;
  NTSTATUS InitStreamEngine(CUSBStream* Stream, ULONG Direction) override;
  void RunStatusThread() override;

 private:
  struct CachedRegisterEntry {
    USHORT Value;
    USHORT Flags;
  };

  void ResetRegisterCache();
  NTSTATUS ReadVersion(UsbDeviceInterface* Usb);
  BOOLEAN ExpectedRevision() const;
  void ReadSwitches();
  void ApplyDeviceRules();
  NTSTATUS RewriteConfiguration(UsbDeviceInterface* Usb);
  NTSTATUS AddRenderProcessing();
  NTSTATUS ReadStatusReport(PURB Urb, UCHAR* Report);
  void PollStatus(PURB Urb);
  void ForceLoopbackMute(UCHAR Forced);

  Chip7J17Switches m_Switches = {};
  CachedRegisterEntry m_Registers[kChip7J17RegisterCount] = {};
  UCHAR m_Version9 = 0;
  UCHAR m_Version8 = 0;
  BOOLEAN m_PollsStatus = FALSE;
  KTIMER m_PollTimer;
  CAttenuatorUnit* m_Attenuator = nullptr;
  // Unit 11 as the parser made it, when it is the LED loopback class; the HAL's unit list owns it.
  CJQ7J17LedLoopbackFeatureUnit* m_LedLoopback = nullptr;
};
