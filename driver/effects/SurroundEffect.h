// SurroundEffect: the virtual-surround headphone effect as the DSP units see it. It owns one
// surround host and engine, keeps a parameter set for surround on and one for surround off,
// a room size and an active switch, and renders a multichannel block to two headphone
// channels; without a usable engine it falls back to a plain down-mix.
//
// A plain object in the owner's non-paged memory; the owner serialises every call. Construct,
// SetFormat and the destructor run at PASSIVE_LEVEL; the setters and Process may run at
// DISPATCH_LEVEL and allocate nothing.
#pragma once

#include <mmreg.h>
#include <wdm.h>

class SurroundHost;

class SurroundEffect {
 public:
  static SurroundEffect* Construct(void* memory);
  virtual ~SurroundEffect();
  static void operator delete(void* block) noexcept;

  // -1 without an engine; otherwise the host's answer for the record's rate (1 set up, 0 not).
  LONG SetFormat(const WAVEFORMATEXTENSIBLE* format);
  void SetActive(ULONG active) { m_Active = active; }
  void SetEnabled(ULONG enabled);
  // Levels 0..4 are 5, 10, 15, 20, 30; any other value is kept as it is.
  void SetSize(ULONG level);
  void SetEngineFlag(ULONG flag);
  void SetOnMode(ULONG mode);
  void SetOnPreset(ULONG preset);
  void SetOnVariant(ULONG variant);
  void SetOffMode(ULONG mode);
  void SetOffPreset(ULONG preset);
  void SetOffVariant(ULONG variant);

  ULONG GetEnabled() const { return m_Enabled; }
  ULONG GetEngineFlag() const { return m_EngineFlag; }
  ULONG GetOnMode() const { return m_On.mode; }
  ULONG GetOnVariant() const { return m_On.variant; }
  ULONG GetOffMode() const { return m_Off.mode; }
  ULONG GetOffVariant() const { return m_Off.variant; }
  ULONG GetSize() const { return m_Size; }
  SurroundHost* Host() const { return m_Engine; }

  // The engine's preset number of a variant and preset; -1 for an unknown preset.
  static LONG PresetNumber(ULONG variant, ULONG preset);

  // In place on the channel buffers; the result is in channels 0 and 1.
  void Process(float* const* channels, ULONG frames);

 private:
  struct ParameterSet {
    ULONG mode;
    ULONG preset;
    ULONG variant;
  };

  SurroundEffect() = default;
  void ApplySet(const ParameterSet& set);
  void ApplySize();

  SurroundHost* m_Engine = nullptr;
  ULONG m_Enabled = 0;
  ULONG m_Active = 0;
  ULONG m_EngineFlag = 1;
  ParameterSet m_On = {1, 40, 0};
  ParameterSet m_Off = {1, 40, 0};
  ULONG m_Size = 20;
  ULONG m_Channels = 8;
};

// The fallback: one input to output 0, two inputs (or other than two outputs) copied, more
// down-mixed to stereo at 1 / gain. Inputs beyond the count read as silence.
void ConvertChannels(float* const* outputs, ULONG outputCount, float* const* inputs, ULONG inputCount, ULONG frames,
                     float gain);
