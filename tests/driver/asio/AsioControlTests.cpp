// The ASIO interface's I/O controls through real buffered requests from 32- and 64-bit
// callers: answers and Information for short, exact and oversized buffers, the settings that
// are refused, and the CreateBuffers bounds.
#include <algorithm>
#include <cstring>
#include <string>

#include "AsioHeadset.h"

namespace asio_test {
namespace {

using namespace testbed::asio;

// One request and its expected answer: out is the output length asked for, and dwords lists the
// 32-bit words expected at the start of the output, where an empty list checks no content.
struct ControlCase {
  const char* what;
  ULONG code;
  std::vector<uint8_t> input;
  ULONG out;
  NTSTATUS status;
  ULONG_PTR information;
  std::vector<ULONG> dwords;  // the first output words
};

TEST_P(AsioHeadset, EveryControlAnswersAndCountsOnlyTheBytesItWrote) {
  // A zero-length output on a sized query answers STATUS_BUFFER_OVERFLOW with the full size in
  // Information (29 for the name). A short non-zero output answers STATUS_BUFFER_TOO_SMALL with 0.
  // An oversized one counts only the bytes written: 29 of 64 for the name, 12 of 64 for the types.
  // The channels query gives no size even without a buffer. The start cases send input of the
  // caller's pointer width and of the other width, and both are refused because no buffers exist.
  const std::vector<ControlCase> cases = {
      {"name size query", kGetDriverName, {}, 0, STATUS_BUFFER_OVERFLOW, 29, {}},
      {"name short", kGetDriverName, {}, 10, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"name exact", kGetDriverName, {}, 29, STATUS_SUCCESS, 29, {}},
      {"name oversized", kGetDriverName, {}, 64, STATUS_SUCCESS, 29, {}},
      {"channels", kGetChannels, {}, 16, STATUS_SUCCESS, 16, {2, 2, 1, 0}},
      {"channels short", kGetChannels, {}, 12, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"channels without buffer", kGetChannels, {}, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"types size query", kGetSampleTypes, {}, 0, STATUS_BUFFER_OVERFLOW, 12, {}},
      {"types short", kGetSampleTypes, {}, 8, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"types oversized", kGetSampleTypes, {}, 64, STATUS_SUCCESS, 12, {16, 1, 16}},
      {"latency size query", kGetLatencyTable, {}, 0, STATUS_BUFFER_OVERFLOW, 40, {}},
      {"latency short", kGetLatencyTable, {}, 39, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"latency oversized", kGetLatencyTable, {}, 80, STATUS_SUCCESS, 40, {4, 8, 4, 6, 8, 10, 20, 30, 40, 50}},
      {"owner size query", kGetOwnerFlag, {}, 0, STATUS_BUFFER_OVERFLOW, 4, {}},
      {"owner short", kGetOwnerFlag, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"owner oversized", kGetOwnerFlag, {}, 8, STATUS_SUCCESS, 4, {0}},
      {"frames short", kGetBufferFrames, {}, 4, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"frames oversized", kGetBufferFrames, {}, 32, STATUS_SUCCESS, 8, {960, 1920}},
      {"rate short", kGetSampleRate, {}, 2, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"rate oversized", kGetSampleRate, {}, 8, STATUS_SUCCESS, 4, {48000}},
      {"sizes oversized", kGetBufferSize, {}, 20, STATUS_SUCCESS, 16, {192, 2400, 960, 1}},
      {"sizes short", kGetBufferSize, {}, 15, STATUS_BUFFER_TOO_SMALL, 0, {}},
      {"mode", kGetMode, {}, 8, STATUS_SUCCESS, 4, {0}},
      {"latency then frames", kSetLatency, DwordBytes({0}), 8, STATUS_SUCCESS, 8, {192, 384}},
      {"latency short input", kSetLatency, {1, 0}, 8, STATUS_INVALID_PARAMETER, 0, {}},
      {"latency out of table", kSetLatency, DwordBytes({8}), 8, STATUS_INVALID_PARAMETER, 0, {}},
      {"latency 0xFFFFFFFF", kSetLatency, DwordBytes({0xFFFFFFFF}), 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"type outside the set", kSetSampleType, DwordBytes({19}), 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"type 33 is only reported", kSetSampleType, DwordBytes({33}), 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"rate the streams lack", kCanSampleRate, DwordBytes({96000}), 0, STATUS_UNSUCCESSFUL, 0, {}},
      {"rate both streams have", kCanSampleRate, DwordBytes({48000}), 0, STATUS_SUCCESS, 0, {}},
      {"DSD rate in PCM mode", kSetSampleRate, DwordBytes({2822400}), 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"DSD mode unsupported", kCheckAndSetMode, DwordBytes({1}), 0, STATUS_UNSUCCESSFUL, 0, {}},
      {"mode short input", kSetMode, {1}, 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"stop with input", kStop, {0, 0, 0, 0}, 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"stop not started", kStop, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"clear without an event", kClearNotifyEvent, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"start without buffers", kStart, std::vector<uint8_t>(Is32Bit() ? 4 : 8), 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"start with the other width", kStart, std::vector<uint8_t>(Is32Bit() ? 8 : 4), 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"dispose without buffers", kDisposeBuffers, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
      {"function 0x812", 0x1DA048, {}, 0, STATUS_NOT_SUPPORTED, 0, {}},
  };
  // Every case goes to the same client in table order, so a setting that succeeds (latency index
  // 0) stays in force for the cases after it.
  for (const ControlCase& c : cases) {
    const Answer answer = client->Control(c.code, c.input, c.out);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.information, c.information) << c.what;
    // Dword(i) is the i-th 32-bit word of the output.
    for (size_t i = 0; i < c.dwords.size(); ++i) EXPECT_EQ(answer.Dword(i), c.dwords[i]) << c.what << " word " << i;
  }
}

// The whole 52-byte record is written for every channel asked for: the caller's filler never
// comes back, and a channel beyond its direction is zeroed but for what the caller gave.
TEST_P(AsioHeadset, ChannelInfoWritesTheWholeRecordForEveryChannelAndDirection) {
  struct Case {
    LONG channel;
    LONG isInput;
    const char* nameSuffix;  // null: beyond the channels of its direction
  };
  // The output direction has channels 0 and 1, and the input direction has only channel 0. Channel
  // -1, 0x7FFFFFFF and input channel 1 lie beyond their direction. An isInput of 7 counts as input
  // and must come back as 7.
  const Case cases[] = {
      {0, 0, "_00 ch"}, {1, 0, "_01 ch"}, {2, 0, nullptr}, {-1, 0, nullptr},
      {0, 1, "_00 ch"}, {1, 1, nullptr}, {0, 7, "_00 ch"}, {0x7FFFFFFF, 1, nullptr},
  };
  auto ask = [&](const Case& c) {
    // The whole record is filled with 0xCC apart from the channel and direction in its first 8
    // bytes, so any 0xCC in the answer is filler that came back.
    std::vector<uint8_t> input(sizeof(AsioChannelInfo), 0xCC);
    std::memcpy(input.data(), &c.channel, 4);
    std::memcpy(input.data() + 4, &c.isInput, 4);
    return client->Control(kGetChannelInfo, input, sizeof(AsioChannelInfo));
  };
  // The second pass runs after this client's CreateBuffers succeeds; only then do existing
  // channels report IsActive 1.
  for (bool owned : {false, true}) {
    if (owned) {
      ASSERT_EQ(client->CreateBuffers(96, {{0, 0}}), STATUS_SUCCESS);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.channel) + (c.isInput != 0 ? " in" : " out") + (owned ? " owned" : ""));
      const Answer answer = ask(c);
      ASSERT_EQ(answer.status, STATUS_SUCCESS);
      EXPECT_EQ(answer.information, sizeof(AsioChannelInfo));
      ASSERT_GE(answer.output.size(), sizeof(AsioChannelInfo));
      AsioChannelInfo info;
      std::memcpy(&info, answer.output.data(), sizeof(info));
      EXPECT_EQ(info.Channel, c.channel);
      EXPECT_EQ(info.IsInput, c.isInput);
      EXPECT_EQ(info.Group, 0);
      // strnlen stops at the array's end, so a name that fills Name without a terminator is still
      // read within bounds.
      const std::string name(info.Name, strnlen(info.Name, sizeof(info.Name)));
      if (c.nameSuffix == nullptr) {
        EXPECT_EQ(info.IsActive, 0);
        EXPECT_EQ(info.SampleType, 0);
        // A channel beyond its direction gets a Name of nothing but zero bytes.
        EXPECT_EQ(std::count(info.Name, info.Name + sizeof(info.Name), 0), static_cast<long>(sizeof(info.Name)));
        continue;
      }
      EXPECT_EQ(info.IsActive, owned ? 1 : 0);
      EXPECT_EQ(info.SampleType, 16);
      ASSERT_GT(name.size(), 6u);
      EXPECT_EQ(name.substr(name.size() - 6), c.nameSuffix) << name;
      // After the name, every remaining byte of Name must be zero, so none of the caller's filler
      // survives.
      EXPECT_EQ(std::count(info.Name + name.size(), info.Name + sizeof(info.Name), 0),
                static_cast<long>(sizeof(info.Name) - name.size()));
    }
  }
  // An output one byte short of the record is refused with nothing counted, even though the input
  // asks for a channel that exists.
  const Answer shortRecord = client->Control(kGetChannelInfo, DwordBytes({0, 0}), sizeof(AsioChannelInfo) - 1);
  EXPECT_EQ(shortRecord.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortRecord.information, 0u);
}

TEST_P(AsioHeadset, TheDriverNameIsTheProductStringWithoutItsBlanks) {
  // The 64-byte output is read as a C string, so the written bytes must include a terminator.
  const Answer whole = client->Control(kGetDriverName, {}, 64);
  EXPECT_STREQ(reinterpret_cast<const char*>(whole.output.data()), "Korvel UAC1 Feedback Headset");
}

TEST_P(AsioHeadset, RefusedSettingsStoreNothingAndSignalNoOne) {
  // A second client with its own notify event watches for refused settings: a zero timeout makes
  // each wait a poll, and STATUS_TIMEOUT means the event was never set.
  AsioClient other(Is32Bit());
  ASSERT_EQ(other.Open(), STATUS_SUCCESS);
  ASSERT_EQ(other.SetNotifyEvent(), STATUS_SUCCESS);
  EXPECT_EQ(client->Control(kSetLatency, DwordBytes({9}), 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client->Control(kSetSampleType, DwordBytes({20}), 0).status, STATUS_INVALID_PARAMETER);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(other.NotifyEvent(), Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  // After the two refusals, the table's first word is still the 4 it was before.
  EXPECT_EQ(client->Control(kGetLatencyTable, {}, 40).Dword(0), 4u);

  // An accepted setting sets the other client's event, and that client then reads the changed
  // frame count 48 × 8 = 384.
  EXPECT_EQ(client->Control(kSetLatency, DwordBytes({2}), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(other.NotifyEvent(), Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(other.Control(kGetBufferFrames, {}, 8).Dword(0), 48u * 8);
}

// The entry count is the caller's: 12 + 8n must be computed past 32 bits.
TEST_P(AsioHeadset, CreateBuffersRefusesEntriesOutsideItsInputAndTheWrongOutput) {
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    ULONG out;
  };
  // The 12-byte header is three words {0, n, 96}, padded or cut to the given byte count; each
  // entry takes 8 more bytes.
  auto header = [](ULONG n, size_t bytes) {
    std::vector<uint8_t> input = DwordBytes({0, n, 96});
    input.resize(bytes);
    return input;
  };
  const ULONG width = Is32Bit() ? 4 : 8;
  // For n = 0xFFFFFFFF, 12 + 8n is 0x800000004, whose low 32 bits are 4. For n = 3, the entries
  // need 36 bytes but the input has 28. The output must hold exactly two pointers of the caller's
  // width, so one or three are refused.
  const Case cases[] = {
      {"header only", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 2 * width},
      {"n wraps 12 + 8n to 4 in 32 bits", header(0xE0000000, 20), 2 * width},
      {"n = 0xFFFFFFFF", header(0xFFFFFFFF, 28), 2 * width},
      {"one entry more than the input", header(3, 12 + 8 * 2), 2 * width},
      {"output for one stream", header(1, 20), width},
      {"output for three streams", header(1, 20), 3 * width},
  };
  // Sums the outstanding pool bytes tagged "USBd"; an unchanged total after the refusals shows
  // none of them left an allocation behind.
  auto ringBytes = [] {
    uint64_t bytes = 0;
    for (const auto& pool : platform::OutstandingPool()) bytes += platform::TagText(pool.tag) == "USBd" ? pool.bytes : 0;
    return bytes;
  };
  const uint64_t before = ringBytes();
  for (const Case& c : cases) {
    EXPECT_EQ(client->Control(kCreateBuffers, c.input, c.out).status, STATUS_INVALID_PARAMETER) << c.what;
    // Each refusal leaves this client not owning the buffers.
    EXPECT_EQ(client->Control(kGetOwnerFlag, {}, 4).Dword(), 0u) << c.what;
  }
  EXPECT_EQ(ringBytes(), before) << "a ring stayed";
  // An accepted call fills the two-pointer output with two non-zero ring addresses and makes this
  // client the owner.
  EXPECT_EQ(client->CreateBuffers(96, {{0, 1}}), STATUS_SUCCESS);
  EXPECT_EQ(client->RingAddresses().size(), 2u);
  for (ULONG_PTR address : client->RingAddresses()) EXPECT_NE(address, 0u);
  EXPECT_EQ(client->Control(kGetOwnerFlag, {}, 4).Dword(), 1u);
  // The owner's second CreateBuffers while its buffers exist.
  EXPECT_EQ(client->CreateBuffers(96, {{0, 1}}), STATUS_INVALID_PARAMETER);
}

TEST_P(AsioHeadset, RingsHaveTheirShapeAndTheirOwnAddressesInTheCallersWidth) {
  ASSERT_EQ(client->CreateBuffers(96, {{1, 0}}), STATUS_SUCCESS);
  for (ULONG_PTR address : client->RingAddresses()) {
    if (Is32Bit()) {
      // A 32-bit caller must get addresses below 4 GiB so they fit its pointers.
      EXPECT_LT(address, 0x100000000ull);
    }
  }
  const AsioRingHeader* render = client->Header(kRenderRing);
  const AsioRingHeader* capture = client->Header(kCaptureRing);
  ASSERT_NE(render, nullptr);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(render->Size, kRenderRingBytes);
  EXPECT_EQ(render->Channels, 2u);
  EXPECT_EQ(render->IsInput, 0u);
  EXPECT_EQ(render->Active, 0u);
  EXPECT_EQ(capture->Size, kCaptureRingBytes);
  EXPECT_EQ(capture->IsInput, 1u);
  EXPECT_EQ(capture->Active, 1u);
  EXPECT_EQ(capture->Signal, 1u);
  // Disposing releases ownership, so the owner flag reads 0 again.
  EXPECT_EQ(client->DisposeBuffers(), STATUS_SUCCESS);
  EXPECT_EQ(client->Control(kGetOwnerFlag, {}, 4).Dword(), 0u);
}

// Each test runs twice, with true named Caller32 and false named Caller64.
INSTANTIATE_TEST_SUITE_P(Callers, AsioHeadset, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Caller32" : "Caller64"; });

}  // namespace
}  // namespace asio_test
