// The second build's UAC2 feature unit creates one feature control per supported selector.
// Paged, PASSIVE_LEVEL.
#include "builds/Korvel_Tamsin/FeatureControls.h"
#include "uac2/USB20FeatureUnit.h"
#include "uac2/Uac2Requests.h"

namespace {

// In creation order.
constexpr ULONG kUac2Selectors[] = {1, 2, 3, 4, 5, 7, 10, 12, 144, 130, 141, 142};
constexpr FeatureControlPool kUac2ControlPool = {kTagUa20, STATUS_INSUFFICIENT_RESOURCES};

}  // namespace

// Each control is recorded, so that a status interrupt naming its selector refreshes it.
NTSTATUS CUSB20FeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  NTSTATUS status = InitUnitSource();
  if (!NT_SUCCESS(status)) {
    return status;
  }
  CreatedFeatureControls created = {m_SubUnitControls, m_SubUnitIds, kMaxSubUnits, 0};
  status =
      CreateFeatureControls(this, this, m_Hal, kUac2ControlPool, kUac2Selectors, ARRAYSIZE(kUac2Selectors), &created);
  m_SubUnitCount = created.Count;
  return status;
}
