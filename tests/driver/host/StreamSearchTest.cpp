// A played file is found in what the device received as one run, however long: the search keeps
// only the pattern's head and compares the rest as it passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/DeviceAudio.h"

namespace {

using testbed::StreamSearch;

// Bytes that do not repeat within a head's length: each position's own value.
std::vector<uint8_t> Sound(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(StreamSearch, FindsTheRunPastItsHeadGivenInPieces) {
  const size_t head = StreamSearch::kHeadBytes;
  const std::vector<uint8_t> silence(3000, 0);
  const std::vector<uint8_t> played = Join({std::vector<uint8_t>(1000, 0), Sound(3 * head, 1)});
  std::vector<uint8_t> changed = played;
  changed[played.size() - 5] ^= 1;
  const std::vector<uint8_t> cut(played.begin(), played.end() - 1);
  const std::vector<uint8_t> falseStart(played.begin(), played.begin() + 1000 + 2 * head);
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    bool found;
    size_t longest;
  };
  const Case cases[] = {
      {"after the device's own silence, the file's leading silence included", Join({silence, played, silence}), true,
       played.size()},
      {"one byte changed past the head", Join({silence, changed}), false, played.size() - 5},
      {"the end missing", Join({silence, cut, silence}), false, cut.size()},
      {"more than the head, then the whole run", Join({silence, falseStart, Sound(100, 2), played}), true,
       played.size()},
      {"silence shorter than the file's, then other sound", Join({std::vector<uint8_t>(500, 0), Sound(played.size(), 3)}),
       false, 500},
  };
  for (const Case& c : cases) {
    StreamSearch search(played);
    for (size_t at = 0; at < c.stream.size(); at += 997) {
      search.Add(c.stream.data() + at, std::min<size_t>(997, c.stream.size() - at));
    }
    EXPECT_EQ(search.Found(), c.found) << c.what;
    EXPECT_EQ(search.Longest(), c.longest) << c.what;
  }
}

}  // namespace
