// The 4M62 feature unit and parser record; paged, PASSIVE_LEVEL.
#include "chips/4m62/USB4M62Units.h"

#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"

const Uac1ParserClasses k4M62ParserClasses = {NewUac1FeatureUnit<CUSB4M62FeatureUnit>, TRUE, FALSE};

namespace {

const Uac1FeatureVariant k4M62FeatureUnit = {VolumeKind::Volume, TRUE, kTag4M62, TRUE};

}  // namespace

CUSB4M62FeatureUnit::CUSB4M62FeatureUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10FeatureUnit(Outer, UnitId, k4M62FeatureUnit) {}

NTSTATUS CUSB4M62FeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  // A unit lacking the mute control fails with STATUS_INSUFFICIENT_RESOURCES before the class init
  // runs, whatever other controls it has.
  if (!Supports(kUac1ControlMute)) {
    HalTraceError("CUSB4M62FeatureUnit::InitFeatureUnit unit %u has no mute control", m_UnitId);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return CUSB10FeatureUnit::InitFeatureUnit();
}

NTSTATUS CUSB4M62FeatureUnit::CreateDeviceSwitch(ULONG Control, ULONG Id) {
  PAGED_CODE();
  // The chip effect unit stands in for the device switch of Control. It is allocated with the
  // variant's tag and given the caller's id.
  return AttachChipEffectUnit(this, m_Hal, new (NonPagedPoolNx, m_Variant.Tag) CUSB4M62EffectUnit(nullptr, Id),
                              static_cast<FeatureOnOffInterface*>(this), Control);
}
