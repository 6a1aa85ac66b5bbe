#include "src/service_connections/token_connection.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/utf8.h"
#include "platform/credential_entry.h"
#include "src/blocking_task.h"
#include "src/service_connections/dialogs.h"
#include "src/service_connections/verification.h"
#include "src/terminal_provider/credentials.h"

namespace tessaline::service_connections {
namespace {

namespace provider = terminal_provider;

constexpr std::string_view kChanged = "Account or connection changed. Retry.";
constexpr std::string_view kNotVerified = "Connection save was not verified.";
constexpr std::string_view kConnected =
    "Authenticated with the service. Selected Tessaline action limits saved.";

// A cancellation while the dialogs were open counts as a change: the token
// the user chose may be for the connection that was just cancelled.
Result<void> still_current(const OperationCall& call, std::uint64_t generation) {
  TRY(require_same_account(call, kChanged));
  if (call.flags().service_connection_generation.load() != generation)
    return fail(std::string(kChanged));
  return {};
}

bool same_bytes(const std::optional<SecretBytes>& read_back, std::string_view written) {
  return read_back && read_back->size() == written.size() &&
         std::equal(written.begin(), written.end(), read_back->begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Write, read back, and keep the write only when the store holds exactly
// the text while nothing changed meanwhile; otherwise the entry goes back
// to what it held before. A failed write or read-back is left as the store
// left it: there is nothing proved to restore from.
Result<void> save_verified(const OperationCall& call, std::uint64_t generation,
                           std::string_view text) {
  const std::optional<SecretBytes> previous = TRY(provider::read_credential_secret(call.entry));
  const SecretBytes written(text.begin(), text.end());
  TRY(provider::write_credential_secret(call.entry, written));
  const std::optional<SecretBytes> read_back = TRY(provider::read_credential_secret(call.entry));
  const bool committed = same_bytes(read_back, text) &&
                         call.client.account_generation() == call.account.account_generation &&
                         call.flags().service_connection_generation.load() == generation;
  if (committed) return {};
  const Result<void> restored = previous ? provider::write_credential_secret(call.entry, *previous)
                                         : provider::delete_credential_secret(call.entry);
  if (!restored) return fail(std::string(platform::kCredentialStoreUnavailable));
  return fail(std::string(kNotVerified));
}

}  // namespace

Result<ServiceConnectionResult> connect_with_token(const OperationCall& call,
                                                   std::uint64_t generation) {
  const std::optional<SecretBytes> imported =
      TRY(terminal::run_task("Connection dialog unavailable.", [&] {
        return service_token_file_worker(call.dialogs, call.configuration.endpoint,
                                         *call.services.files);
      }));
  if (!imported) return connection_answer("cancelled", std::nullopt, "Connection cancelled.");
  TRY(still_current(call, generation));

  const std::string_view token(reinterpret_cast<const char*>(imported->data()), imported->size());
  if (!is_valid_utf8(token)) return fail(std::string(kInvalidCredential));
  // What the service listed is not needed: only the verification counts.
  (void)TRY(service_verify_and_list(call.reach(), call.configuration, token, false));
  TRY(still_current(call, generation));

  const Saved record{call.configuration, SecretString(token), std::nullopt};
  const SecretString text = TRY(serialize_saved_connection(record));
  const provider::ProviderKeyLock lock = TRY(provider::acquire_provider_key_lock(
      call.lock_directory, call.account_name, {call.services.files, call.services.clock}));
  TRY(save_verified(call, generation, text.view()));
  return connection_answer("connected", call.configuration, kConnected);
}

}  // namespace tessaline::service_connections
