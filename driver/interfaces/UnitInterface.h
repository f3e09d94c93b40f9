// The unit interfaces the HAL base walks: every unit's UnitInterface, and the selector pair
// through which units behind a selector input learn which input is selected.
#pragma once

#include <portcls.h>

// {200AFF7F-71A4-4FFC-BF4F-61F2B8A522B5}
inline constexpr GUID IID_UnitInterface = {
    0x200AFF7F, 0x71A4, 0x4FFC, {0xBF, 0x4F, 0x61, 0xF2, 0xB8, 0xA5, 0x22, 0xB5}};

struct UnitInterface : public IUnknown {
  virtual ULONG GetUnitId() = 0;
  virtual ULONG GetUnitType() = 0;
  virtual ULONG GetNumOfSourceId() = 0;
  // *count is lowered to the source count, then that many ids are copied.
  virtual NTSTATUS GetSourceId(ULONG* count, ULONG* ids) = 0;
  virtual NTSTATUS RestoreValues() = 0;
  virtual NTSTATUS Update() = 0;
  virtual NTSTATUS Start() = 0;
  virtual NTSTATUS Stop() = 0;
  virtual NTSTATUS InitSourceIds(ULONG count, const ULONG* ids) = 0;
};

constexpr ULONG kUnitTypeSelector = 4;

// {D31296ED-008B-4C8C-A239-4E6B322E9626}
inline constexpr GUID IID_SelectorInputInterface = {
    0xD31296ED, 0x008B, 0x4C8C, {0xA2, 0x39, 0x4E, 0x6B, 0x32, 0x2E, 0x96, 0x26}};

struct SelectorInputInterface : public IUnknown {
  virtual NTSTATUS SelectorChanging(ULONG newInput, ULONG oldInput) = 0;
  virtual NTSTATUS SetSelectedInput(ULONG input) = 0;
  virtual NTSTATUS SetInputNumber(ULONG input) = 0;
};

// {524FA5C2-9FBF-4FC8-B8D2-DC302DEDB0DF}
inline constexpr GUID IID_SelectorInterface = {
    0x524FA5C2, 0x9FBF, 0x4FC8, {0xB8, 0xD2, 0xDC, 0x30, 0x2D, 0xED, 0xB0, 0xDF}};

struct SelectorInterface : public IUnknown {
  virtual NTSTATUS GetSelectorValue(ULONG* input) = 0;  // 1-based
  virtual NTSTATUS SetSelectorValue(ULONG input) = 0;
  virtual NTSTATUS GetNumOfSelectorInput(ULONG* count) = 0;
  virtual NTSTATUS AddSelectorListener(SelectorInputInterface* listener) = 0;
};
