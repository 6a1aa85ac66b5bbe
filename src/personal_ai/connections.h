// The rules every personal AI connection passes through and the names it
// is stored under:
//   - the endpoint rule: an exact model text, and for a hosted provider or
//     a command-line client no endpoint of its own (its destination is
//     fixed when the program is built), for a local runtime a loopback IP
//     literal with path "/v1" (`ResolvedPersonalConnection`);
//   - the connection scope: the application, the hosted-API origin and the
//     signed-in owner every saved connection belongs to;
//   - the credential-store entry {"<identifier>.personal-ai.v1", account
//     name} and the lock file "<account name>.lock" of "personal-ai-locks".
//
// Pure functions but the entry opening, which touches the credential store
// and belongs on the blocking pool; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/credential_entry.h"
#include "src/personal_ai/config.h"
#include "src/personal_ai/failure.h"
#include "src/terminal/session_binding.h"

namespace tessaline::personal_ai {

inline constexpr std::string_view kPersonalConnectionServiceSuffix = ".personal-ai.v1";
inline constexpr std::string_view kPersonalConnectionLockDirectory = "personal-ai-locks";

// The destinations fixed at build time; they are no settings.
inline constexpr std::string_view kOpenaiBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com/v1";
inline constexpr std::string_view kXaiBase = "https://api.x.ai/v1";
inline constexpr std::string_view kOllamaDefault = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kLmstudioDefault = "http://127.0.0.1:1234/v1";
inline constexpr std::string_view kCodexDestination = "official-client://codex";
inline constexpr std::string_view kGrokDestination = "official-client://grok";

inline constexpr std::size_t kPersonalTextLimit = 256;

// The configuration after the endpoint rule: a local runtime's endpoint is
// the normalised text, which is also the destination; the other kinds have
// no endpoint and their fixed destination.
struct ResolvedPersonalConnection {
  Configuration configuration;
  std::string destination;

  friend bool operator==(const ResolvedPersonalConnection&,
                         const ResolvedPersonalConnection&) = default;
};

struct PersonalConnectionScope {
  std::string service;
  std::string origin;   // the API origin's ASCII serialisation
  std::string subject;  // the session binding's owner id

  friend bool operator==(const PersonalConnectionScope&, const PersonalConnectionScope&) = default;
};

bool is_local_runtime(Provider provider);

PersonalResult<ResolvedPersonalConnection> validate_personal_endpoint(Configuration configuration);

PersonalResult<PersonalConnectionScope> build_personal_connection_scope(
    std::string_view app_identifier, std::string_view api_origin, std::string_view owner_id);
// The scope of the selected terminal's binding.
PersonalResult<PersonalConnectionScope> personal_connection_scope(
    std::string_view app_identifier, const terminal::session::Binding& binding);

// SHA-256 over [1,origin,subject,provider,destination] in 64 lower-case
// hexadecimal digits; the model is not part of it.
std::string personal_connection_account_name(const PersonalConnectionScope& scope,
                                             const ResolvedPersonalConnection& connection);

// The connection's entry; any store failure is storage_unavailable.
PersonalResult<platform::CredentialStoreEntry> open_personal_connection_entry(
    platform::CredentialStoreCell& store, const PersonalConnectionScope& scope,
    const ResolvedPersonalConnection& connection);

}  // namespace tessaline::personal_ai
