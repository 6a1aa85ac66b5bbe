// Thread names. Our own records keep a thread's full name
// ("terminal-lifecycle"); the operating system holds at most 15 bytes of it
// (Linux's TASK_COMM_LEN less the terminator), which is what debuggers and
// `ps -L` show.
//
// Thread-safety: both functions are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaline::platform {

inline constexpr std::size_t kOsThreadNameLimit = 15;

// The name the operating system is given for `full_name`: its first 15
// bytes, shortened further so that no UTF-8 sequence is cut in two.
std::string os_thread_name(std::string_view full_name);

// Names the calling thread for the operating system; a refusal is ignored
// (a name is a debugging aid, never a reason to fail).
void name_current_thread(std::string_view full_name);

}  // namespace tessaline::platform
