#include "src/service_connections/command.h"

#include <array>
#include <utility>

#include "platform/credential_entry.h"
#include "src/service_connections/action.h"
#include "src/service_connections/configuration.h"
#include "src/service_connections/oauth.h"
#include "src/service_connections/token_connection.h"
#include "src/service_connections/verification.h"
#include "src/terminal_provider/credentials.h"

namespace tessaline::service_connections {
namespace {

namespace provider = terminal_provider;

enum class Operation {
  load,
  status,
  list,
  connect,
  oauth,
  create,
  update,
  delete_,
  disconnect,
  cancel
};

constexpr std::array<std::pair<std::string_view, Operation>, 10> kOperations = {{
    {"load", Operation::load},
    {"status", Operation::status},
    {"list", Operation::list},
    {"connect", Operation::connect},
    {"oauth", Operation::oauth},
    {"create", Operation::create},
    {"update", Operation::update},
    {"delete", Operation::delete_},
    {"disconnect", Operation::disconnect},
    {"cancel", Operation::cancel},
}};

std::optional<Operation> operation_named(std::string_view name) {
  for (const auto& [text, operation] : kOperations)
    if (text == name) return operation;
  return std::nullopt;
}

// "load", "cancel" and "disconnect" must work for a configuration the
// current rules refuse (one saved under older rules): they read only its
// source.
bool validates(Operation operation) {
  return operation != Operation::load && operation != Operation::cancel &&
         operation != Operation::disconnect;
}

bool is_action(Operation operation) {
  return operation == Operation::create || operation == Operation::update ||
         operation == Operation::delete_;
}

// A running token connection notices the generation at its next check, a
// running sign-in the flag at its end; neither is interrupted.
void request_cancellation(const OperationCall& call) {
  call.flags().service_connection_generation.fetch_add(1);
  call.client.service_sign_in_cancel_requested.store(true);
}

Result<ServiceConnectionResult> guarded(const OperationCall& call, Operation operation) {
  const std::optional<FlagClaim> connecting = FlagClaim::take(call.flags().service_connect_busy);
  if (!connecting) return fail(std::string(kConnectionBusy));
  const std::uint64_t generation = call.flags().service_connection_generation.load();
  if (operation == Operation::oauth) return google_oauth_sign_in(call);
  return connect_with_token(call, generation);
}

Result<ServiceConnectionResult> disconnect(const OperationCall& call) {
  request_cancellation(call);
  TRY(provider::delete_credential_secret(call.entry));
  return connection_answer("disconnected", std::nullopt,
                           "Removed from this computer's keyring. Revoke the token at the provider "
                           "to remove its provider-side grant.");
}

Result<ServiceConnectionResult> verify_stored(const OperationCall& call, const Saved& saved,
                                              bool listing) {
  const ServiceReach reach = call.reach();
  const SecretString token = TRY(stored_connection_token(reach, saved));
  std::vector<std::string> items =
      TRY(service_verify_and_list(reach, call.configuration, token.view(), listing));
  TRY(require_same_account(call, "Account changed. Retry."));
  return connection_answer(
      "connected", call.configuration,
      listing ? "Loaded real service resources." : "Authentication verified with the service.",
      std::move(items));
}

Result<ServiceConnectionResult> with_stored_connection(const OperationCall& call,
                                                       Operation operation,
                                                       const ServiceConnectionRequest& request) {
  const std::optional<SecretBytes> secret = TRY(provider::read_credential_secret(call.entry));
  if (!secret) return connection_answer("disconnected", std::nullopt, "Not connected.");
  const std::string_view text(reinterpret_cast<const char*>(secret->data()), secret->size());
  const Result<Saved> saved = read_saved_connection(text);
  if (!saved) return fail("Stored connection invalid. Disconnect and authenticate again.");
  if (operation == Operation::load) {
    return connection_answer("changed", saved->configuration,
                             "Saved connection loaded. Verify it to check current service access.");
  }
  if (service_configuration_differs(saved->configuration, call.configuration)) {
    return connection_answer(
        "changed", saved->configuration,
        "Connection configuration changed. Reconnect to apply this destination and permissions.");
  }
  if (is_action(operation))
    return run_service_action(call, request.operation, request.payload, *saved);
  return verify_stored(call, *saved, operation == Operation::list);
}

// The lock is held until the operation's answer is made, whatever it is.
Result<ServiceConnectionResult> locked(const OperationCall& call, Operation operation,
                                       const ServiceConnectionRequest& request) {
  const provider::ProviderKeyLock lock = TRY(provider::acquire_provider_key_lock(
      call.lock_directory, call.account_name, {call.services.files, call.services.clock}));
  if (operation == Operation::disconnect) return disconnect(call);
  return with_stored_connection(call, operation, request);
}

}  // namespace

Result<ServiceConnectionResult> service_connection_operation(
    shell::Dialogs& dialogs, const std::optional<shell::Window>& window,
    desktop_api::DesktopApiClient& client, const ServiceConnectionRequest& request,
    const ServiceConnectionServices& services) {
  const std::optional<Operation> operation = operation_named(request.operation);
  if (!operation) return fail("Unsupported connection operation.");
  Configuration configuration = request.configuration;
  if (validates(*operation))
    configuration = TRY(validate_service_configuration(std::move(configuration)));
  SignedInAccount account = TRY(require_signed_in_account(window, client, request.origin));
  std::string account_name =
      service_connection_account(request.origin, account.account_id, configuration.source);
  const std::string service =
      services.application_identifier + std::string(kServiceConnectionServiceSuffix);
  Result<std::filesystem::path> data = fail(std::string());
  if (services.data_directory) data = services.data_directory(services.application_identifier);
  if (!data) return fail("Connection storage unavailable.");
  platform::CredentialStoreEntry entry =
      TRY(platform::open_credential_entry(*services.credentials, service, account_name));

  const OperationCall call{dialogs,
                           window,
                           client,
                           request.origin,
                           services,
                           std::move(configuration),
                           std::move(account),
                           std::move(account_name),
                           std::move(entry),
                           *data / kServiceConnectionLockDirectory};
  switch (*operation) {
    case Operation::connect:
    case Operation::oauth:
      return guarded(call, *operation);
    case Operation::cancel:
      request_cancellation(call);
      return connection_answer("cancelled", std::nullopt, "Sign-in cancellation requested.");
    default:
      return locked(call, *operation, request);
  }
}

}  // namespace tessaline::service_connections
