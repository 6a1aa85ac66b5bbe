// The discover action of the personal assistant: proof that a saved
// connection works, and the models the user may choose from. Hosted
// providers and local runtimes list their models over HTTP
// ("<destination>/models", 30 s, re-checked every 25 ms and at once on a
// cancel); the Codex and Grok connections check their official client
// instead. A listing's result gives way to a cancel or a change of the
// connection or selection that happened meanwhile, and a discovery that
// succeeded is accepted only while the selection is still the caller's.
//
// Blocking (the dispatch runs it on the blocking pool); it changes no
// stored state and holds no lock while it waits.
#pragma once

#include <memory>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/terminal/personal/client_run.h"
#include "src/terminal/personal/connections.h"
#include "src/terminal/personal/personal_owner.h"

namespace tessaline::terminal::personal_discovery {

inline constexpr std::string_view kConnectionTestNoLongerCurrent =
    "Connection test is no longer current.";

// {"models": [ids in the order found], "verified": true}, or the first
// failure's sentence.
Result<Json> discover_personal_models(const personal_ai::ClientRunContext& context);

}  // namespace tessaline::terminal::personal_discovery
