// Graph facts as context: `validate_graph_context_response` checks the
// hosted API's answer for one target revision against the caller's
// workspace, the selection and the revision's own digest and turns the
// selected asset's facts into a graph item (a canonical JSON projection,
// escaped, with the citation that binds it to the revision);
// `fetch_graph_context` fetches every revision a request names, once each,
// and gathers the items by (revision_id, asset_id). `check_consent_clock`
// is the wall-clock reading the consent steps stamp decisions with.
//
// No state between calls. The fetch blocks on the hosted API, one call at
// a time, and belongs on a command task or blocking worker.
#pragma once

#include <cstdint>
#include <span>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal/context/context.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::graph_context {

using context::ContextItem;
using context::ContextSource;
using context::GraphItemMap;
using context::GraphSelection;

inline constexpr std::uint64_t kGraphCanonicalBound = 65'536;
inline constexpr std::size_t kGraphResponseLimit = 2'097'152;

// The graph item of the selected asset, or the first failing check's
// sentence (the canonical writer's own sentences included).
Result<ContextItem> validate_graph_context_response(const session::Binding& binding,
                                                    const GraphSelection& selection,
                                                    const Json& response);

// Whole seconds since the Unix epoch; "Consent clock unavailable." for a
// clock before it.
Result<std::uint64_t> check_consent_clock(const Clock& clock = system_clock());

// The graph items of every graph source, fetching each revision once. A
// revision the API does not know has no items; an unreachable API ends the
// fetch with what was gathered so far. The account generation of the
// binding must still be the client's after every source.
Result<GraphItemMap> fetch_graph_context(std::span<const ContextSource> sources,
                                         const session::Binding& binding,
                                         desktop_api::DesktopApiClient& client);

}  // namespace tessaline::terminal::graph_context
