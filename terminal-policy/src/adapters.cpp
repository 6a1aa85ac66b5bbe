/*
 * Decides what an authority permits, for commands and for provider requests. A command must repeat
 * the authority's adapter and target exactly and stay within fixed limits; then the adapter's own
 * function matches its argument list against a few known shapes and returns an effect class. A
 * provider request passes through checks of its target kind, its shape, the authority's provider
 * rules and finally the consent. Whatever matches no accepted form is refused, and nothing here
 * keeps state or runs a command.
 */
#include "terminal-policy/src/adapters.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/unicode_text.h"
#include "common/url.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::policy {

namespace {

// The possible effect classes. They are views of literals, so a returned class stays valid after
// the operation is gone.
constexpr std::string_view kObservational = "observational";
constexpr std::string_view kMutating = "mutating";
constexpr std::string_view kDestructive = "destructive";

std::unexpected<Error> unsupported() {
  return reason_code(kUnsupportedCapability);
}

using unicode_text::has_control_character;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first character must be a letter or digit, so a name such as "-f" cannot stand where a
// command would read it as an option.
bool is_name_body(std::string_view text) {
  if (text.empty() || text.size() > 128 || !is_ascii_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Length is counted in bytes, and an empty argument passes.
bool passes_argument_rule(std::string_view text) {
  return text.size() <= 256 && !has_control_character(text);
}

bool same_adapter(const Adapter& a, const Adapter& b) {
  return a.id == b.id && a.executable == b.executable &&
         a.executable_digest == b.executable_digest && a.cwd == b.cwd &&
         a.environment == b.environment && a.config_path == b.config_path &&
         a.config_digest == b.config_digest && a.config_mode == b.config_mode &&
         a.credential_handle == b.credential_handle;
}

bool same_target(const boundary::Target& a, const boundary::Target& b) {
  return a.accepted == b.accepted && a.scope == b.scope && a.revision_id == b.revision_id &&
         a.asset_id == b.asset_id && a.endpoint == b.endpoint &&
         a.classification == b.classification;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The argument list leaves out the program name, so argv[0] is the format. Fixing it to "%s" makes
// the second argument plain data: a text like "%d" is printed, not interpreted.
Result<std::string_view> printf_class(const boundary::CommandOperation& command) {
  const Adapter& adapter = command.adapter;
  if (adapter.executable != "/usr/bin/printf" || adapter.config_mode != "none" ||
      adapter.credential_handle || !adapter.config_path.empty())
    return unsupported();
  if (command.argv.size() != 2 || command.argv[0] != "%s") return unsupported();
  return kObservational;
}

Result<std::string_view> kubectl_class(const boundary::CommandOperation& command) {
  const Adapter& adapter = command.adapter;
  const std::vector<std::string>& argv = command.argv;
  if (!is_clean_absolute_path(adapter.config_path) ||
      adapter.config_mode != "static-token-no-exec" || !adapter.credential_handle ||
      !is_credential_handle(*adapter.credential_handle))
    return unsupported();
  // The leading options must name the adapter's own config file and the target's endpoint, which
  // ties the command to the target the authority was compared with.
  if (argv.size() < 4 || argv[0] != "--kubeconfig" || argv[1] != adapter.config_path ||
      argv[2] != "--server" || argv[3] != command.target.endpoint)
    return unsupported();
  const std::span<const std::string> verb(argv.begin() + 4, argv.end());
  // Compares only the leading words and does not check the length of `verb`. Callers must test
  // argv.size() first: 7 arguments leave 3 verb words, 8 leave 4.
  const auto is = [&](std::initializer_list<std::string_view> words) {
    return std::equal(words.begin(), words.end(), verb.begin(), verb.begin() + words.size());
  };
  if (argv.size() == 7 && is({"get", "pods", "--output=json"})) return kObservational;
  if (argv.size() == 8 && is({"delete", "pod"}) && is_resource_name(verb[2]) &&
      verb[3] == "--wait=false")
    return kDestructive;
  // A restart is destructive in production and mutating otherwise; the caller has already limited
  // the classification to production or development.
  if (argv.size() == 8 && is({"rollout", "restart", "deployment"}) && is_resource_name(verb[3]))
    return command.target.classification == "production" ? kDestructive : kMutating;
  return unsupported();
}

}  // namespace

// Works on the text alone and does not look at the file system. "/" and a trailing slash pass. For
// "/usr/../bin" the loop takes "usr", then "..", and refuses.
bool is_clean_absolute_path(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.find("//") != std::string_view::npos ||
      has_control_character(text))
    return false;
  std::size_t start = 1;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view segment = text.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_resource_name(std::string_view text) {
  return is_name_body(text);
}

// The prefix alone is refused, because the name after it may not be empty.
bool is_credential_handle(std::string_view text) {
  constexpr std::string_view kPrefix = "credential:";
  return text.starts_with(kPrefix) && is_name_body(text.substr(kPrefix.size()));
}

bool is_allowed_endpoint(std::string_view text) {
  const Result<url::Url> parsed = url::parse(text);
  if (!parsed) return false;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment)
    return false;
  // Only the spelling the parser writes back is accepted, so endpoints can be compared elsewhere
  // as plain strings.
  if (parsed->href() != text) return false;
  if (parsed->scheme == "https") return true;
  // Plain http is left to loopback hosts; the IPv6 form is compared with its brackets.
  return parsed->scheme == "http" && parsed->host &&
         (*parsed->host == "127.0.0.1" || *parsed->host == "localhost" || *parsed->host == "[::1]");
}

// Every refusal gives the same code, whichever check failed. The comparisons with the authority
// come first, so the later checks read values it has already fixed.
Result<std::string_view> classify_command_capability(const Authority& authority,
                                                     const boundary::Operation& operation) {
  const auto* command = std::get_if<boundary::CommandOperation>(&operation);
  if (!command || !authority.adapter || !same_adapter(command->adapter, *authority.adapter))
    return unsupported();
  const auto* target = std::get_if<boundary::Target>(&authority.target);
  if (!target || !same_target(command->target, *target) || !target->accepted) return unsupported();
  if (target->scope != authority.scope || !is_allowed_endpoint(target->endpoint))
    return unsupported();
  if (target->classification != "production" && target->classification != "development")
    return unsupported();
  const Adapter& adapter = command->adapter;
  if (!is_clean_absolute_path(adapter.executable) || !is_clean_absolute_path(adapter.cwd) ||
      !is_hex_digest_64(adapter.executable_digest) || !is_hex_digest_64(adapter.config_digest))
    return unsupported();
  if (command->timeout_seconds < 1 || command->timeout_seconds > 300 ||
      command->output_limit_bytes < 1 || command->output_limit_bytes > 1'048'576)
    return unsupported();
  if (!std::holds_alternative<boundary::ClosedStdin>(command->standard_input)) return unsupported();
  // Only the two locale variables may be set, and only to the C locales.
  for (const auto& [name, value] : adapter.environment)
    if ((name != "LC_ALL" && name != "LANG") || (value != "C.UTF-8" && value != "C"))
      return unsupported();
  if (command->argv.size() > 16 ||
      !std::all_of(command->argv.begin(), command->argv.end(),
                   [](const std::string& argument) { return passes_argument_rule(argument); }))
    return unsupported();
  if (adapter.id == "printf-literal-v1") return printf_class(*command);
  // The slash in the suffix makes the whole file name count: "/opt/mykubectl" does not match.
  if (adapter.id == "kubectl-static-v1" && adapter.executable.size() >= 8 &&
      ends_with(adapter.executable, "/kubectl"))
    return kubectl_class(*command);
  return unsupported();
}

// Refusals before the consent step give kEgressDenied; a missing, expired or differing consent
// gives kConsentRequired. A local request gets extra conditions but still needs a matching rule
// and consent.
Result<void> check_provider_egress(const Authority& authority, const boundary::Operation& operation,
                                   std::uint64_t now) {
  const auto* provider = std::get_if<boundary::ProviderOperation>(&operation);
  if (!provider) return reason_code(kEgressDenied);
  const bool local = provider->provider_id == kLocalProviderId;
  if (std::holds_alternative<boundary::Target>(authority.target)) {
    if (local) return reason_code(kEgressDenied);
  } else {
    const LocalTarget& target = std::get<LocalTarget>(authority.target);
    // The times are unsigned, so an expiry before the issue time would wrap to a huge window; it
    // is counted as 0.
    const std::uint64_t window =
        authority.expires_at < authority.issued_at ? 0 : authority.expires_at - authority.issued_at;
    if (!local || provider->model_id != kLocalModelId || provider->endpoint != kLocalEndpoint ||
        provider->upstream != kLocalEndpoint || !provider->redirects.empty() ||
        provider->classification != "restricted" || target.actor_id != authority.actor_id ||
        target.device_id != authority.device_id || authority.adapter ||
        window > kMaxLocalAuthorityWindowSeconds)
      return reason_code(kEgressDenied);
  }
  if (provider->fallback || !is_hex_digest_64(provider->redacted_content_digest) ||
      provider->redirects.size() > 4)
    return reason_code(kEgressDenied);
  if (!is_allowed_endpoint(provider->endpoint) || !is_allowed_endpoint(provider->upstream) ||
      !std::all_of(provider->redirects.begin(), provider->redirects.end(),
                   [](const std::string& redirect) { return is_allowed_endpoint(redirect); }))
    return reason_code(kEgressDenied);
  constexpr std::array kClassifications = {"public", "internal", "restricted", "confidential"};
  if (std::find(kClassifications.begin(), kClassifications.end(), provider->classification) ==
      kClassifications.end())
    return reason_code(kEgressDenied);
  // One rule must match in every field, so the model of one rule cannot be combined with the
  // endpoint of another. The redirect lists must be equal as a whole.
  const auto rule = std::find_if(
      authority.providers.begin(), authority.providers.end(), [&](const ProviderRule& r) {
        return r.provider_id == provider->provider_id && r.model_id == provider->model_id &&
               r.endpoint == provider->endpoint && r.upstream == provider->upstream &&
               r.redirects == provider->redirects &&
               std::find(r.classifications.begin(), r.classifications.end(),
                         provider->classification) != r.classifications.end();
      });
  if (rule == authority.providers.end()) return reason_code(kEgressDenied);
  const std::optional<Consent>& consent = authority.consent;
  // Consent ends at its expiry second: with expires_at 1000, a `now` of 999 passes and 1000 is
  // refused.
  if (!consent || now >= consent->expires_at || consent->redacted_content_digest.size() != 64 ||
      consent->redacted_content_digest != provider->redacted_content_digest)
    return reason_code(kConsentRequired);
  // Matching content is not enough, since consent is also bound to the digest of the whole
  // operation. An operation that yields no digest is reported as invalid input.
  const std::optional<std::string> digest = digest_operation(operation);
  if (!digest) return reason_code(kInvalidInput);
  if (*digest != consent->operation_digest) return reason_code(kConsentRequired);
  return {};
}

}  // namespace tessaline::policy
