// The 5H81 chip's terminals: its microphone is the 4M31's, and its speaker and headphone
// terminals are the 4M31's output terminal with the 5H81's data: a speaker answers four jacks
// (front, centre and LFE, back, side), headphones one, and the device may report no other type.
// The speaker carries the chip effect unit. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "chips/4m31/USB4M31Units.h"

// The 5H81 terminals' names, tag and jacks.
extern const Chip4M31TerminalNames k5H81Terminals;

using CUSB5H81InputTerminal = CChip4M31InputTerminal<k5H81Terminals>;
using CUSB5H81OutputTerminal = CChip4M31OutputTerminal<k5H81Terminals>;
