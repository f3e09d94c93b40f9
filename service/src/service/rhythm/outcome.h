// The lighting code reports its failures as the texts that the client and the console see.
#pragma once

#include <optional>
#include <string>

#include "utils/common/result.h"

namespace korvelServe::service::rhythm {

template <class T>
using Outcome = Result<T, std::string>;

inline Failure<std::string> error(std::string text) { return {std::move(text)}; }

// Success or an error text, for operations without a value.
using Status = std::optional<std::string>;

}  // namespace korvelServe::service::rhythm
