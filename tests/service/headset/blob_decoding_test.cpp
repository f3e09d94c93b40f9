// Decoding of the effects SDK's value blobs, its result codes and UTF-16 names.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "service/ab/ab_vlor/ab_vlor.h"
#include "service/ab/ab_vlor/wide_text.h"

namespace {

using namespace korvelServe::service::ab::ab_vlor;

// Copies the elements' bytes into a buffer exactly the size of the data, so a decoder reading past
// the data would run off the end.
template <typename T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> elements) {
  std::vector<std::uint8_t> bytes(elements.size() * sizeof(T));
  std::memcpy(bytes.data(), std::data(elements), bytes.size());
  return bytes;
}

// The cases tie each tag to an element kind: 2 gives int32, 3 float, 4 single bytes, 10 a WordPair
// from two int32 words, 1 endpoint identifiers, and 8 and 9 the two record kinds.
TEST(BlobDecoding, DecodesEachElementKindInOrder) {
  const auto ints = bytes_of<std::int32_t>({7, -3});
  EXPECT_EQ(decode_property_values(2, 2, ints.data()), (std::vector<PropertyValue>{7, -3}));

  const auto floats = bytes_of<float>({-9.25f});
  EXPECT_EQ(decode_property_values(3, 1, floats.data()), (std::vector<PropertyValue>{-9.25f}));

  const auto small = bytes_of<std::uint8_t>({0, 255});
  EXPECT_EQ(decode_property_values(4, 2, small.data()),
            (std::vector<PropertyValue>{std::uint8_t{0}, std::uint8_t{255}}));

  const auto pair = bytes_of<std::int32_t>({-1, 0x41100000});
  EXPECT_EQ(decode_property_values(10, 1, pair.data()), (std::vector<PropertyValue>{WordPair{-1, 0x41100000}}));

  // The bytes are filled with 0..31, so the second identifier starts at byte 16 and its first byte
  // is 16, which shows that each identifier is 16 bytes wide.
  std::vector<std::uint8_t> ids(32);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint8_t>(i);
  const auto decoded = decode_property_values(1, 2, ids.data());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ(std::get<AudioEndpointId>((*decoded)[1]).bytes[0], 16);

  const auto records = bytes_of<std::int32_t>({1, 2, 3});
  EXPECT_TRUE(std::holds_alternative<RecordFirstKind>(decode_property_values(8, 1, records.data())->at(0)));
  EXPECT_TRUE(std::holds_alternative<RecordSecondKind>(decode_property_values(9, 1, records.data())->at(0)));
}

TEST(BlobDecoding, TextElementsAreCopiedAndNullElementsAreEmpty) {
  std::u16string tenor = u"\u58f0\u9053 SPK";  // non-ASCII survives the round trip
  const char16_t* broken = u"a\xD800z";        // an unpaired surrogate
  // Tag-5 elements point at NUL-terminated UTF-16 text and are converted to UTF-8; a null element
  // becomes an empty string, and an unpaired surrogate becomes U+FFFD.
  const char16_t* elements[] = {tenor.c_str(), nullptr, broken};
  const auto decoded = decode_property_values(5, 3, elements);
  tenor.assign(u"overwritten");  // the decoded text must not point into the SDK's memory
  EXPECT_EQ(decoded, (std::vector<PropertyValue>{std::string("声道 SPK"), std::string(), std::string("a\uFFFDz")}));
}

// The SDK gives no size with its data: a count or a text beyond the bounds is refused before
// anything past them is read (the buffers here end where the SDK's data would).
TEST(BlobDecoding, RefusesCountsAndTextsBeyondItsBoundsWithoutReadingPastThem) {
  const auto one = bytes_of<std::int32_t>({1});
  // Any count above kMaxBlobElements yields an empty optional without reading, while exactly
  // kMaxBlobElements identifiers, 16 bytes each, decode in full.
  for (const std::int32_t count : {kMaxBlobElements + 1, 100000, std::numeric_limits<std::int32_t>::max()})
    EXPECT_FALSE(decode_property_values(2, count, one.data())) << count;

  const std::vector<std::uint8_t> ids(16 * std::size_t{kMaxBlobElements});
  EXPECT_EQ(decode_property_values(1, kMaxBlobElements, ids.data())->size(), std::size_t{kMaxBlobElements});

  // This buffer holds kMaxTextUnits units and no NUL. The longest accepted text is kMaxTextUnits -
  // 1 units plus its terminator, so decoding one element succeeds but decoding two fails.
  const std::vector<char16_t> unterminated(kMaxTextUnits, u'a');
  const std::u16string longest(kMaxTextUnits - 1, u'b');
  const char16_t* texts[] = {longest.c_str(), unterminated.data()};
  EXPECT_EQ(decode_property_values(5, 1, texts), (std::vector<PropertyValue>{std::string(kMaxTextUnits - 1, 'b')}));
  EXPECT_FALSE(decode_property_values(5, 2, texts));
}

TEST(BlobDecoding, TagsWithoutElementsDecodeToNothing) {
  const auto words = bytes_of<std::int32_t>({1, 2, 3, 4});
  // These tags yield an empty list even with a count of 4 and readable words.
  for (const std::uint32_t tag : {0u, 6u, 7u, 11u, 12u}) EXPECT_TRUE(decode_property_values(tag, 4, words.data())->empty()) << tag;
}

TEST(BlobDecoding, TagsOutsideOneToTwelveNormaliseToZero) {
  // Tags 1 through 12 keep their value, and any tag above 12, up to 0xFFFFFFFF, becomes 0.
  const struct { std::uint32_t tag, normalised; } cases[] = {{0, 0}, {1, 1}, {12, 12}, {13, 0}, {40, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(normalised_tag(c.tag), c.normalised) << c.tag;
}

TEST(SdkResults, RawResultsMapToTheirTextsAndAllElseIsUnknown) {
  // Raw results 1, 2, 8, 9 and negative values all read as "Unknown error"; only 0 and 3 through 7
  // have texts of their own.
  const struct { std::int32_t raw; const char* text; } cases[] = {
      {0, "Success"},          {1, "Unknown error"},   {2, "Unknown error"},   {3, "Unsupported error"},
      {4, "Device error"},     {5, "Parameter error"}, {6, "Property error"},  {7, "Event error"},
      {8, "Unknown error"},    {9, "Unknown error"},   {-1, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(sdk_result_of(c.raw)), c.text) << c.raw;
}

TEST(WideNames, ConvertToNulTerminatedUtf16AndRefuseEmbeddedNul) {
  // to_wide_name returns an optional UTF-16 name: an invalid byte such as 0xFF becomes U+FFFD, and
  // an embedded NUL yields nothing. from_wide turns a lone low surrogate into U+FFFD.
  EXPECT_EQ(to_wide_name("EQ_Slider3"), std::u16string(u"EQ_Slider3"));
  EXPECT_EQ(to_wide_name("\xF0\x9F\x8E\xA7"), std::u16string(u"\U0001F3A7"));  // astral plane: a surrogate pair
  EXPECT_EQ(to_wide_name("bad\xFF"), std::u16string(u"bad\uFFFD"));
  EXPECT_FALSE(to_wide_name(std::string("Volume\0Level", 12)));
  EXPECT_EQ(from_wide(u"\U0001F3A7"), "\xF0\x9F\x8E\xA7");
  EXPECT_EQ(from_wide(std::u16string(1, char16_t(0xDC00))), "\uFFFD");
}

}  // namespace
