// The service's data directory and the files it writes there (the port file).
#pragma once

#include <string>
#include <string_view>

#include "utils/common/result.h"

namespace korvelServe {

inline constexpr std::string_view kDataFolder = "korvelServe";
inline constexpr std::string_view kCreateDirectoryFailed = "Failed to create directory";
inline constexpr std::string_view kWriteFileFailed = "Failed to write file";

// The temporary directory joined with "korvelServe".
std::string data_directory();

// Replaces name in directory by content whole (a file written beside, synced and renamed),
// creating the directory (0700) when it is missing. A directory that is a symlink, not a
// directory, not the user's or writable by others than the user and group is refused; one the
// group may write to is made 0700. What stands under the name must be a regular file. The error
// message is one of the two texts above followed by ": " and the reason.
Result<void> write_file_in(const std::string& directory, std::string_view content, std::string_view name);

// write_file_in on the data directory; a failure ends the process (exit code 101).
void write_data_file(std::string_view content, std::string_view name);

// Ends the process with "<message>: <detail>" on standard error and exit code 101.
[[noreturn]] void fail_start(std::string_view message, std::string_view detail);

}  // namespace korvelServe
