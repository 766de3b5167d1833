// The clock file systems stamp files with, so that a file's times can be
// compared with "now". Linux counts from 1970, Windows from 1601; each
// side reads its own system's clock in its own file-time count.
#pragma once

#include <cstdint>

namespace tolvaren::platform {

// The current wall time in the count FileStamp's written_ns and changed_ns
// use (nanoseconds). Any thread.
int64_t file_clock_now_ns() noexcept;

}  // namespace tolvaren::platform
