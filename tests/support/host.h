// The test machine's own tools, for test set-up: fixtures are made with
// programs such as ffmpeg, run through the POSIX shell. On Linux that is the
// test's own system. The Windows tests run under Wine, which can start the
// host's programs: commands then go to the host's shell, with file paths
// given as the host sees them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::testing {

// Runs a POSIX shell command line on the host and returns its exit status
// (-1 when it could not be run). Its output is discarded.
int host_run(const std::string& command);

// Runs a POSIX shell command line on the host and returns what it wrote to
// standard output and standard error, or none when it could not be run or
// exited with a failure.
std::optional<std::string> host_output(const std::string& command);

// `path` as the host's shell sees it, quoted for that shell.
std::string host_quoted(const std::filesystem::path& path);

// Sets an environment variable of this process.
void set_env(const char* name, const std::string& value);

// A file name or path written as UTF-8 in a test, in which each byte that
// is not part of valid UTF-8 stands for a unit that no Unicode text has: that
// byte itself on Linux; on Windows an unpaired surrogate, U+DC00 plus the
// byte (as Python's "surrogateescape" does), so different bytes stay apart.
std::filesystem::path::string_type native(std::string_view text);

// Whether host commands can run at all (false on Windows outside Wine).
bool host_available();

// Whether this is the Windows build running under Wine.
bool under_wine();

// This process's resident memory (Windows: its working set) now, and the
// most it has had since it started, in bytes; 0 when unknown.
int64_t resident_bytes();
int64_t peak_resident_bytes();

}  // namespace tolvaren::testing
