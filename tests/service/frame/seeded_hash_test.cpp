#include <gtest/gtest.h>

#include <set>

#include "utils/common/seeded_hash.h"

namespace korvelServe {
namespace {

// Names a client picks land where the process's key puts them: another key, another place,
// for every length around the 8-byte block edge.
TEST(SeededHash, TheKeyDecidesWhereEachNameLands) {
  const HashKey one{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};
  const HashKey other{one.k0 ^ 1, one.k1};
  const std::string_view names[] = {"", "a", "path", "typ=1234", "speaker_1", "0123456789abcdef", "0123456789abcdefg"};
  std::set<std::uint64_t> seen;
  for (const auto name : names) {
    EXPECT_EQ(sip_hash(name, one), sip_hash(name, one)) << name;
    EXPECT_NE(sip_hash(name, one), sip_hash(name, other)) << name;
    seen.insert(sip_hash(name, one));
  }
  EXPECT_EQ(seen.size(), std::size(names));
  EXPECT_EQ(SeededHash{}("path"), static_cast<std::size_t>(sip_hash("path", process_hash_key())));
  EXPECT_EQ(sip_hash(std::string_view("a\0", 2), one) == sip_hash("a", one), false) << "the length is hashed too";
}

}  // namespace
}  // namespace korvelServe
