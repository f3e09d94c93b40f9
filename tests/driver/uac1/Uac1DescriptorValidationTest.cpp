// Descriptor length rules: every walk and every subtype's fixed fields and counted arrays.
#include <gtest/gtest.h>

#include <vector>

#include "descriptors/UsbDescriptorWalker.h"

namespace {

// The view points into the vector's storage, so the vector must outlive every use of the view.
UsbDescriptorView View(const std::vector<UCHAR>& bytes) { return UsbDescriptorView{bytes.data(), ULONG(bytes.size())}; }

struct DescriptorCase {
    const char* What;
    std::vector<UCHAR> Bytes;
    NTSTATUS Status;
};

TEST(Uac1DescriptorValidation, ControlDescriptorsMustHoldTheirFields) {
    // All rows are class-specific interface descriptors, type 0x24, keyed by subtype. A feature
    // unit needs 7 bytes plus bControlSize, so bControlSize 1 needs 8 and bControlSize 2 needs 9.
    // A processing unit needs 13 bytes plus bNrInPins plus bControlSize, so 1 source and 1 control
    // byte fit exactly in 15, while 2 control bytes would need 16.
    const DescriptorCase cases[] = {
        {"input terminal", {12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0}, STATUS_SUCCESS},
        {"input terminal cut short", {11, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0}, STATUS_UNSUCCESSFUL},
        {"output terminal", {9, 0x24, 3, 3, 0x02, 0x03, 0, 2, 0}, STATUS_SUCCESS},
        {"output terminal cut short", {8, 0x24, 3, 3, 0x02, 0x03, 0, 2}, STATUS_UNSUCCESSFUL},
        {"feature unit, master only", {8, 0x24, 6, 2, 1, 1, 0x03, 0}, STATUS_SUCCESS},
        {"feature unit below 7 bytes", {6, 0x24, 6, 2, 1, 1}, STATUS_UNSUCCESSFUL},
        {"feature unit without a master entry", {7, 0x24, 6, 2, 1, 1, 0}, STATUS_UNSUCCESSFUL},
        {"feature unit with bControlSize 0", {9, 0x24, 6, 2, 1, 0, 3, 3, 0}, STATUS_UNSUCCESSFUL},
        {"feature unit, master wider than the rest", {8, 0x24, 6, 2, 1, 2, 0x03, 0}, STATUS_UNSUCCESSFUL},
        {"selector with its sources", {8, 0x24, 5, 4, 2, 1, 2, 0}, STATUS_SUCCESS},
        {"selector sources past bLength", {6, 0x24, 5, 4, 2, 1}, STATUS_UNSUCCESSFUL},
        {"mixer sources past bLength", {7, 0x24, 4, 4, 3, 1, 2}, STATUS_UNSUCCESSFUL},
        {"mixer without bNrInPins", {4, 0x24, 4, 4}, STATUS_UNSUCCESSFUL},
        {"processing unit", {15, 0x24, 7, 2, 1, 0, 1, 1, 2, 3, 0, 0, 1, 1, 0}, STATUS_SUCCESS},
        {"extension unit", {15, 0x24, 8, 2, 0x34, 0x12, 1, 1, 2, 3, 0, 0, 1, 1, 0}, STATUS_SUCCESS},
        {"processing unit without bNrInPins", {6, 0x24, 7, 2, 1, 0}, STATUS_UNSUCCESSFUL},
        {"processing unit sources past bLength", {8, 0x24, 7, 2, 1, 0, 3, 1}, STATUS_UNSUCCESSFUL},
        {"processing unit cut before bControlSize", {11, 0x24, 7, 2, 1, 0, 1, 1, 2, 3, 0}, STATUS_UNSUCCESSFUL},
        {"processing unit with bControlSize 0", {14, 0x24, 7, 2, 1, 0, 1, 1, 2, 3, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL},
        {"processing unit controls past bLength", {15, 0x24, 7, 2, 1, 0, 1, 1, 2, 3, 0, 0, 2, 1, 0},
         STATUS_UNSUCCESSFUL},
        {"extension unit cut before iExtension", {14, 0x24, 8, 2, 0x34, 0x12, 1, 1, 2, 3, 0, 0, 1, 1},
         STATUS_UNSUCCESSFUL},
        // bNrInPins 255: the ids and the fields after them are counted in 64 bits.
        {"extension unit of 255 sources", {15, 0x24, 8, 2, 0x34, 0x12, 255, 1, 2, 3, 0, 0, 1, 1, 0},
         STATUS_UNSUCCESSFUL},
        {"no subtype", {2, 0x24}, STATUS_UNSUCCESSFUL},
    };
    for (const DescriptorCase& c : cases) {
        EXPECT_EQ(Uac1ValidateControlDescriptor(View(c.Bytes)), c.Status) << c.What;
    }
}

TEST(Uac1DescriptorValidation, StreamDescriptorsMustHoldTheirRates) {
    const DescriptorCase cases[] = {
        {"AS general", {7, 0x24, 1, 1, 1, 1, 0}, STATUS_SUCCESS},
        {"AS general without wFormatTag", {5, 0x24, 1, 1, 1}, STATUS_UNSUCCESSFUL},
        {"two discrete rates", {14, 0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0, 0x80, 0xBB, 0}, STATUS_SUCCESS},
        {"rate count past the end", {14, 0x24, 2, 1, 2, 2, 16, 3, 0x44, 0xAC, 0, 0x80, 0xBB, 0}, STATUS_UNSUCCESSFUL},
        {"continuous range", {14, 0x24, 2, 1, 2, 2, 16, 0, 0x44, 0xAC, 0, 0x80, 0xBB, 0}, STATUS_SUCCESS},
        {"continuous range cut short", {11, 0x24, 2, 1, 2, 2, 16, 0, 0x44, 0xAC, 0}, STATUS_UNSUCCESSFUL},
        {"format type without bSamFreqType", {7, 0x24, 2, 1, 2, 2, 16}, STATUS_UNSUCCESSFUL},
        {"type III without bSamFreqType", {7, 0x24, 2, 3, 2, 2, 16}, STATUS_UNSUCCESSFUL},
        // A type the driver does not stream is walked by its length: only bFormatType is read.
        {"type II cut after bFormatType", {4, 0x24, 2, 2}, STATUS_SUCCESS},
        {"type II of odd length", {7, 0x24, 2, 2, 0x80, 0x02, 0x00}, STATUS_SUCCESS},
        {"format type without bFormatType", {3, 0x24, 2}, STATUS_UNSUCCESSFUL},
    };
    for (const DescriptorCase& c : cases) {
        EXPECT_EQ(Uac1ValidateStreamDescriptor(View(c.Bytes)), c.Status) << c.What;
    }
}

TEST(UsbDescriptorWalk, StopsAtBadLengthsAndNeverReadsThemAgain) {
    // End is STATUS_NO_MORE_ENTRIES after a clean finish. It is STATUS_UNSUCCESSFUL when a bLength
    // of 0 or 1, a length running past the data, or a single trailing byte stops the walk.
    struct WalkCase {
        const char* What;
        std::vector<UCHAR> Bytes;
        ULONG Good;  // descriptors handed out before the end or the failure
        NTSTATUS End;
    };
    const WalkCase cases[] = {
        {"two descriptors", {3, 0x24, 1, 2, 0x24}, 2, STATUS_NO_MORE_ENTRIES},
        {"bLength 0", {3, 0x24, 1, 0, 0x24, 1}, 1, STATUS_UNSUCCESSFUL},
        {"bLength 1", {1, 0x24}, 0, STATUS_UNSUCCESSFUL},
        {"bLength past the end", {3, 0x24, 1, 9, 0x24, 1}, 1, STATUS_UNSUCCESSFUL},
        {"a lone byte at the end", {3, 0x24, 1, 3}, 1, STATUS_UNSUCCESSFUL},
    };
    for (const WalkCase& c : cases) {
        UsbDescriptorWalker walker(c.Bytes.data(), ULONG(c.Bytes.size()));
        UsbDescriptorView view;
        ULONG good = 0;
        NTSTATUS status;
        while ((status = walker.Next(&view)) == STATUS_SUCCESS) {
            ++good;
            // After each returned descriptor the offset must stay within the data.
            ASSERT_LE(walker.Offset(), c.Bytes.size()) << c.What;
        }
        EXPECT_EQ(good, c.Good) << c.What;
        EXPECT_EQ(status, c.End) << c.What;
        // Once stopped, the walker keeps returning the same status instead of reading the bad
        // length again.
        EXPECT_EQ(walker.Next(&view), c.End) << c.What << " (repeated)";
    }
}

TEST(UsbDescriptorWalk, ConfigurationLengthIsTheSmallerOfTotalAndReceived) {
    // wTotalLength 40 with 12 bytes received walks 12, and 10 walks 10. A total below the 9-byte
    // header gives 0, and so does receiving fewer than 9 bytes.
    std::vector<UCHAR> config = {9, 2, 40, 0, 1, 1, 0, 0x80, 50, 0, 0, 0};
    EXPECT_EQ(UsbConfigurationWalkLength(config.data(), 12), 12u);
    config[2] = 10;
    EXPECT_EQ(UsbConfigurationWalkLength(config.data(), 12), 10u);
    config[2] = 8;
    EXPECT_EQ(UsbConfigurationWalkLength(config.data(), 12), 0u);
    EXPECT_EQ(UsbConfigurationWalkLength(config.data(), 5), 0u);
}

}  // namespace
