/*
 * Computes SipHash-1-3 of a string under a 128-bit key and hands out one random key per process.
 * The key is mixed into four state words. Each whole 8-byte word of the text goes through one
 * compression round, and the leftover bytes plus the length form a last word. Three finalization
 * rounds then mix the state, which is folded into 64 bits.
 */
#include "utils/common/seeded_hash.h"

#include <bit>
#include <cstring>
#include <random>

namespace korvelServe {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// Packs up to 8 bytes in little-endian order whatever the host order: bytes 01 02 give 0x0201, and
// count 0 gives 0.
std::uint64_t little_endian_word(const char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t sip_hash(std::string_view text, HashKey key) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = text.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(little_endian_word(text.data() + at, 8));
  // Only the length's low byte goes into the top byte. An 11-byte text absorbs one whole word,
  // then its 3 tail bytes with 11 << 56.
  s.absorb((std::uint64_t{text.size() & 0xFF} << 56) | little_endian_word(text.data() + whole, text.size() - whole));
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

HashKey process_hash_key() {
  // A function-local static is initialized once, even under concurrent first calls, so every hash
  // in the process shares one key.
  static const HashKey key = [] {
    std::random_device source;
    auto word = [&] { return (std::uint64_t{source()} << 32) | source(); };
    return HashKey{word(), word()};
  }();
  return key;
}

}  // namespace korvelServe
