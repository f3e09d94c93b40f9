// The named fields of validated UAC1 descriptors come from their own places, the counted
// arrays from their entry size.
#include <gtest/gtest.h>

#include <vector>

#include "descriptors/Uac1Descriptors.h"

namespace {

// Wraps a case's bytes and their length; the vector has to stay alive while the view is read,
// which holds because each case outlives its loop iteration.
UsbDescriptorView View(const std::vector<UCHAR>& bytes) { return UsbDescriptorView{bytes.data(), ULONG(bytes.size())}; }

// The expected entry counts fit (bLength - 7) / bControlSize with any remainder dropped: 10 bytes
// at size 1 give 3 entries, 11 bytes at size 2 give 2, and 10 bytes at size 2 give (10 - 7) / 2 =
// 1, so the trailing 0x01 is no entry.
TEST(Uac1DescriptorViews, FeatureUnitEntriesFollowTheirControlSize) {
    struct Case {
        const char* What;
        std::vector<UCHAR> Bytes;
        UCHAR UnitId;
        UCHAR SourceId;
        std::vector<ULONG> Controls;  // bmaControls per entry, master first
    };
    const Case cases[] = {
        {"one byte per entry", {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x03, 0}, 2, 1, {0x01, 0x02, 0x03}},
        {"two bytes per entry", {11, 0x24, 6, 7, 4, 2, 0x01, 0x02, 0x03, 0x04, 0}, 7, 4, {0x0201, 0x0403}},
        {"a part entry is no entry", {10, 0x24, 6, 5, 3, 2, 0x03, 0x00, 0x01, 0}, 5, 3, {0x0003}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // ASSERT ends the case when validation fails, so the view is never built over a rejected
        // descriptor.
        ASSERT_EQ(Uac1ValidateControlDescriptor(View(c.Bytes)), STATUS_SUCCESS);
        const Uac1FeatureUnitDescriptor unit(View(c.Bytes));
        EXPECT_EQ(unit.bUnitID, c.UnitId);
        EXPECT_EQ(unit.bSourceID, c.SourceId);
        ASSERT_EQ(unit.EntryCount, c.Controls.size());
        // Entries wider than one byte read little-endian: bytes 0x01, 0x02 give 0x0201.
        for (ULONG entry = 0; entry < c.Controls.size(); ++entry) EXPECT_EQ(unit.bmaControls(entry), c.Controls[entry]);
        // Asking for the entry one past the last must read 0, not the bytes that follow the array.
        EXPECT_EQ(unit.bmaControls(unit.EntryCount), 0u);
    }
}

// Each rate is three little-endian bytes, so 0x44, 0xAC, 0 gives 44100; a rate count of 0 marks a
// continuous range whose two entries are the lower and upper bound, so 0x40, 0x1F, 0 and 0x00,
// 0x77, 0x01 give 8000 and 96000.
TEST(Uac1DescriptorViews, FormatTypeFieldsAndRatesComeFromTheirPlaces) {
    struct Case {
        const char* What;
        std::vector<UCHAR> Bytes;
        UCHAR FormatType;
        UCHAR Channels;
        UCHAR SubframeSize;
        UCHAR BitResolution;
        std::vector<ULONG> Rates;  // the discrete rates, or the lower and upper bound
    };
    const Case cases[] = {
        {"two discrete rates", {14, 0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0, 0x80, 0xBB, 0}, 1, 2, 2, 16, {44100, 48000}},
        {"a continuous range", {14, 0x24, 2, 1, 1, 3, 24, 0, 0x40, 0x1F, 0, 0x00, 0x77, 0x01}, 1, 1, 3, 24, {8000, 96000}},
        {"type III", {11, 0x24, 2, 3, 2, 2, 16, 1, 0x80, 0xBB, 0}, 3, 2, 2, 16, {48000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // The stream validator must accept the case before the format view is built on it.
        ASSERT_EQ(Uac1ValidateStreamDescriptor(View(c.Bytes)), STATUS_SUCCESS);
        const Uac1FormatTypeDescriptor format(View(c.Bytes));
        EXPECT_EQ(format.bFormatType, c.FormatType);
        EXPECT_EQ(format.bNrChannels, c.Channels);
        EXPECT_EQ(format.bSubframeSize, c.SubframeSize);
        EXPECT_EQ(format.bBitResolution, c.BitResolution);
        EXPECT_TRUE(format.CarriesRates());
        for (ULONG i = 0; i < c.Rates.size(); ++i) EXPECT_EQ(format.tSamFreq(i), c.Rates[i]);
    }
}

}  // namespace
