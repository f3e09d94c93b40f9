// A string hash keyed with a secret chosen once per process (SipHash-1-3), for tables keyed by
// names a client chooses: without the key, no one can pick names that all land in one bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvelServe {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-1-3 of text under key.
std::uint64_t sip_hash(std::string_view text, HashKey key);

// The process's key, drawn from the system's random source on first use.
HashKey process_hash_key();

struct SeededHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(sip_hash(text, process_hash_key()));
  }
};

}  // namespace korvelServe
