// This build's own HALs of chip families: the 5W72, which only this build knows, and the 094V1
// family with this build's parsers and terminals.
#include "chips/hal/ChipHal_tables.h"

#include "builds/Korvel_Tamsin/Hal094V1SecondBuild.h"
#include "builds/Korvel_Tamsin/Hal5W72.h"

namespace {

using K = UsbHalKind;

struct FamilyHalRow {
  UsbHalKind Kind;
  PFN_CREATE_CHIP_HAL Create;
};

// kind, family HAL
const FamilyHalRow kFamilyHals[] = {
    {K::Hal5W72, CreateChipHalOf<CHal5W72>},
    {K::Hal094V1A, CreateChipHalOf<CHal094V1SecondBuild>},
    {K::Hal094V1B, CreateChipHalOf<CHal094V1SecondBuild>},
    {K::Hal094V1C, CreateChipHalOf<CHal094V1SecondBuild>},
    {K::Hal094V1D, CreateChipHalOf<CHal094V1SecondBuild>},
    {K::HalBrannoch094V1, CreateChipHalOf<CHal094V1SecondBuild>},
    {K::HalDuvik094V1, CreateChipHalOf<CHal094V1SecondBuild>},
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
