// The official Grok client on the personal assistant's two roads: the
// client check of a discovery (its model listing) and the analysis of a
// send. Both find the client and prepare its isolated run (a private run
// directory with its own home and agent file "personal.md"), then probe
// its version (nothing on standard error) and its model listing through the
// local client run step under one deadline; the analysis then requires the
// connection's exact model among the listed ones, writes the preview text
// to "prompt.txt" and runs the one-turn command, whose size counts the
// prompt and the agent file. The program's run step starts no client, so
// both roads end at the version probe with the Grok sentence unless the run
// is cancelled, stale or late first.
//
// The run directory is removed, with everything in it, whenever a road
// ends after creating it. Thread-safety: no shared state; each road runs on
// its caller's thread.
#pragma once

#include <string>
#include <vector>

#include "common/secret.h"
#include "src/terminal/personal/client_run.h"
#include "src/terminal/personal/codex_road.h"
#include "src/terminal/personal/failure.h"
#include "src/terminal/personal/grok.h"

namespace tessaline::personal_ai {

// The version and listing probes of a prepared run, each through `step`
// with no input and `deadline`: the listed models.
PersonalResult<std::vector<std::string>> probe_grok_client(
    const GrokRun& run, std::chrono::steady_clock::time_point deadline, const ClientStep& step);

// The discovery's check (session form, 30 s from the moment the client is
// found): the listed models.
PersonalResult<std::vector<std::string>> check_grok_client(const ClientRunContext& context);

// The analysis road (preview form, 120 s): always a failure, since no
// answer is read from the client; `text` is wiped on every path.
PersonalFailure run_grok_road(SecretString text, const ClientRunContext& context,
                              const PreviewFreshness& preview);

}  // namespace tessaline::personal_ai
