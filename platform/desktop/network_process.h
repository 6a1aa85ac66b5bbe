// WebKit's network process, seen from the window program that started it.
// The web views' local storage (the page's kept tenant and workspace, its
// settings) is written by that child process, which batches each change for
// half a second and writes what is left only once its connection to this
// process has closed: when the web context goes, or when this process ends.
// A window program that simply returns from main leaves that write to an
// orphan that outlives it, and which WebKit's own watchdog ends ten seconds
// after the close whether or not the disk has taken it. So the program's
// normal end lets the web context go and waits for its network processes to
// end, which they do once their storage is written.
//
// Thread-safety: network_processes() may run on any thread; await_ends on
// the loop's thread only.
#pragma once

#include <chrono>
#include <vector>

#include "platform/unique_fd.h"

namespace tessaline::desktop {

// A pidfd of each running child of this process that is WebKit's network
// process; none where the kernel gives no pidfds.
std::vector<platform::UniqueFd> network_processes();

// Runs the loop's default context until every process of `processes` has
// ended, at most `limit`: WebKit closes its connections to them on that
// context once their web context has gone. True when they all ended within
// it. Loop thread only, once the window's own loop has ended.
bool await_ends(const std::vector<platform::UniqueFd>& processes, std::chrono::milliseconds limit);

}  // namespace tessaline::desktop
