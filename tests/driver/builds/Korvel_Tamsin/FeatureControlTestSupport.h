// What the second build's feature-control tests share: a feature unit's controls and their
// interfaces, which the HAL keeps (callers do not release them).
#pragma once

#include <vector>

#include "uac1/HalUAC10.h"

namespace feature_test {

inline std::vector<UnitInterface*> ControlsOf(CHalUAC10* hal, ULONG featureUnit) {
    CUSBUnit* unit = nullptr;
    std::vector<UnitInterface*> controls;
    if (!NT_SUCCESS(hal->GetUsbUnitById(featureUnit, &unit))) return controls;
    ULONG count = 0;
    unit->GetSourceUnitCount(&count);
    for (ULONG i = 0; i < count; ++i) {
        UnitInterface* control = nullptr;
        if (NT_SUCCESS(unit->GetSourceUnit(i, &control))) controls.push_back(control);
    }
    return controls;
}

// The feature unit's control of this type; the n-th when it has several.
inline UnitInterface* ControlOf(CHalUAC10* hal, ULONG featureUnit, ULONG type, size_t n = 0) {
    for (UnitInterface* control : ControlsOf(hal, featureUnit)) {
        if (control->GetUnitType() == type && n-- == 0) return control;
    }
    return nullptr;
}

template <typename Interface>
Interface* Query(UnitInterface* unit, const GUID& iid) {
    PVOID out = nullptr;
    if (unit == nullptr || !NT_SUCCESS(unit->QueryInterface(iid, &out))) return nullptr;
    static_cast<Interface*>(out)->Release();
    return static_cast<Interface*>(out);
}

}  // namespace feature_test
