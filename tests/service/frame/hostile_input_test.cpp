/*
 * Feeds thousands of randomly damaged bodies to the multipart, urlencoded and list parsers, to
 * utf8_lossy and to the form-record reader, and asks only that each call returns. It also checks
 * that utf8_lossy replaces each maximal invalid byte sequence with one replacement sequence and
 * leaves valid text unchanged.
 */
#include <gtest/gtest.h>

#include <random>

#include "utils/common/records.h"
#include "utils/common/utf8.h"

namespace korvelServe {
namespace {

// Bodies cut and mutated from well-formed ones: the parsers must refuse or read them, never
// read out of bounds (the sanitizers watch).
TEST(HostileInput, MutatedBodiesNeverBreakTheParsers) {
  const std::string seeds[] = {
      "--B\r\nContent-Disposition: form-data; name=\"pos\"\r\n\r\n7\r\n--B\r\n"
      "Content-Disposition: form-data; name=\"file_path\"; filename=\"x\"\r\nContent-Type: a/b\r\n\r\nz\r\n--B--\r\n",
      "pos=%41%4&file_path=a+b&&=&%%%",
      R"([{"value":1,"angle":-30,"dist":2},[1,2,3],{"x":[[[]]]}])",
      "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9",
  };
  // A fixed seed makes every run damage the bodies the same way, so a failure replays exactly.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    int edits = 1 + static_cast<int>(random() % 4);
    // The empty check keeps random() % text.size() from dividing by zero once a truncation has
    // emptied the text.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = static_cast<char>(random() % 256); break;
        case 1: text.erase(at, 1 + random() % 4); break;
        default: text.resize(at); break;
      }
    }
    (void)parse_multipart(text, "B");
    (void)parse_urlencoded(text);
    (void)read_vsshift_list(text);
    std::string cleaned = utf8_lossy(text);
    // Cleaning text that is already valid must change nothing, so equality shows the first pass
    // left only valid UTF-8.
    EXPECT_EQ(utf8_lossy(cleaned), cleaned) << "lossy text is valid UTF-8";
    http::Request request;
    // The boundary B matches the multipart seed, so mutated copies of that seed reach the reader
    // as multipart bodies.
    request.headers.push_back({"Content-Type", "multipart/form-data; boundary=B"});
    request.body = text;
    (void)read_form_record<SpeakerTestReq>(request);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", r},
      {"\xC3", r},
      {"\xE2\x82", r},
      {"\xE2\x82x", r + "x"},
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xC0\xAF", r + r},          // an overlong form
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace korvelServe
