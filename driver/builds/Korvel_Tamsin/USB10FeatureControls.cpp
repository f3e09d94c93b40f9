// The second build's UAC1 feature unit creates one feature control per supported selector.
// Paged, PASSIVE_LEVEL.
#include "builds/Korvel_Tamsin/FeatureControls.h"
#include "uac1/USB10FeatureUnit.h"

namespace {

// In creation order.
constexpr ULONG kUac1Selectors[] = {1, 2, 3, 4, 5, 7, 10, 140};
constexpr FeatureControlPool kUac1ControlPool = {kTagUa10, STATUS_MEMORY_NOT_ALLOCATED};

}  // namespace

NTSTATUS CUSB10FeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  m_TypeCode = kUac1FeatureUnit;
  const ULONG source = m_Descriptor[4];
  NTSTATUS status = InitSourceIds(1, &source);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return CreateFeatureControls(this, this, m_Hal, kUac1ControlPool, kUac1Selectors, ARRAYSIZE(kUac1Selectors), nullptr);
}
