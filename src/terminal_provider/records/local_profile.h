// The dedicated local provider profile ("tessaline-local-ollama": the owned
// Ollama runtime on 127.0.0.1:11435 with one fixed model) and the registry
// update that places it in a workspace registry. The profile is never
// edited in place: a registry that names it with any other value stops the
// update, and the workspace owner reviews it.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal_provider/records/records.h"
#include "terminal-policy/src/adapters.h"

namespace tessaline::terminal_provider {

// The fixed local profile's values, as the policy library's local adapter
// checks them.
using policy::kLocalEndpoint;
using policy::kLocalModelId;
using policy::kLocalProviderId;
// The capability every selection of the fixed local identity asks for.
inline constexpr std::string_view kLocalCapability = "stream";

// The fixed profile; it passes every registry rule.
Profile build_fixed_local_profile();

// Reads the fetched registry value. Nothing when the dedicated profile is
// already there exactly; otherwise the document to send back:
// {"schema_version":1,"previous_generation":<generation, or null for 0>,
// "providers":[...every profile in order, then the dedicated one]}.
// Fails with "Invalid provider registry." (unreadable), "Invalid empty
// provider registry." (generation 0 with profiles), the registry rule's
// sentence, the "differs" sentence, or "Provider registry capacity
// reached." (16 profiles, or no generation left to advance to).
Result<std::optional<Json>> update_local_provider_registry(const Json& registry);

}  // namespace tessaline::terminal_provider
