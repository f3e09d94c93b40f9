// CChipEffectUnit: the chip effect units. Each is a device-specific switch (type 25) that the
// chip render stream also runs as a DSP unit: it keeps a processed (wet) and a plain stereo
// down-mix (dry) copy of every block and crossfades between them in 4 ms when its switch
// changes. Two parameters, surround mode and variant, steer its surround effect and live in
// "Settings". The family's members differ only in the traits below.
// IRQL: Init, StartDSP, the switch and parameter operations at PASSIVE_LEVEL; StopDSP, Process
// and Reset up to DISPATCH_LEVEL (Process holds the unit's spin lock for the whole block).
#pragma once

#include "chips/common/ChipEffectBlock.h"
#include "effects/EffectBlockProcessor.h"
#include "effects/SurroundEffect.h"
#include "units/UsbTopologyUnits.h"

// Where the switch value comes from at Init.
enum class ChipSwitchSource : UCHAR {
  DeviceThenSettings,  // the device's control, then the stored value when there is one
  SettingsOnly,        // the stored value, 0 without one; the device is never asked
};

// What SetSwitchValue and Update do.
enum class ChipSwitchWrite : UCHAR {
  Device,                 // written to the device; a refusal is returned and nothing kept
  DeviceIgnoringRefusal,  // written to the device; kept and stored whatever it answers
  SettingsOnly,           // kept and stored only; Update re-stores and answers INVALID_PARAMETER
};

// How the variant parameter reaches the surround effect.
enum class ChipVariantPolicy : UCHAR {
  Plain,      // any non-zero variant is variant 1 on both states
  Selection,  // 0 and 1 as given, 2 as 0, above 2 not applied; the engine flag is cleared
};

struct ChipEffectTraits {
  const char* Name;
  ULONG BufferTag;  // channel sets, processors and the surround effect
  ChipSwitchSource SwitchSource;
  ChipSwitchWrite SwitchWrite;
  ChipVariantPolicy Variant;
  BOOLEAN SurroundPass;  // the surround effect renders the wet set as well
};

// {C7600B33-1AA6-4383-918D-30D848BBAD3E}
inline constexpr GUID kChipEffectNodeGuid = {
    0xC7600B33, 0x1AA6, 0x4383, {0x91, 0x8D, 0x30, 0xD8, 0x48, 0xBB, 0xAD, 0x3E}};

class CChipEffectUnit : public CUSBDevSpecificSwitchUnit {
 public:
  static constexpr ULONG kParameters = 2;
  static constexpr ULONG kParamMode = 0;
  static constexpr ULONG kParamVariant = 1;

  CChipEffectUnit(PUNKNOWN outer, ULONG unitId, const ChipEffectTraits& traits);
  ~CChipEffectUnit() override;

  // Only a failure to reach the switch's owner fails; missing buffers or effect objects leave
  // the unit without processing.
  NTSTATUS Init(IUnknown* owner, ULONG control, PDEVICE_OBJECT deviceObject);
  using CUSBDevSpecificSwitchUnit::Init;

  // DevSpecificInterface
  NTSTATUS SetSwitchValue(UCHAR value) override;
  NTSTATUS GetParamValue(ULONG start, ULONG count, LONG* values) override;
  NTSTATUS SetParamValue(ULONG start, ULONG count, const LONG* values) override;
  NTSTATUS GetParamRange(ULONG index, ULONG* a, ULONG* b, ULONG* c) override;

  // UnitInterface
  NTSTATUS Update() override;

  // DspUnitInterface
  NTSTATUS Reserved1() override;
  NTSTATUS Reserved2() override;
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* format) override;
  NTSTATUS StopDSP() override;
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) override;
  NTSTATUS Reset() override;

  BOOLEAN Processes() const { return m_Surround != nullptr; }

 private:
  NTSTATUS InitSwitchFromSettings(ULONG control, PDEVICE_OBJECT deviceObject);
  void CreateSurround();
  void LoadParameters();
  void ApplyMode(ULONG mode);
  void ApplyVariant(ULONG variant);
  void ApplyPlainVariant(BOOLEAN on);
  void SelectVariant(ULONG variant);
  void StoreSwitch(UCHAR value);
  void PersistParameter(ULONG index);
  void RunBlock(float* const* channels, ULONG channelCount, ULONG frames);
  ULONG FramesPerMs() const { return m_EngineFormat.Format.nSamplesPerSec / 1000; }

  const ChipEffectTraits& m_Traits;
  LONG m_Params[kParameters] = {};
  SurroundEffect* m_Surround = nullptr;
  ChipChannelSets m_Sets;
  EffectBlockProcessor* m_WetProcessor = nullptr;
  EffectBlockProcessor* m_DryProcessor = nullptr;
  WAVEFORMATEXTENSIBLE m_EngineFormat = {};
  WAVEFORMATEXTENSIBLE m_FloatFormat = {};
  WAVEFORMATEXTENSIBLE m_SurroundFormat = {};
  UCHAR m_SwitchOn = 0;
};

// One class per member of the family, told apart by its traits.
template <const ChipEffectTraits& Traits>
class CChipEffect : public CChipEffectUnit {
 public:
  CChipEffect(PUNKNOWN outer, ULONG unitId) : CChipEffectUnit(outer, unitId, Traits) {}
};

// The vendor control a terminal's effect unit switches.
inline constexpr ULONG kChipEffectControl = 140;

class CAudioHal;
class CUSBUnit;

// Initialises effect as the switch of owner's control and attaches it to parent and the HAL's
// units; a null effect (no memory) is STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS AttachChipEffectUnit(CUSBUnit* parent, CAudioHal* hal, CChipEffectUnit* effect, IUnknown* owner,
                              ULONG control);
// The same for an effect unit the parent can do without: one the pool could not hold is left
// out with a trace, and the parent goes on.
NTSTATUS AttachOptionalChipEffectUnit(CUSBUnit* parent, CAudioHal* hal, CChipEffectUnit* effect, IUnknown* owner,
                                      ULONG control, const char* parentName);
