// The official Codex client on the personal assistant's two roads: the
// client check of a discovery (its model slugs) and the analysis of a send.
// Both find the client, make a private run directory, and probe, in this
// order, its version, its sign-in, its features and its bundled model
// catalogue, every probe through the local client run step under one
// deadline; the analysis then builds the exec command for the connection's
// model and hands it the preview text. The program's run step starts no
// client, so both roads end at the version probe with the Codex sentence
// unless the run is cancelled, stale or late first.
//
// The run directory is removed, with everything in it, whenever a road
// ends after creating it. Thread-safety: no shared state; each road runs on
// its caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/secret.h"
#include "src/terminal/personal/cli.h"
#include "src/terminal/personal/client_run.h"
#include "src/terminal/personal/failure.h"

namespace tessaline::personal_ai {

inline constexpr std::chrono::seconds kClientCheckDeadline{30};
inline constexpr std::chrono::seconds kClientAnalysisDeadline{120};

// One client invocation of a road: a run step of one freshness form.
using ClientStep = std::function<PersonalResult<ClientOutput>(ClientInvocation)>;

// The version, sign-in, feature and catalogue probes of the found client in
// `run_directory`, each through `step` with no input and `deadline`.
PersonalResult<CodexRun> probe_codex_client(std::filesystem::path executable,
                                            RunDirectory run_directory,
                                            std::chrono::steady_clock::time_point deadline,
                                            const ClientStep& step);

// The discovery's check (session form, 30 s from the moment the client is
// found): the catalogue's model slugs in catalogue order.
PersonalResult<std::vector<std::string>> check_codex_client(const ClientRunContext& context);

// The analysis road (preview form, 120 s): always a failure, since no
// answer is read from the client; `text` is wiped on every path.
PersonalFailure run_codex_road(SecretString text, const ClientRunContext& context,
                               const PreviewFreshness& preview);

}  // namespace tessaline::personal_ai
