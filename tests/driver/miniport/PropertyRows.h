// One property case as a table row: the request KS sends and the reply it must get.
#pragma once

#include <gtest/gtest.h>

#include <testing/ks_port.h>

#include "PropertyBytes.h"

namespace miniport_test {

struct PropertyRow {
    const char* Name;
    ULONG Node;
    GUID Set;
    ULONG Id;
    ULONG Verb;
    std::vector<UCHAR> Instance;
    ULONG ValueSize;
    std::vector<UCHAR> Value;
    NTSTATUS Status;
    ULONG OutSize;
    std::vector<UCHAR> OutBytes;  // compared over its length
};

inline platform::ks::PropertyRequest RequestOf(const PropertyRow& row)
{
    platform::ks::PropertyRequest request;
    request.Node = row.Node;
    request.Set = row.Set;
    request.Id = row.Id;
    request.Verb = row.Verb;
    request.Instance = row.Instance;
    request.ValueSize = row.ValueSize;
    request.Value = row.Value;
    return request;
}

inline void ExpectReply(const PropertyRow& row, const platform::ks::PropertyReply& reply)
{
    EXPECT_EQ(reply.Status, row.Status);
    EXPECT_EQ(reply.ValueSize, row.OutSize);
    if (!row.OutBytes.empty()) {
        EXPECT_EQ(Prefix(reply.Value, row.OutBytes.size()), row.OutBytes);
    }
}

// The KSPROPERTY_DESCRIPTION a BASICSUPPORT answer starts with.
inline std::vector<UCHAR> Description(ULONG access, ULONG size, const GUID& typeSet, ULONG typeId, ULONG members)
{
    return Concat({Words({static_cast<LONG>(access), static_cast<LONG>(size)}), GuidBytes(typeSet),
                   Words({static_cast<LONG>(typeId), 0, static_cast<LONG>(members), 0})});
}

} // namespace miniport_test
