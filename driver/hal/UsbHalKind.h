// The HAL classes a device can be driven by: the factory chooses one, and each chip HAL's row
// names the one it is.
#pragma once

#include <wdm.h>

// Every HAL class the factory can choose. The order is that of UsbHalClassTable.
enum class UsbHalKind : UCHAR {
  HalUAC10,
  HalUAC20,
  HalBrannoch094V1,
  Hal7J17,
  Hal7J14,
  Hal7J29,
  Hal352Q,
  Hal352T,
  Hal094V1,
  Hal094V1B,
  Hal094V1C,
  Hal094V1D,
  HalDuvik094V1,
  Hal4M62,
  Hal5H81,
  Hal5H83,
  Hal5H83B,
  Hal5H83C,
  Hal5H83D,
  Hal5H83E,
  Hal5H83F,
  Hal4M31,
  Hal4M31B,
  Hal4M31C,
  Hal5H84,
  HalCalvane093V1,
  HalJVR093V1WQK,
  HalAb093V1,
  HalQTV2R58V1J48E,
  HalQTV2R58V1J48QUORA,
  HalKZL2R58V1WQK,
  Hal2R58V1,
  Hal2R58V2,
  // Classes only the second build names.
  Hal094V1A,
  Hal5H83A,
  Hal4M31A,
  Hal5W72,
  Count
};

// The class name of Kind, as traces and reports give it; the factory's class table holds it.
PCSTR UsbHalKindName(UsbHalKind Kind);
