// What the ASIO interface derives from a stream's formats: a DSD mode or rate is offered only
// in the shape the rings can stream (a 64-bit container), so SetMode refuses it at once.
#include <gtest/gtest.h>

#include "asio/AsioFormats.h"
#include "core/CoreTestSupport.h"

namespace {

using coretest::Held;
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

}  // namespace
