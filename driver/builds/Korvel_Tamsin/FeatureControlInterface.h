// FeatureControlInterface: what a feature unit of the second build offers the feature controls
// it creates, one control selector at a time. Channel 0 is the master channel; levels are
// 16.16 fixed-point dB. PASSIVE_LEVEL, synchronous device requests.
#pragma once

#include <portcls.h>

// {AE45E80C-D8A3-4E59-B8DF-C0EC0B62F3CC}
inline constexpr GUID IID_FeatureControlInterface = {
    0xAE45E80C, 0xD8A3, 0x4E59, {0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62, 0xF3, 0xCC}};

struct FeatureControlInterface : public IUnknown {
    virtual NTSTATUS GetChannelCount(ULONG selector, ULONG* count) = 0;
    // STATUS_UNSUCCESSFUL when the count cannot be read or the channel is not below it.
    virtual NTSTATUS IsChannelSupported(ULONG selector, ULONG channel, ULONG* flag) = 0;
    virtual NTSTATUS GetBoolValue(ULONG selector, ULONG channel, UCHAR* value) = 0;
    virtual NTSTATUS SetBoolValue(ULONG selector, ULONG channel, UCHAR value) = 0;
    virtual NTSTATUS GetLevelValue(ULONG selector, ULONG channel, LONG* value) = 0;
    virtual NTSTATUS SetLevelValue(ULONG selector, ULONG channel, LONG value) = 0;
    virtual NTSTATUS GetLevelRange(ULONG selector, LONG* maximum, LONG* minimum, LONG* resolution) = 0;
};

// Feature-unit control selectors; bit 7 marks the vendor controls of the unit's vendor block.
constexpr ULONG kSelectorMute = 1;
constexpr ULONG kSelectorVolume = 2;
constexpr ULONG kSelectorVendorBit = 0x80;

// Selectors whose level travels as one byte in 0.25 dB steps (bass, mid, treble, AGC, bass
// boost, loudness); every other level is two bytes in 1/256 dB.
inline bool IsOneByteLevel(ULONG selector)
{
    return selector == 3 || selector == 4 || selector == 5 || selector == 7 || selector == 9 || selector == 10;
}

// The wire forms of a level: scaled to and from 16.16 dB.
inline LONG LevelFromDevice(const UCHAR* bytes, ULONG length)
{
    if (length == 1) {
        return LONG(static_cast<signed char>(bytes[0])) * 16384;
    }
    return LONG(static_cast<SHORT>(bytes[0] | (bytes[1] << 8))) * 256;
}

inline void LevelToDevice(LONG value, UCHAR* bytes, ULONG length)
{
    const LONG wire = length == 1 ? (value >> 14) : (value >> 8);
    bytes[0] = UCHAR(wire);
    bytes[1] = UCHAR(wire >> 8);
}
