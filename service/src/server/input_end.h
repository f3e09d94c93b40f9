// What the end of a client's reads says, one rule for both protocols. A failed read (a reset)
// says the client is gone: nothing it asked is answered. The end of input (a FIN,
// shutdown(SHUT_WR)) says only that it sends no more: it may still read, so each request it sent
// whole is answered as any other, one cut short is not, and the connection ends once no answer
// is owed.
#pragma once

#include <cstddef>

namespace korvelServe::http {

enum class ReadEnd { input_ended, client_gone };

constexpr bool closes_at(ReadEnd end, std::size_t answers_owed) {
  return end == ReadEnd::client_gone || answers_owed == 0;
}

}  // namespace korvelServe::http
