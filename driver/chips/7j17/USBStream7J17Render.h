// CUSBStream7J17Render: the UAC1 render stream of the 7J17 chip. It sends no feedback, sets
// the chip's rate and data-kind register bits for each format it opens, and offers the formats
// its output terminal's type carries (96 kHz PCM, AC-3 pass-through over S/PDIF).
// IRQL: OpenStream and SetName at PASSIVE_LEVEL; the data path as CUSBStream10Render.
#pragma once

#include "hal/ChipRegisterInterface.h"
#include "uac1/USBStream10.h"

class CUSBStream7J17Render : public CUSBStream10Render {
 public:
  CUSBStream7J17Render(PUNKNOWN Outer, ULONG InterfaceNumber);

  NTSTATUS Init(ULONG Direction, AudioHalInterface* Hal, ChipRegisterInterface* Chip);
  using CUSBStream10Render::Init;

  // StreamEngineBaseInterface
  NTSTATUS SetName(const WCHAR* Name) override;

 protected:
  NTSTATUS SelectForClient(ULONG AlternateSetting, StreamClientRecord* Client) override;

 private:
  void ProgramChip(const WAVEFORMATEXTENSIBLE& Format);
  NTSTATUS OfferFormatsFor(ULONG TerminalTypeIndex);

  ChipRegisterInterface* m_Chip = nullptr;
};
