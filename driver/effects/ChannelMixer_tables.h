// The down-mix matrices of ChannelMixer, plain and matrix-encoded.
#pragma once

#include <wdm.h>

struct DownmixMatrix {
  ULONG inputs;
  ULONG outputs;
  ULONG rows;       // channels written before an optional fold to one
  bool foldToMono;  // channel 0 becomes the mean of rows 0 and 1
  float plain[6][8];
  float encoded[6][8];
};

extern const DownmixMatrix kDownmixMatrices[];
extern const ULONG kDownmixMatrixCount;
