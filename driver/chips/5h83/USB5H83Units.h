// The 5H83 chip's descriptor units, and the 5H84's, which are the same classes under the 5H84's
// names and tag: a feature unit that sets volume unrounded and keeps the class unit for the
// vendor effect switch, and the 4M31 microphone and output terminals. Each chip's set is a row
// of names and a tag. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "uac1/USB10FeatureUnit.h"
#include "chips/4m31/USB4M31Units.h"

// The class feature unit with a chip's variant.
template <const Uac1FeatureVariant& Variant>
class CChip5H8xFeatureUnit final : public CUSB10FeatureUnit {
 public:
  CChip5H8xFeatureUnit(PUNKNOWN Outer, ULONG UnitId) : CUSB10FeatureUnit(Outer, UnitId, Variant) {}
};

// One chip's unit classes and the tag of everything its parsers and units allocate.
template <const Uac1FeatureVariant& Feature, const Chip4M31TerminalNames& Terminals>
struct Chip5H8xUnits {
  using FeatureUnit = CChip5H8xFeatureUnit<Feature>;
  using InputTerminal = CChip4M31InputTerminal<Terminals>;
  using OutputTerminal = CChip4M31OutputTerminal<Terminals>;
  static constexpr ULONG Tag = Terminals.Requests.Tag;
  static_assert(Feature.Tag == Terminals.Requests.Tag, "one tag per chip");
};

// volume kind, the vendor switch has its unit, tag
inline constexpr Uac1FeatureVariant k5H83Feature = {VolumeKind::Chip, TRUE, kTagChip5H83, TRUE};
inline constexpr Uac1FeatureVariant k5H84Feature = {VolumeKind::Chip, TRUE, kTagChip5H84, TRUE};
// output terminal name, requests, output jacks, types the device may report
inline constexpr Chip4M31TerminalNames k5H83Terminals = {
    "CUSB5H83OutputTerminal", Uac1VendorTerminalRequests(kTagChip5H83),
    &k4M31OutputJacks,        k4M31ReportedTypes,
    k4M31ReportedTypeCount,   FALSE};
inline constexpr Chip4M31TerminalNames k5H84Terminals = {
    "CUSB5H84OutputTerminal", Uac1VendorTerminalRequests(kTagChip5H84),
    &k4M31OutputJacks,        k4M31ReportedTypes,
    k4M31ReportedTypeCount,   FALSE};

using Chip5H83Units = Chip5H8xUnits<k5H83Feature, k5H83Terminals>;
using Chip5H84Units = Chip5H8xUnits<k5H84Feature, k5H84Terminals>;

using CUSB5H83FeatureUnit = Chip5H83Units::FeatureUnit;
using CUSB5H83InputTerminal = Chip5H83Units::InputTerminal;
using CUSB5H83OutputTerminal = Chip5H83Units::OutputTerminal;
using CUSB5H84FeatureUnit = Chip5H84Units::FeatureUnit;
using CUSB5H84InputTerminal = Chip5H84Units::InputTerminal;
using CUSB5H84OutputTerminal = Chip5H84Units::OutputTerminal;
