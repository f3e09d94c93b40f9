// What the ASIO interface derives from a stream's formats: a DSD mode or rate is offered only
// in the shape the rings can stream (a 64-bit container), so SetMode refuses it at once, and
// PCM channels only of formats with a sample type, so CreateBuffers finds what it counted.
#include <gtest/gtest.h>

#include <vector>

#include "asio/AsioFormats.h"
#include "core/CoreTestSupport.h"

namespace {

using coretest::Held;
using coretest::IeeeFloat;
using coretest::Make;
using coretest::Pcm;
using coretest::TestEngine;

constexpr ULONG kDsd64 = 2822400;

// A DSD format in a 32-bit container, two channels: 2822400 bits a second in 88200 samples.
WAVEFORMATEXTENSIBLE DsdIn32BitContainer() {
  WAVEFORMATEXTENSIBLE format = Pcm(2, kDsd64 / 32, 32);
  format.SubFormat = AsioDsdSubFormat;
  return format;
}

TEST(AsioFormats, DsdIsOfferedOnlyWhenTheEngineCarriesItsContainer) {
  Held<TestEngine> engine = Make<TestEngine>();
  ASSERT_EQ(engine->Init(0, 0), STATUS_SUCCESS);
  const WAVEFORMATEXTENSIBLE pcm = Pcm(2, 48000, 16);
  const WAVEFORMATEXTENSIBLE dsd = DsdIn32BitContainer();
  ASSERT_EQ(engine->InsertFormat(&pcm), STATUS_SUCCESS);
  ASSERT_EQ(engine->InsertFormat(&dsd), STATUS_SUCCESS);

  EXPECT_TRUE(StreamSupportsAsioMode(engine.get(), kAsioModePcm));
  EXPECT_TRUE(StreamSupportsAsioRate(engine.get(), kAsioModePcm, 48000));
  EXPECT_FALSE(StreamSupportsAsioMode(engine.get(), kAsioModeDsd));
  EXPECT_FALSE(StreamSupportsAsioRate(engine.get(), kAsioModeDsd, kDsd64));
  WAVEFORMATEXTENSIBLE found = {};
  EXPECT_EQ(FindAsioStreamFormat(engine.get(), kAsioModeDsd, 16, kDsd64, 2, &found), STATUS_NO_MATCH)
      << "what a DSD CreateBuffers would need";
  EXPECT_EQ(FindAsioStreamFormat(engine.get(), kAsioModePcm, 16, 48000, 2, &found), STATUS_SUCCESS);
}

// The channels, types and rates ASIO offers come only from formats it has a sample type for:
// every count it gives opens in one of the types it reports, so CreateBuffers finds its format.
TEST(AsioFormats, OffersOnlyChannelsOfFormatsItHasASampleTypeFor) {
  struct Case {
    const char* what;
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    ULONG channels;  // in PCM mode
    ULONG types;     // bits of the reported order 16, 17, 24, 27, 18
    ULONG rate;      // a rate offered, or 0 for none
  };
  const Case cases[] = {
      {"8-bit PCM beside 16-bit", {Pcm(2, 48000, 8), Pcm(1, 48000, 16)}, 1, 0x1, 48000},
      {"8-bit PCM alone", {Pcm(2, 44100, 8)}, 0, 0, 0},
      {"IEEE float beside 24-bit", {IeeeFloat(8, 96000), Pcm(2, 48000, 24)}, 2, 0x2, 48000},
      {"32-bit PCM", {Pcm(4, 48000, 32)}, 4, 0x10, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Held<TestEngine> engine = Make<TestEngine>();
    ASSERT_EQ(engine->Init(0, 0), STATUS_SUCCESS);
    for (const WAVEFORMATEXTENSIBLE& format : c.formats) ASSERT_EQ(engine->InsertFormat(&format), STATUS_SUCCESS);

    EXPECT_EQ(MaxAsioChannels(engine.get(), kAsioModePcm), c.channels);
    EXPECT_EQ(CollectAsioSampleTypes(engine.get()), c.types);
    EXPECT_EQ(StreamSupportsAsioMode(engine.get(), kAsioModePcm), c.channels != 0);
    for (const WAVEFORMATEXTENSIBLE& format : c.formats) {
      EXPECT_EQ(StreamSupportsAsioRate(engine.get(), kAsioModePcm, format.Format.nSamplesPerSec),
                format.Format.nSamplesPerSec == c.rate)
          << format.Format.nSamplesPerSec << " Hz";
    }
    for (ULONG bit = 0; bit < kAsioReportedTypeCount; ++bit) {
      if ((c.types & (1u << bit)) == 0) continue;
      WAVEFORMATEXTENSIBLE found = {};
      EXPECT_EQ(FindAsioStreamFormat(engine.get(), kAsioModePcm, AsioReportedType(bit), c.rate, c.channels, &found),
                STATUS_SUCCESS)
          << "type " << AsioReportedType(bit);
    }
  }
}

}  // namespace
