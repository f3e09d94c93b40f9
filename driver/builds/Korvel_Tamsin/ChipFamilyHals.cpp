// This build's own HALs of chip families: the 5W72, which only this build knows.
#include "ChipHal_tables.h"

#include "Hal5W72.h"

namespace {

using K = UsbHalKind;

struct FamilyHalRow {
  UsbHalKind Kind;
  PFN_CREATE_CHIP_HAL Create;
};

// kind, family HAL
const FamilyHalRow kFamilyHals[] = {
    {K::Hal5W72, CreateChipHalOf<CHal5W72>},
};

}  // namespace

PFN_CREATE_CHIP_HAL ChipBuildFamilyHal(UsbHalKind Kind) {
  for (const FamilyHalRow& row : kFamilyHals) {
    if (row.Kind == Kind) {
      return row.Create;
    }
  }
  return nullptr;
}
