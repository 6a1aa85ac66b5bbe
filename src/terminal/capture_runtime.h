// The recorder every local session owns: it turns the output a session
// accepts into an encrypted recording once the user consents.
//
// Until recording lands this is the seam the session path is built
// against: a recorder that is never armed records nothing, always accepts a
// chunk and reports "off". The real recorder fills in the same names.
//
// Thread-safety: none of its own; a session's recorder is used only under
// that session's recording lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "src/terminal/flow.h"

namespace tessaline::terminal::capture_runtime {

class SessionRecorder final : public flow::OutputRecorder {
 public:
  SessionRecorder() = default;

  // The recording step of output acceptance.
  Result<void> record_output(const flow::OutputChunk&) override { return {}; }
  // Ends an open recording with its end event.
  Result<void> finish() { return {}; }
  // A recording that keeps its own screen follows the console's size.
  void resize(std::uint16_t /*rows*/, std::uint16_t /*cols*/) {}
  // "off", "armed", "recording", "paused", "stopped" or "failed".
  std::string_view state_text() const { return "off"; }
};

}  // namespace tessaline::terminal::capture_runtime
