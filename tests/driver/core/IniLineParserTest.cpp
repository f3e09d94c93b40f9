/*
 * Tests ParseIniLine on single lines, with each line passed with CR LF after its counted length.
 * Each case compares the resulting key, registry type and data bytes, or checks that the line is
 * refused. The table covers number and text tokens, comments, blank and malformed lines, and
 * length limits on keys, tokens and total data. Separate tests cover a piece with no CR and how
 * ParseIniNumber reads prefixes and overflow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb/IniLineParser.h"

namespace {

struct LineCase {
  const char* name;
  std::string line;  // as ReadLine leaves it: the bytes before the CR, then CR LF
  IniLineKind kind;
  NTSTATUS status;
  std::u16string key;
  ULONG type;
  std::vector<UCHAR> data;
};

std::string WithCrLf(const std::string& text) { return text + "\r\n"; }

std::vector<UCHAR> Wide(const std::string& text) {
  std::vector<UCHAR> out;
  for (char c : text) {
    out.push_back(static_cast<UCHAR>(c));
    out.push_back(0);
  }
  return out;
}

class IniLineParserTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(IniLineParserTable, ParsesLineIntoValue) {
  const LineCase& c = GetParam();
  std::string line = WithCrLf(c.line);
  IniParsedLine parsed;
  // The length excludes CR LF, so the parser is told only the text, while the bytes after it can
  // still be read.
  const ULONG length = static_cast<ULONG>(c.line.size());
  ASSERT_EQ(ParseIniLine(reinterpret_cast<const UCHAR*>(line.data()), length, c.kind, &parsed), c.status);
  if (!NT_SUCCESS(c.status)) return;
  // Key is read as a zero-terminated UTF-16 string.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(parsed.Key)), c.key);
  EXPECT_EQ(parsed.Type, c.type);
  EXPECT_EQ(std::vector<UCHAR>(parsed.Data, parsed.Data + parsed.DataLength), c.data);
}

// An 80-character token is too long for a value. A 128-character key is too long for a Value line,
// while 32 characters already exceed the key limit for a Numeric line.
const std::string kLongToken(80, 'a');
const std::string kLongKey(128, 'k');
const std::string kLongNumericKey(32, 'k');

// Hex up to two digits gives one byte and longer hex gives four, as Mask shows. In
// LastTokenDecidesType the text "abc" adds six UTF-16 bytes, 7 adds four, and the trailing number
// makes the type REG_BINARY.
INSTANTIATE_TEST_SUITE_P(
    Lines, IniLineParserTable,
    ::testing::Values(
        LineCase{"TwoBytes",
                 "Gain = 0x10, 0x20",
                 IniLineKind::Value,
                 STATUS_SUCCESS,
                 u"Gain",
                 REG_BINARY,
                 {0x10, 0x20}},
        LineCase{"Decimal",
                 "Rate=48000",
                 IniLineKind::Value,
                 STATUS_SUCCESS,
                 u"Rate",
                 REG_BINARY,
                 {0x80, 0xBB, 0, 0}},
        LineCase{"TrailingComment",
                 "Rate = 48000 ; sample rate",
                 IniLineKind::Value,
                 STATUS_SUCCESS,
                 u"Rate",
                 REG_BINARY,
                 {0x80, 0xBB, 0, 0}},
        LineCase{"TrailingBlanks",
                 "Rate = 48000 \t  ",
                 IniLineKind::Value,
                 STATUS_SUCCESS,
                 u"Rate",
                 REG_BINARY,
                 {0x80, 0xBB, 0, 0}},
        LineCase{"TextTokensJoin", "Name = abc def", IniLineKind::Value, STATUS_SUCCESS, u"Name", REG_SZ,
                 Wide("abcdef")},
        LineCase{"LastTokenDecidesType",
                 "Mix = abc 7",
                 IniLineKind::Value,
                 STATUS_SUCCESS,
                 u"Mix",
                 REG_BINARY,
                 {'a', 0, 'b', 0, 'c', 0, 7, 0, 0, 0}},
        LineCase{"LongHexIsNumber",
                 "Mask = 0x1234",
                 IniLineKind::Value,
                 STATUS_SUCCESS,
                 u"Mask",
                 REG_BINARY,
                 {0x34, 0x12, 0, 0}},
        LineCase{"NumericTextIsZero",
                 "IniVersion = abc",
                 IniLineKind::Numeric,
                 STATUS_SUCCESS,
                 u"IniVersion",
                 REG_BINARY,
                 {0, 0, 0, 0}},
        LineCase{"LeadingSpaces",
                 "   Key=1",
                 IniLineKind::Value,
                 STATUS_SUCCESS,
                 u"Key",
                 REG_BINARY,
                 {1, 0, 0, 0}},
        LineCase{"Blank", "", IniLineKind::Value, STATUS_UNSUCCESSFUL, u"", 0, {}},
        LineCase{"Comment", "; Key = 1", IniLineKind::Value, STATUS_UNSUCCESSFUL, u"", 0, {}},
        LineCase{"NoEquals", "Key 1", IniLineKind::Value, STATUS_UNSUCCESSFUL, u"", 0, {}},
        LineCase{"EmptyKey", "= 1", IniLineKind::Value, STATUS_UNSUCCESSFUL, u"", 0, {}},
        LineCase{"TokenTooLong", "Key = " + kLongToken, IniLineKind::Value, STATUS_UNSUCCESSFUL, u"", 0, {}},
        LineCase{"NumericTokenTooLong",
                 "IniVersion = 12345678901234567890",
                 IniLineKind::Numeric,
                 STATUS_UNSUCCESSFUL,
                 u"",
                 0,
                 {}},
        LineCase{"KeyTooLong", kLongKey + " = 1", IniLineKind::Value, STATUS_UNSUCCESSFUL, u"", 0, {}},
        LineCase{"NumericKeyTooLong",
                 kLongNumericKey + " = 1",
                 IniLineKind::Numeric,
                 STATUS_UNSUCCESSFUL,
                 u"",
                 0,
                 {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(IniLineParser, RefusesDataBeyondLimitInsteadOfCutting) {
  std::string numbers = "Big =";
  // Each " 1" gives a four-byte number, so 256 of them make exactly 1024 data bytes.
  for (int i = 0; i < 256; ++i) numbers += " 1";  // exactly 1024 bytes
  IniParsedLine parsed;
  std::string line = WithCrLf(numbers);
  ASSERT_EQ(ParseIniLine(reinterpret_cast<const UCHAR*>(line.data()), static_cast<ULONG>(numbers.size()),
                         IniLineKind::Value, &parsed),
            STATUS_SUCCESS);
  EXPECT_EQ(parsed.DataLength, 1024u);

  // One more one-byte hex token brings the data to 1025 bytes, and the whole line is refused
  // rather than cut short.
  numbers += " 0x01";
  line = WithCrLf(numbers);
  EXPECT_EQ(ParseIniLine(reinterpret_cast<const UCHAR*>(line.data()), static_cast<ULONG>(numbers.size()),
                         IniLineKind::Value, &parsed),
            STATUS_UNSUCCESSFUL);

  std::string text = "Text =";
  // Seven 79-character tokens join into 553 UTF-16 characters, 1106 bytes, which is also over
  // 1024.
  for (int i = 0; i < 7; ++i) text += " " + std::string(79, 't');  // 553 characters, 1106 bytes
  line = WithCrLf(text);
  EXPECT_EQ(ParseIniLine(reinterpret_cast<const UCHAR*>(line.data()), static_cast<ULONG>(text.size()),
                         IniLineKind::Value, &parsed),
            STATUS_UNSUCCESSFUL);
}

TEST(IniLineParser, StopsAtLineLengthWithoutCarriageReturn) {
  // A 4097-byte piece of a line-feed-only file: the parser must not read past it.
  std::vector<UCHAR> line(4097, ' ');
  const std::string head = "Key = 5";
  std::copy(head.begin(), head.end(), line.begin());
  IniParsedLine parsed;
  ASSERT_EQ(ParseIniLine(line.data(), static_cast<ULONG>(line.size()), IniLineKind::Value, &parsed),
            STATUS_SUCCESS);
  // The number 5 gives four bytes, and the trailing spaces up to the 4097th byte add nothing.
  EXPECT_EQ(parsed.DataLength, 4u);
}

TEST(IniLineParser, NumbersFollowTheirPrefix) {
  struct Case {
    const char* token;
    ULONG value;
  } cases[] = {{"0x1F", 0x1F}, {"0XfF", 0xFF},    {"123", 123},
               {"abc", 0},     {"4294967297", 1}, {"0x100000001", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseIniNumber(c.token, static_cast<ULONG>(std::char_traits<char>::length(c.token))), c.value)
        << c.token;
  }
}

}  // namespace
