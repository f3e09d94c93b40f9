// The 5H81 chip's terminals: its microphone is the 4M31's, and its speaker and headphone
// terminals are the 4M31's output terminal with the 5H81's data: a speaker answers four jacks
// (front, centre and LFE, back, side), headphones one, and the device may report no other type.
// The speaker carries the chip effect unit. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "USB4M31Units.h"

using CUSB5H81InputTerminal = CUSB4M31InputTerminal;
using CUSB5H81OutputTerminal = CUSB4M31OutputTerminal;

// What the 5H81's terminals allocate with.
extern const UacTerminalRequests k5H81TerminalRequests;
extern const Chip4M31OutputKind k5H81Output;
