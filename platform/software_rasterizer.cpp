#include "platform/software_rasterizer.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/child_process.h"
#include "platform/file_io.h"

namespace tessaline::platform {
namespace {

// Mesa reads a boolean variable as true for these (case aside).
bool mesa_true(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string lower;
  for (const char c : *value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "y";
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> software_rasterizer_threads(const RendererFacts& facts) {
  if (facts.threads) return std::nullopt;
  // Without a render node Mesa has no GPU to drive and draws in software;
  // with one, only these variables send it to software.
  const bool software_driver = facts.gallium_driver && (*facts.gallium_driver == "llvmpipe" ||
                                                        *facts.gallium_driver == "softpipe");
  if (facts.render_node && !mesa_true(facts.always_software) && !software_driver)
    return std::nullopt;
  // Two threads keep a frame's rasterizing off the page's own thread and
  // leave the other processors to the page and the shell; a machine of two
  // processors or fewer keeps one for them.
  return facts.processors > 2 ? "2" : "1";
}

RendererFacts this_machines_renderer() {
  RendererFacts facts;
  auto listing = file_io::system_file_io().list_directory("/dev/dri");
  if (listing) {
    for (;;) {
      auto name = listing->next();
      if (!name || !*name) break;
      if ((*name)->starts_with("renderD")) {
        facts.render_node = true;
        break;
      }
    }
  }
  facts.always_software = variable("LIBGL_ALWAYS_SOFTWARE");
  facts.gallium_driver = variable("GALLIUM_DRIVER");
  facts.threads = variable("LP_NUM_THREADS");
  facts.processors = std::max(1U, std::thread::hardware_concurrency());
  return facts;
}

void pace_software_rasterizer() {
  if (const auto threads = software_rasterizer_threads(this_machines_renderer())) {
    (void)set_for_this_program_alone("LP_NUM_THREADS", threads->c_str(), false);
  }
}

}  // namespace tessaline::platform
