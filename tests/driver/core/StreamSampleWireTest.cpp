// The sample form of a stream's wire against its client's, from the setting it selects: one-byte
// Type I PCM is signed on the wire and the client's 8-bit PCM unsigned, PCM8 is unsigned on both
// sides, and nothing wider or of another type is touched.
#include <gtest/gtest.h>

#include <vector>

#include "stream/StreamSampleWire.h"

namespace {

struct WireRow {
    const char* what;
    UCHAR formatType;
    UCHAR subframeBytes;
    BOOLEAN unsignedBytes;
    UCHAR clientSilence;
    UCHAR wireSilence;
    bool flips;
};

const WireRow kRows[] = {
    {"one-byte Type I PCM", 1, 1, FALSE, 0x80, 0x00, true},
    {"one-byte PCM8", 1, 1, TRUE, 0x80, 0x80, false},
    {"16-bit PCM", 1, 2, FALSE, 0x00, 0x00, false},
    {"a PCM8 mark on a wider setting", 1, 2, TRUE, 0x00, 0x00, false},
    {"32-bit PCM or float", 1, 4, FALSE, 0x00, 0x00, false},
    {"a Type III setting", 3, 2, FALSE, 0x00, 0x00, false},
    {"the zero-bandwidth setting", 0, 0, FALSE, 0x00, 0x00, false},
};

TEST(StreamSampleWire, EachSettingGivesItsSilencesAndWhetherTheTopBitFlips) {
    for (const WireRow& row : kRows) {
        SCOPED_TRACE(row.what);
        StreamSettingRecord setting = {};
        setting.FormatType = row.formatType;
        setting.SubframeBytes = row.subframeBytes;
        setting.UnsignedBytes = row.unsignedBytes;
        const StreamSampleWire wire = StreamSampleWire::For(&setting);
        EXPECT_EQ(wire.ClientSilence, row.clientSilence);
        EXPECT_EQ(bool(wire.FlipsTopBit), row.flips);

        std::vector<UCHAR> client = {0x00, 0x01, 0x7F, 0x80, 0xC0, 0xFF};
        std::vector<UCHAR> bytes = client;
        wire.ToWire(bytes.data(), ULONG(bytes.size()));
        for (size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(bytes[i], row.flips ? UCHAR(client[i] ^ 0x80) : client[i]) << i;
        }
        // The client's silence is the wire's silence on the other side.
        UCHAR silence = wire.ClientSilence;
        wire.ToWire(&silence, 1);
        EXPECT_EQ(silence, row.wireSilence);
        wire.ToClient(bytes.data(), ULONG(bytes.size()));
        EXPECT_EQ(bytes, client);
    }
    const StreamSampleWire none = StreamSampleWire::For(nullptr);
    EXPECT_FALSE(none.FlipsTopBit);
    EXPECT_EQ(none.ClientSilence, 0);
}

}  // namespace
