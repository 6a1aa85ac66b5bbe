// One analysis of the personal assistant: the text of a preview the user
// has just confirmed, sent to the provider of the terminal's connection,
// and the provider's plain-text answer as an AssistantResponse. Three
// roads by provider, with no fallback between them: a chat-completion
// request over HTTP for the hosted providers and local runtimes, and the
// official Codex and Grok clients, which the program never starts (those
// roads always fail).
//
// Blocking (run it on the blocking pool); the HTTP road re-checks the
// cancel token, the connection and the preview at least every 25 ms while
// the provider works, and once more when the answer has been read. The
// preview text and the request body are wiped on every path.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/secret.h"
#include "src/terminal/personal/client_run.h"
#include "src/terminal/personal/failure.h"
#include "src/terminal/personal/records.h"

namespace tessaline::personal_ai {

// A send's run: the claimed preview text (taken over), the application,
// selection, lease and runner it is checked against, and the preview's
// expiry, request id and re-capture.
struct AnalysisRun {
  SecretString text{};
  ClientRunContext context{};
  PreviewFreshness preview{};
  // Test seam: runs on the HTTP road once the answer is read, after its
  // look at the cancel and before its look at the preview.
  std::function<void()> between_answer_checks{};
};

PersonalResult<AssistantResponse> run_personal_cli_analysis(AnalysisRun run);

}  // namespace tessaline::personal_ai
