/*
 * Splits a Windows command line into arguments and builds a Desktop Entry Exec value from such
 * arguments. Each argument is quoted where it holds a reserved character, a % is doubled in every
 * argument, and the joined line then gets desktop-file string escapes. The two public functions
 * share no state; a caller splits first and passes the vector on.
 */
#include "command_line.h"

namespace schtasks {

namespace {

constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

std::string quote_exec_argument(const std::string& argument) {
  // An empty argument must be quoted, or it would vanish from the Exec line.
  bool needs_quotes = argument.empty() || argument.find_first_of(kReservedInExec) != std::string::npos;
  std::string body;
  for (char c : argument) {
    // Inside quotes only these four characters take a backslash.
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) body += '\\';
    body += c;
    if (c == '%') body += '%';  // a lone % would start a field code
  }
  return needs_quotes ? "\"" + body + "\"" : body;
}

// Desktop-file string escapes apply to the Exec value as a whole, after the quoting.
std::string escape_string_value(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_argument) arguments.push_back(std::move(current));
      current.clear();
      in_argument = false;
      ++i;
      continue;
    }
    in_argument = true;
    if (c == '\\') {
      // Example: three backslashes and a quote give one backslash and a literal quote; two give
      // one backslash, and the quote is left to toggle quoting.
      std::size_t run = 0;
      while (i < line.size() && line[i] == '\\') ++run, ++i;
      if (i < line.size() && line[i] == '"') {
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes, "" gives one literal quote and quoting stays on.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  // An argument of just "" sets in_argument, so it is kept as an empty string.
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

std::string desktop_exec_value(const std::vector<std::string>& arguments) {
  std::string value;
  for (const auto& argument : arguments) {
    if (!value.empty()) value += ' ';
    value += quote_exec_argument(argument);
  }
  return escape_string_value(value);
}

}  // namespace schtasks
