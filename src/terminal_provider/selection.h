// Resolving AI provider selections against the workspace registry on the
// hosted API ("{prefix}/providers"). The registry is never cached: every
// choice and every use of a saved choice fetches it again, and a saved
// selection is honoured only when the fresh one equals it in every member.
// There is no fallback to another provider, model or endpoint.
//
// Also the common first step of the provider commands: a fresh selection,
// the signed-in user and the caller's workspace membership, valid only
// while the signed-in account stays the same.
//
// Blocking: each call waits for the hosted API (one to three requests in
// sequence), so callers run it on the blocking pool. No state and no lock
// of its own; any number may run at once, each with its own fetch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal_provider/records/records.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_provider {

// The registry answer is read only within this many bytes.
inline constexpr std::size_t kRegistryResponseLimit = 65'536;

// What the provider commands keep of their first step.
struct ProviderCommandContext {
  std::string user_id;
  std::string kind;
  std::string endpoint;
  std::string label;     // of the provider's profile; names it in the removal dialog
  std::string upstream;  // of the selected model
  std::uint64_t registry_generation = 0;
  // The client's account generation when the step started; callers compare
  // it again after their own work.
  std::uint64_t account_generation = 0;
};

// Fetches the scope's registry from `origin` and selects the provider, model
// and capability: a copy of the profile holding only that model, the
// registry's generation and the capability text as given. Fails with the
// scope check's or the request's sentence, "Invalid provider registry." for
// an answer that is not a registry, or the registry lookup's sentence.
Result<SelectedProfile> fetch_provider_registry(desktop_api::DesktopApiClient& client,
                                                std::string_view origin, const policy::Scope& scope,
                                                std::string_view provider_id,
                                                std::string_view model_id,
                                                std::string_view capability);

// Re-resolves a saved selection: "Saved provider selection invalid." without
// any request when it is not usable on its own; the fetch's sentence; "AI
// destination changed. Save a new local review." when the fresh selection
// differs in any member (a new registry generation included). The fresh
// selection otherwise.
Result<SelectedProfile> select_registry_provider(desktop_api::DesktopApiClient& client,
                                                 std::string_view origin,
                                                 const policy::Scope& scope,
                                                 const SelectedProfile& saved);

struct ProviderCommandRequest {
  std::string_view provider_id;
  std::string_view model_id;
  std::string_view capability;
  // The credential command needs the role "requester" or "owner"; status
  // and inspection accept any member.
  bool require_role = false;
};

// The selection first (its failure before any identity request), then the
// signed-in user ("Invalid app identity.") and the membership of the scope's
// workspace; a membership answer that does not name the scope with schema
// version 1 (and an accepted role where required), or an account change
// during the step, fails with "Provider account or workspace permission
// changed. Refresh and retry.".
Result<ProviderCommandContext> prepare_provider_command(desktop_api::DesktopApiClient& client,
                                                        std::string_view origin,
                                                        const policy::Scope& scope,
                                                        const ProviderCommandRequest& request);

}  // namespace tessaline::terminal_provider
