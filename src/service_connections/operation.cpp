/*
 * Supplies the steps that operations share: building an answer, claiming a process-wide flag,
 * checking the account again and choosing the token to send.
 */
#include "src/service_connections/operation.h"

#include "src/service_connections/token_renewal.h"

namespace tessaline::service_connections {

Json serialize_service_connection_result(const ServiceConnectionResult& result) {
  return records::write_json(result);
}

ServiceConnectionResult connection_answer(std::string_view state,
                                          std::optional<Configuration> configuration,
                                          std::string_view message,
                                          std::vector<std::string> items) {
  return {std::string(state), std::move(configuration), std::move(items), std::string(message)};
}

ServiceConnectionFlags& service_connection_flags() {
  // A function-local static is initialised once even when threads race, and its address stays
  // valid for those who keep a pointer to it.
  static ServiceConnectionFlags flags;
  return flags;
}

std::optional<FlagClaim> FlagClaim::take(std::atomic<bool>& flag) {
  bool clear = false;
  // The strong form cannot fail spuriously, so an empty result really means the flag was set. On
  // failure `clear` is overwritten, hence the local.
  if (!flag.compare_exchange_strong(clear, true)) return std::nullopt;
  return FlagClaim(&flag);
}

Result<void> require_same_account(const OperationCall& call, std::string_view changed) {
  const SignedInAccount now = TRY(require_signed_in_account(call.window, call.client, call.origin));
  // Either difference counts: the same id with another generation fails too.
  if (now.account_id != call.account.account_id ||
      now.account_generation != call.account.account_generation)
    return fail(std::string(changed));
  return {};
}

Result<SecretString> stored_connection_token(const ServiceReach& reach, const Saved& saved) {
  if (saved.refresh) return renew_google_access_token(reach, *saved.refresh);
  return SecretString(saved.token.view());
}

}  // namespace tessaline::service_connections
