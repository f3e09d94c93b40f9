#include "hal/SubdevicePrefix_tables.h"

// index: prefix
const PCWSTR kSubdevicePrefixes[kSubdevicePrefixCount] = {
    u"Stream",                       // 0
    u"SPK",                          // 1
    u"HP",                           // 2
    u"SPDIF",                        // 3
    u"HDMI",                         // 4
    u"DisplayPort",                  // 5
    u"Line",                         // 6
    u"Mic",                          // 7
    u"Aux",                          // 8
    u"CD",                           // 9
    u"Video",                        // 10
    u"FMic",                         // 11
    u"Telephone",                    // 12
    u"HandSet",                      // 13
    u"HeadSet",                      // 14
    u"Speakerphone",                 // 15
    u"StereoMix",                    // 16
    u"FHP",                          // 17
    u"EchoSuppressingSpeakerphone",  // 18
    u"CommSPK",                      // 19
    u"Rec",                          // 20
};
