// The thread count of Mesa's software rasterizer (llvmpipe) for the window.
// Where GL is drawn in software, llvmpipe starts one rasterizer thread per
// processor. The web process's main thread, which parses and lays out the
// terminal's output, is what limits the window, and with a thread per
// processor the rasterizer's threads take most of the machine while the
// window draws. A couple of threads draw a terminal's frames as fast and
// leave the processors to the page and the shell.
//
// Only llvmpipe reads LP_NUM_THREADS: a hardware driver never sees it. It is
// set only where the GL renderer is a software one and the person has not
// chosen a count of their own.
//
// The count is meant for the window's own renderer alone: where the program
// set it, the programs it starts (a link's opener, a client) are not handed
// it (set_for_this_program_alone); a count the person set reaches them as set.
//
// Thread-safety: `pace_software_rasterizer` sets an environment variable and
// must run before the program starts any thread.
#pragma once

#include <optional>
#include <string>

namespace tessaline::platform {

// What decides whether and how the rasterizer is paced.
struct RendererFacts {
  bool render_node = false;                    // a DRM render node (/dev/dri/renderD*) is there
  std::optional<std::string> always_software;  // LIBGL_ALWAYS_SOFTWARE
  std::optional<std::string> gallium_driver;   // GALLIUM_DRIVER
  std::optional<std::string> threads;          // LP_NUM_THREADS as the person set it
  unsigned processors = 1;
};

// The LP_NUM_THREADS to set for these facts; nothing where the renderer is
// not a software one or a count is already set.
std::optional<std::string> software_rasterizer_threads(const RendererFacts& facts);

// The facts of this machine and this process's environment.
RendererFacts this_machines_renderer();

// Sets LP_NUM_THREADS for the window's processes where the facts ask for it.
void pace_software_rasterizer();

}  // namespace tessaline::platform
