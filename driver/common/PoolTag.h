// Pool tags: four characters in the order they appear in memory (and in pool reports), and
// the driver's tags, one place for all of them.
#pragma once

#include <wdm.h>

constexpr ULONG MakePoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
         static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

// Every pool tag of the driver, by component. The values are what pool reports show.

// common
constexpr ULONG kTagListNode = MakePoolTag("Lis\0");  // object list nodes
constexpr ULONG kTagTemp = MakePoolTag("Temp");       // short-lived buffers of every layer

// adapter
constexpr ULONG kTagAdapter = MakePoolTag("adap");
constexpr ULONG kTagIniFile = MakePoolTag("PINI");
constexpr ULONG kTagIniBuffer = MakePoolTag(" INI");
constexpr ULONG kTagHelp = MakePoolTag("hlep");        // value query buffers
constexpr ULONG kTagReadBuffer = MakePoolTag("pmet");  // hardware-key queries and string reads

// usb
constexpr ULONG kTagUsbDevObject = MakePoolTag("PcCr");  // the CUSBDev object
constexpr ULONG kTagUsbDev = MakePoolTag("USBd");        // its descriptors, lists and records
constexpr ULONG kTagUsbDevUrb = MakePoolTag("Urb\0");    // its synchronous URBs
constexpr ULONG kTagString = MakePoolTag("str ");

// hal
constexpr ULONG kTagHal = MakePoolTag("HALB");
constexpr ULONG kTagUac1 = MakePoolTag("UAC1");

// chip HALs: one tag per chip family, the tag of the family's HAL objects
constexpr ULONG kTagChip7J17 = MakePoolTag("7J17");
constexpr ULONG kTagChip7J14 = MakePoolTag("7J14");
constexpr ULONG kTagChip7J29 = MakePoolTag("7J29");
constexpr ULONG kTagChip352Q = MakePoolTag("352Q");
constexpr ULONG kTagChip352T = MakePoolTag("352T");
constexpr ULONG kTagChip4M62 = MakePoolTag("4M62");
constexpr ULONG kTagChip093V1 = MakePoolTag("90V1");
constexpr ULONG kTagChip4M31 = MakePoolTag("4M31");
constexpr ULONG kTagChip5H81 = MakePoolTag("5H81");
constexpr ULONG kTagChip5H83 = MakePoolTag("5H83");
constexpr ULONG kTagChip094V1 = MakePoolTag("90v4");
constexpr ULONG kTagChip5H84 = MakePoolTag("5H84");
constexpr ULONG kTagChip2R58 = MakePoolTag("2R58");
constexpr ULONG kTagChip5W72 = MakePoolTag("5W72");  // the second build's 5W72: its HAL and units

// units
constexpr ULONG kTagTopo = MakePoolTag("Topo");
constexpr ULONG kTagTerminal = MakePoolTag("TerT");
constexpr ULONG kTagTerm = MakePoolTag("Term");
constexpr ULONG kTagSelector = MakePoolTag("SelT");
constexpr ULONG kTagMixer = MakePoolTag("TMix");
constexpr ULONG kTagClock = MakePoolTag("cloc");
constexpr ULONG kTagAuat = MakePoolTag("AUAT");
constexpr ULONG kTagMute = MakePoolTag("MTag");
constexpr ULONG kTagVolume = MakePoolTag("VTag");
constexpr ULONG kTagDsps = MakePoolTag("DSPs");  // DSP units and the limiter's buffers
constexpr ULONG kTagUa10 = MakePoolTag("UA10");  // the UAC1 descriptor units' own allocations

// stream
constexpr ULONG kTagStre = MakePoolTag("Stre");
constexpr ULONG kTagUrb = MakePoolTag("URB ");
// The USB stream's own records: clients, format and alternate-setting records, the limiter.
constexpr ULONG kTagUsbs = MakePoolTag("USBS");
// UAC2 streams: the capture ring and the valid-alternate-settings request.
constexpr ULONG kTagUs20 = MakePoolTag("US20");
constexpr ULONG kTagUs10 = MakePoolTag("US10");

// chips
constexpr ULONG kTag4M62 = MakePoolTag("4M62");  // the 4M62 feature unit's sub-units
constexpr ULONG kTag94V1 = MakePoolTag("94V1");  // what the 094V1 family's units allocate
constexpr ULONG kTag8E06 = MakePoolTag("8E06");  // what the 7J14 chip's units allocate
constexpr ULONG kTag93V1 = MakePoolTag("93V1");  // what the Ab093V1 family's units allocate
constexpr ULONG kTagVlor = MakePoolTag("VLOR");  // chip effect units' buffers, processors, surround effect

// miniport
constexpr ULONG kTagTopology = MakePoolTag("TOPO");
constexpr ULONG kTagWaveRT = MakePoolTag("WAVC");
constexpr ULONG kTagNotify = MakePoolTag("CCST");
