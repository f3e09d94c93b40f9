// A device for the HAL factory's decision: string descriptors and vendor "other" reads from a
// script, with a log of every request in the order the factory sent it.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "factory/UsbHalFactory.h"

namespace haltest {

struct ProbeRequest {
    enum Kind { String, Read, Write } What;
    UCHAR Request;  // the string index for String
    USHORT Value;
    USHORT Index;
    std::vector<UCHAR> Bytes;  // Write: the data stage
    bool operator==(const ProbeRequest&) const = default;
};

inline ProbeRequest StringRead(UCHAR index) { return {ProbeRequest::String, index, 0, 0, {}}; }
inline ProbeRequest RegisterRead(UCHAR request, USHORT value) { return {ProbeRequest::Read, request, value, 0, {}}; }

class ScriptedProbe : public UsbHalProbeAccess {
public:
    std::map<UCHAR, std::u16string> Strings;
    // Raw answers by index, validated as the device path validates them: bytes as received.
    std::map<UCHAR, std::vector<UCHAR>> RawStrings;
    // Vendor request 0 reads by wValue; absent ones fail. An empty answer moves nothing.
    std::map<USHORT, std::vector<UCHAR>> Registers;
    std::vector<ProbeRequest> Log;
    bool NoStringBuffer = false;  // every string read finds no pool for its buffers

    NTSTATUS ReadChipIdString(UCHAR Index, ChipIdString* Id) override {
        Log.push_back(StringRead(Index));
        if (NoStringBuffer) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (auto raw = RawStrings.find(Index); raw != RawStrings.end()) {
            return ChipIdStringFromDescriptor(raw->second.data(), ULONG(raw->second.size()), Id);
        }
        auto it = Strings.find(Index);
        if (it == Strings.end()) {
            return STATUS_UNSUCCESSFUL;
        }
        UCHAR buffer[ChipIdString::kBufferBytes] = {};
        const size_t units = std::min<size_t>(it->second.size(), ChipIdString::kMaxUnits);
        buffer[0] = UCHAR(2 + 2 * units);
        buffer[1] = 3;
        for (size_t i = 0; i < units; ++i) {
            buffer[2 + 2 * i] = UCHAR(it->second[i]);
            buffer[3 + 2 * i] = UCHAR(it->second[i] >> 8);
        }
        return ChipIdStringFromDescriptor(buffer, buffer[0], Id);
    }

    NTSTATUS ReadRegister(UCHAR Request, USHORT Value, UCHAR* Buffer, ULONG* Length) override {
        Log.push_back(RegisterRead(Request, Value));
        auto it = Registers.find(Request == 0 ? Value : USHORT(0x100 | Request));
        if (it == Registers.end()) {
            *Length = 0;
            return STATUS_UNSUCCESSFUL;
        }
        const ULONG n = std::min<ULONG>(*Length, ULONG(it->second.size()));
        if (n > 0) std::memcpy(Buffer, it->second.data(), n);
        *Length = n;
        return STATUS_SUCCESS;
    }

    NTSTATUS WriteRegister(UCHAR Request, USHORT Value, USHORT Index, UCHAR* Buffer, ULONG* Length) override {
        Log.push_back({ProbeRequest::Write, Request, Value, Index,
                       Buffer != nullptr ? std::vector<UCHAR>(Buffer, Buffer + *Length) : std::vector<UCHAR>{}});
        return STATUS_SUCCESS;
    }

    std::vector<ProbeRequest> Writes() const {
        std::vector<ProbeRequest> writes;
        std::copy_if(Log.begin(), Log.end(), std::back_inserter(writes),
                     [](const ProbeRequest& r) { return r.What == ProbeRequest::Write; });
        return writes;
    }
    std::vector<UCHAR> StringReads() const {
        std::vector<UCHAR> reads;
        for (const ProbeRequest& r : Log)
            if (r.What == ProbeRequest::String) reads.push_back(r.Request);
        return reads;
    }
};

// Registers keyed for ScriptedProbe: request 0 by its wValue, other requests as 0x100 | request.
inline USHORT OtherRequest(UCHAR request) { return USHORT(0x100 | request); }

}  // namespace haltest
