// Format records from format type descriptors: rates, channel masks, sub-formats, refusals.
#include <gtest/gtest.h>

#include <vector>

#include "uac1/Uac1FormatList.h"
#include "UacDescriptorBuilder.h"

namespace {

using uac1test::UacDescriptorBuilder;

// Keeps each record in the order it arrives and always succeeds, so publishing is never stopped by
// the sink.
struct CollectingSink : Uac1FormatSink {
    std::vector<Uac1FormatRecord> Records;
    NTSTATUS AddFormat(const Uac1FormatRecord& record) override {
        Records.push_back(record);
        return STATUS_SUCCESS;
    }
};

// The format type descriptor that follows the 9-byte configuration header.
std::vector<UCHAR> FormatOnly(UacDescriptorBuilder builder) {
    // Same header strip as Feature: the configuration header is 9 bytes.
    std::vector<uint8_t> all = builder.Build();
    return std::vector<UCHAR>(all.begin() + 9, all.end());
}

// Returns the first Count rates of the list; callers compare them only when the status is a
// success.
std::vector<ULONG> RatesOf(const std::vector<UCHAR>& descriptor, NTSTATUS* status) {
    Uac1RateList rates;
    *status = Uac1FormatRates(UsbDescriptorView{descriptor.data(), ULONG(descriptor.size())}, &rates);
    return std::vector<ULONG>(rates.Rates, rates.Rates + rates.Count);
}

// A discrete list keeps its own order, while a continuous range yields the standard rates that lie
// inside it in ascending order, whichever bound comes first: 40000 to 50000 gives 44100 and 48000,
// 8001 to 10000 gives none, and an upper bound above 96000 is refused with
// STATUS_INVALID_PARAMETER.
TEST(Uac1FormatRates, DiscreteListsKeepTheirOrderAndRangesTakeTheStandardRatesInside) {
    struct RateCase {
        const char* What;
        std::vector<UCHAR> Descriptor;
        NTSTATUS Status;
        std::vector<ULONG> Rates;
    };
    const RateCase cases[] = {
        {"discrete", FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 2, 16, {48000, 44100, 96000})),
         STATUS_SUCCESS, {48000, 44100, 96000}},
        {"44100 to 48000", FormatOnly(UacDescriptorBuilder().FormatTypeIContinuous(2, 2, 16, 44100, 48000)),
         STATUS_SUCCESS, {44100, 48000}},
        {"40000 to 50000 rounds nothing up", FormatOnly(UacDescriptorBuilder().FormatTypeIContinuous(2, 2, 16, 40000, 50000)),
         STATUS_SUCCESS, {44100, 48000}},
        {"a range without a standard rate", FormatOnly(UacDescriptorBuilder().FormatTypeIContinuous(2, 2, 16, 8001, 10000)),
         STATUS_SUCCESS, {}},
        {"reversed bounds", FormatOnly(UacDescriptorBuilder().FormatTypeIContinuous(2, 2, 16, 96000, 88200)),
         STATUS_SUCCESS, {88200, 96000}},
        {"the whole table", FormatOnly(UacDescriptorBuilder().FormatTypeIContinuous(1, 2, 16, 8000, 96000)),
         STATUS_SUCCESS, {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000}},
        {"upper bound above 96000", FormatOnly(UacDescriptorBuilder().FormatTypeIContinuous(2, 2, 16, 44100, 192000)),
         STATUS_INVALID_PARAMETER, {}},
    };
    for (const RateCase& c : cases) {
        NTSTATUS status;
        std::vector<ULONG> rates = RatesOf(c.Descriptor, &status);
        EXPECT_EQ(status, c.Status) << c.What;
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(rates, c.Rates) << c.What;
        }
    }
}

// Render has masks for 1, 2, 4, 6 and 8 channels and 0 for 3; capture has masks for 1 and 2
// channels only, so 6 capture channels give 0.
TEST(Uac1ChannelMasks, ByDirectionAndChannelCount) {
    struct MaskCase {
        ULONG Direction;
        ULONG Channels;
        ULONG Mask;
    };
    const MaskCase cases[] = {
        {kEngineDirectionRender, 1, 0x4},  {kEngineDirectionRender, 2, 0x3},   {kEngineDirectionRender, 4, 0x33},
        {kEngineDirectionRender, 6, 0x3F}, {kEngineDirectionRender, 8, 0x63F}, {kEngineDirectionRender, 3, 0},
        {kEngineDirectionCapture, 1, 0x4}, {kEngineDirectionCapture, 2, 0x3},  {kEngineDirectionCapture, 6, 0},
    };
    for (const MaskCase& c : cases) {
        EXPECT_EQ(Uac1ChannelMask(c.Direction, c.Channels), c.Mask) << c.Direction << "/" << c.Channels;
    }
}

struct PublishCase {
    const char* What;
    std::vector<UCHAR> Descriptor;
    USHORT Tag;
    NTSTATUS Status;
    std::vector<Uac1SubFormat> SubFormats;  // of the records, in order
};

// Unusable formats and unknown tags produce no record but still return STATUS_SUCCESS. Tag 0x0002
// needs a one-byte subframe, tag 0x0003 a four-byte 32-bit one, and type III accepts only tag
// 0x2001. Channel counts of 0 or 9, subframes of 0 or 5 bytes, a 0 Hz rate, 0 bits and more bits
// than the subframe holds are skipped, while 20 bits in 3 bytes pass.
TEST(Uac1PublishFormats, TagsChooseTheSubFormatAndUnusableFormatsAreSkipped) {
    using S = Uac1SubFormat;
    const std::vector<UCHAR> stereo = FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 2, 16, {48000}));
    const std::vector<UCHAR> spdif = FormatOnly(UacDescriptorBuilder().FormatTypeIII(2, {48000}));
    const std::vector<UCHAR> bytes = FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 1, 8, {48000}));
    const std::vector<UCHAR> float32 = FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 4, 32, {48000}));
    const PublishCase cases[] = {
        {"PCM", stereo, 0x0001, STATUS_SUCCESS, {S::Pcm}},
        {"PCM8 in its one byte is PCM", bytes, 0x0002, STATUS_SUCCESS, {S::Pcm}},
        {"PCM8 in two bytes has no record", stereo, 0x0002, STATUS_SUCCESS, {}},
        {"IEEE float of 32 bits", float32, 0x0003, STATUS_SUCCESS, {S::IeeeFloat}},
        {"IEEE float in two bytes has no record", stereo, 0x0003, STATUS_SUCCESS, {}},
        {"the undefined type I tag has no record", stereo, 0x0000, STATUS_SUCCESS, {}},
        {"an unknown type I tag has no record", stereo, 0x0100, STATUS_SUCCESS, {}},
        {"A-law has no record", stereo, 0x0004, STATUS_SUCCESS, {}},
        {"mu-law has no record", stereo, 0x0005, STATUS_SUCCESS, {}},
        {"IEC 61937 AC-3 on type III is Dolby Digital alone", spdif, 0x2001, STATUS_SUCCESS,
         {S::Iec61937DolbyDigital}},
        {"an MPEG type III tag has no record", spdif, 0x2002, STATUS_SUCCESS, {}},
        {"a type III tag sharing a bit with AC-3 has no record", spdif, 0x1001, STATUS_SUCCESS, {}},
        {"type III without pass-through has no record", spdif, 0x0002, STATUS_SUCCESS, {}},
        {"no channels", FormatOnly(UacDescriptorBuilder().FormatTypeI(0, 2, 16, {48000})), 1, STATUS_SUCCESS, {}},
        {"nine channels", FormatOnly(UacDescriptorBuilder().FormatTypeI(9, 2, 16, {48000})), 1, STATUS_SUCCESS, {}},
        {"empty subframe", FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 0, 16, {48000})), 1, STATUS_SUCCESS, {}},
        {"five-byte subframe", FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 5, 16, {48000})), 1, STATUS_SUCCESS, {}},
        {"a rate of 0 Hz", FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 2, 16, {0})), 1, STATUS_SUCCESS, {}},
        {"no bit resolution", FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 2, 0, {48000})), 1, STATUS_SUCCESS, {}},
        {"more bits than the subframe holds", FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 2, 17, {48000})), 1,
         STATUS_SUCCESS, {}},
        {"fewer bits than the subframe holds", FormatOnly(UacDescriptorBuilder().FormatTypeI(2, 3, 20, {48000})), 1,
         STATUS_SUCCESS, {S::Pcm}},
    };
    for (const PublishCase& c : cases) {
        CollectingSink sink;
        // Every case passes the channel mask 0x3.
        EXPECT_EQ(Uac1PublishFormats(UsbDescriptorView{c.Descriptor.data(), ULONG(c.Descriptor.size())}, c.Tag, 0x3, sink),
                  c.Status) << c.What;
        std::vector<S> subFormats;
        for (const Uac1FormatRecord& r : sink.Records) {
            subFormats.push_back(r.SubFormat);
        }
        EXPECT_EQ(subFormats, c.SubFormats) << c.What;
    }
}

// One record per rate, in descriptor order; BitsPerSample is the subframe in bits, 3 x 8 = 24,
// BlockAlign is 6 channels x 3 bytes = 18, and the given mask 0x3F is passed through unchanged.
TEST(Uac1PublishFormats, RecordsCarryTheDescriptorsLayoutPerRate) {
    const std::vector<UCHAR> d = FormatOnly(UacDescriptorBuilder().FormatTypeI(6, 3, 24, {44100, 48000}));
    CollectingSink sink;
    ASSERT_EQ(Uac1PublishFormats(UsbDescriptorView{d.data(), ULONG(d.size())}, 1, 0x3F, sink), STATUS_SUCCESS);
    ASSERT_EQ(sink.Records.size(), 2u);
    for (const Uac1FormatRecord& r : sink.Records) {
        EXPECT_EQ(r.Channels, 6);
        EXPECT_EQ(r.BitsPerSample, 24);
        EXPECT_EQ(r.ValidBitsPerSample, 24);
        EXPECT_EQ(r.BlockAlign, 18);
        EXPECT_EQ(r.ChannelMask, 0x3Fu);
    }
    EXPECT_EQ(sink.Records[0].SampleRate, 44100u);
    EXPECT_EQ(sink.Records[1].SampleRate, 48000u);
}

}  // namespace
