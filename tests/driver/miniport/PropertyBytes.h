// Byte builders for property rows: instances and values as KS carries them.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include <portcls.h>

namespace miniport_test {

// Packs each LONG in host byte order, 4 bytes each: {1, -1} gives 8 bytes.
inline std::vector<UCHAR> Words(std::initializer_list<LONG> words)
{
    std::vector<UCHAR> bytes(words.size() * sizeof(LONG));
    size_t offset = 0;
    for (LONG word : words) {
        std::memcpy(bytes.data() + offset, &word, sizeof(word));
        offset += sizeof(word);
    }
    return bytes;
}

inline std::vector<UCHAR> GuidBytes(const GUID& guid)
{
    std::vector<UCHAR> bytes(sizeof(GUID));
    std::memcpy(bytes.data(), &guid, sizeof(GUID));
    return bytes;
}

// Joins the parts in the given order.
inline std::vector<UCHAR> Concat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

inline std::vector<UCHAR> Prefix(const std::vector<UCHAR>& bytes, size_t count)
{
    // A count past the end gives the whole vector, which suits buffers cut short on purpose.
    return std::vector<UCHAR>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(count, bytes.size())));
}

constexpr LONG kDb = 65536;

} // namespace miniport_test
