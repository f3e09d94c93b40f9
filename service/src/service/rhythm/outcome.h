// A value or the error text that explains why there is none: the lighting code reports
// failures as the texts the client and the console see.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace korvelServe::service::rhythm {

struct ErrorText {
    std::string text;
};

inline ErrorText error(std::string text) { return ErrorText{std::move(text)}; }

template <class T>
class Outcome {
public:
    Outcome(T value) : state_(std::move(value)) {}
    Outcome(ErrorText failure) : state_(std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T&& take() { return std::get<0>(std::move(state_)); }
    const std::string& error_text() const { return std::get<1>(state_).text; }

private:
    std::variant<T, ErrorText> state_;
};

// Success or an error text, for operations without a value.
using Status = std::optional<std::string>;

}  // namespace korvelServe::service::rhythm
