// This build's 094V1 variants; paged, PASSIVE_LEVEL.
#include "builds/Korvel_Tamsin/Hal094V1SecondBuild.h"

#include "chips/094v1/USB094V1Units.h"
#include "uac1/Uac1Terminal_tables.h"
#include "interfaces/UnitTypes.h"

namespace {

// The headset terminal type this build's chip terminal also accepts; both kReportedTypes and the
// kAllOutputs headset row use it.
constexpr USHORT kUsbTerminalHeadset = 0x0402;

// The terminal types an output terminal of either kind may report; both kinds pass this array with
// the count 3, so that count must change whenever the array does.
constexpr USHORT kReportedTypes[] = {kUsbTerminalSpeaker, kUsbTerminalHeadphones, kUsbTerminalHeadset};

// name, types it can be, effect unit, jacks, node information per entry, unlisted jack
const Chip094V1OutputKind kOutput = {"CUSB094V1OutputTerminalUnit",
                                     kReportedTypes,
                                     3,
                                     NewChip094V1EffectUnit<CUSB4M31EffectUnit>,
                                     &k4M31OutputJacks,
                                     TRUE,
                                     STATUS_UNSUCCESSFUL};
// Differs from kOutput only in its name and its effect-unit factory, which makes the surround
// unit; as there, TRUE gives each node its own entry's device information, and STATUS_UNSUCCESSFUL
// answers a jack position not listed in k4M31OutputJacks.
const Chip094V1OutputKind kBrannochOutput = {"CUSBBrannoch094V1OutputTerminalUnit",
                                             kReportedTypes,
                                             3,
                                             NewChip094V1EffectUnit<CUSBBrannoch094V1SurroundUnit>,
                                             &k4M31OutputJacks,
                                             TRUE,
                                             STATUS_UNSUCCESSFUL};

// descriptor type, terminal-type index, terminal class
const Chip094V1OutputRow kAllOutputs[] = {{kUsbTerminalHeadphones, kTerminalHeadphone, &kOutput},
                                          {kUsbTerminalSpeaker, kTerminalSpeaker, &kOutput},
                                          {kUsbTerminalHeadset, kTerminalHeadSet, &kOutput}};
// The rows of kAllOutputs without the headset, so a headset descriptor finds no row on the variant
// that uses this table.
const Chip094V1OutputRow kHeadphonesAndSpeaker[] = {{kUsbTerminalHeadphones, kTerminalHeadphone, &kOutput},
                                                    {kUsbTerminalSpeaker, kTerminalSpeaker, &kOutput}};
// Headphones alone, served by the shared terminal class.
const Chip094V1OutputRow kHeadphones[] = {{kUsbTerminalHeadphones, kTerminalHeadphone, &kOutput}};
// The same headphone row, but built with the Brannoch terminal class and its surround effect unit.
const Chip094V1OutputRow kBrannochHeadphones[] = {{kUsbTerminalHeadphones, kTerminalHeadphone, &kBrannochOutput}};

// Expands to a table followed by its element count as two initialiser fields, so each variant's
// count always follows its table; it is only correct on a true array, never on a pointer.
#define OUTPUTS(table) table, ULONG(sizeof(table) / sizeof(table[0]))
using K = UsbHalKind;
// kind, feature unit, chip terminal outputs
const Chip094V1Variant kVariants[] = {
    {K::Hal094V1A, NewUac1FeatureUnit<CUSBAb094V1FeatureUnit>, OUTPUTS(kAllOutputs)},
    {K::Hal094V1B, NewUac1FeatureUnit<CUSB10FeatureUnit>, OUTPUTS(kAllOutputs)},
    {K::Hal094V1C, NewUac1FeatureUnit<CUSBAb094V1FeatureUnit>, OUTPUTS(kHeadphonesAndSpeaker)},
    {K::Hal094V1D, NewUac1FeatureUnit<CUSBAb094V1FeatureUnit>, OUTPUTS(kAllOutputs)},
    {K::HalBrannoch094V1, NewUac1FeatureUnit<CUSB10FeatureUnit>, OUTPUTS(kBrannochHeadphones)},
    {K::HalDuvik094V1, NewUac1FeatureUnit<CUSBDuvik094V1FeatureUnit>, OUTPUTS(kHeadphones)},
};

}  // namespace

// The variant is picked from kVariants by Row.Kind while the base class is being built, so
// CHal094V1 parses with that variant's feature unit and output rows from the start.
CHal094V1SecondBuild::CHal094V1SecondBuild(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId,
                                           USHORT ProductId, UCHAR Mode)
    : CHal094V1(Row, OuterUnknown, VendorId, ProductId, Mode,
                Chip094V1VariantOf(kVariants, ULONG(sizeof(kVariants) / sizeof(kVariants[0])), Row.Kind)) {}
