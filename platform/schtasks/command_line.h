// Windows command-line splitting and Desktop Entry Exec quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace schtasks {

// Splits a command line into arguments by the Windows rules: blanks separate outside double
// quotes; 2n backslashes before a quote give n and the quote toggles quoting, 2n+1 give n and a
// literal quote; "" inside quotes is a literal quote; other backslashes are literal.
std::vector<std::string> split_windows_command_line(std::string_view line);

// The value of an Exec key that runs exactly these arguments: each argument quoted where the
// Desktop Entry rules require it, then the whole escaped as a desktop-file string.
std::string desktop_exec_value(const std::vector<std::string>& arguments);

}  // namespace schtasks
