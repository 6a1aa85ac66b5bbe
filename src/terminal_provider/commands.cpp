/*
 * Runs the provider status, credential and inspection commands as blocking sequences around
 * prepare_provider_command, whose context holds the account and provider facts a command relies
 * on. After a slow step, a dialog or a request to the model runtime, the context is prepared again
 * and same_context must hold before the outcome is used. Status and credential also compare the
 * account generation at the end. The single-flight flags are taken before the first preparation
 * and given back when the body ends.
 */
#include "src/terminal_provider/commands.h"

#include <utility>

#include "platform/shell/chosen_location.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal_provider {
namespace {

constexpr std::string_view kOllama = "ollama";
constexpr std::string_view kCredentialWorkerFailed = "Credential worker failed.";

// A task body that stops on an internal fault answers its command's fixed
// sentence instead.
template <class F>
auto run_task(std::string_view failure, F&& body) -> decltype(body()) {
  // A failed Result returned by the body passes through with its own sentence; only a thrown
  // exception is replaced, and its text is dropped.
  try {
    return body();
  } catch (...) {
    return fail(std::string(failure));
  }
}

// The credential command passes true for require_role on both of its preparations; status and
// inspection pass false.
ProviderCommandRequest selection_of(const ProviderCommandArgs& args, bool require_role) {
  return {args.provider_id, args.model_id, args.capability, require_role};
}

// The label is left out, so a profile renamed while a dialog is open still counts as the same
// context. A changed endpoint or a new account generation does not.
bool same_context(const ProviderCommandContext& a, const ProviderCommandContext& b) {
  return a.user_id == b.user_id && a.kind == b.kind && a.endpoint == b.endpoint &&
         a.upstream == b.upstream && a.registry_generation == b.registry_generation &&
         a.account_generation == b.account_generation;
}

// The key's place: its id from the selection's identity, the store's
// service, and the lock directory under the application-data directory.
Result<ProviderKeyLocation> key_location(const ProviderCommandArgs& args,
                                         const ProviderCommandContext& context,
                                         const ProviderCommandServices& services) {
  // The model and capability are not part of the identity, so models of one provider share a key.
  // The endpoint is, so pointing the provider elsewhere looks for a different key and does not
  // reuse the old one.
  std::string key_id = TRY(derive_provider_identity(
      {args.origin, context.user_id, args.scope.tenant_id, args.scope.workspace_id,
       args.provider_id, context.kind, context.endpoint}));
  std::string service = services.application_identifier + std::string(kProviderKeyServiceSuffix);
  // An unset data_directory is handled like one that fails, because calling an empty std::function
  // would throw.
  Result<std::filesystem::path> data =
      services.data_directory ? services.data_directory(services.application_identifier)
                              : fail("no data directory");
  if (!data) return fail("Credential storage unavailable.");
  return ProviderKeyLocation{*data / kProviderKeyLockDirectory, std::move(key_id),
                             std::move(service)};
}

Json reply_json(const std::string& text) {
  return Json::parse(text);
}

}  // namespace

// A function-local static is initialised once even when threads arrive together, so callers share
// a single flag.
std::atomic<bool>& model_inspection_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The result has three meanings that callers must keep apart: no value is a cancelled dialog, an
// empty SecretBytes is a confirmed removal, and one read from the file is the key to import.
Result<std::optional<SecretBytes>> provider_key_dialog_worker(
    shell::Dialogs& dialogs, const ProviderKeyDialog& dialog,
    const platform::file_io::FileIo& files) {
  if (dialog.import) {
    const auto chosen = dialogs.pick_file(
        {"Import key for " + dialog.provider_id + " \u2014 private file, key only"});
    if (!chosen) return std::optional<SecretBytes>();
    const auto path = shell::local_file_path(*chosen);
    if (!path) return fail("Choose a local private key file.");
    // This platform can verify the file's owner and permissions on the open
    // descriptor, so the chosen file is read rather than refused.
    return std::optional<SecretBytes>(TRY(read_provider_key_file(*path, files)));
  }
  shell::MessageDialog message;
  message.title = "Remove provider key";
  message.text = "Remove the key for " + dialog.provider_id + " (" + dialog.label +
                 ") from this device? The workspace configuration is kept.";
  message.kind = shell::MessageDialog::Kind::kWarning;
  if (!dialogs.message(message)) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(SecretBytes());
}

Result<Json> provider_status_now(desktop_api::DesktopApiClient& client,
                                 const ProviderCommandArgs& args,
                                 const ProviderCommandServices& services) {
  const ProviderCommandContext context =
      TRY(prepare_provider_command(client, args.origin, args.scope, selection_of(args, false)));
  std::string state(key_state_text(KeyState::not_required));
  // Ollama keeps the not_required state set above, and neither the key location nor the credential
  // store is touched for it.
  if (context.kind != kOllama) {
    ProviderKeyLocation location = TRY(key_location(args, context, services));
    const KeyState stored = TRY(run_task(kCredentialWorkerFailed, [&] {
      return provider_credential_status_worker(std::move(location), services.credentials);
    }));
    state = std::string(key_state_text(stored));
  }
  // The store read may outlast a sign-out; without this comparison the reply could describe the
  // previous account's key.
  if (client.account_generation() != context.account_generation)
    return fail(std::string(kProviderAccountChanged));
  return reply_json(write_provider_status_reply({state, context.registry_generation, false}));
}

Result<Json> provider_credential_now(shell::Dialogs& dialogs, desktop_api::DesktopApiClient& client,
                                     const ProviderCommandArgs& args,
                                     std::uint64_t registry_generation, std::string_view operation,
                                     const ProviderCommandServices& services) {
  // Tested before the dialog claim, so an unknown operation neither occupies the flag nor sends a
  // request.
  if (operation != "import" && operation != "remove") return fail("Invalid credential operation.");
  const bool import = operation == "import";
  // Held until this body ends, however it ends.
  const CredentialDialogClaim claim = TRY(claim_credential_dialog(*services.dialog_flag));
  const ProviderCommandContext first =
      TRY(prepare_provider_command(client, args.origin, args.scope, selection_of(args, true)));
  // Compares with the generation the front end displayed, so the user is not asked to confirm a
  // change to a provider entry that has since been altered.
  if (first.registry_generation != registry_generation)
    return fail("Provider registry changed. Refresh and retry.");
  if (first.kind == kOllama) return fail("Ollama does not require a provider key.");

  std::optional<SecretBytes> outcome = TRY(run_task("Credential dialog failed.", [&] {
    return provider_key_dialog_worker(dialogs, {args.provider_id, first.label, import},
                                      services.credentials.files);
  }));
  // The dialog can stay open for any length of time, so the selection is prepared afresh. This
  // also happens after a cancel: if the context changed meanwhile, the answer is the refusal below
  // and not "cancelled".
  const ProviderCommandContext second =
      TRY(prepare_provider_command(client, args.origin, args.scope, selection_of(args, true)));
  if (!same_context(first, second))
    return fail("Provider selection or account changed. Refresh and retry.");
  if (!outcome) {
    return reply_json(write_provider_credential_reply(
        {"cancelled", std::string(key_state_text(KeyState::unchanged)), registry_generation,
         false}));
  }
  // Using the first context is sound here, since same_context has just shown that user, kind and
  // endpoint are equal in both.
  ProviderKeyLocation location = TRY(key_location(args, first, services));
  // A removal hands the task no key text; an import the bytes read.
  std::optional<SecretBytes> new_key;
  if (import) new_key = std::move(*outcome);
  const KeyState state = TRY(run_task(kCredentialWorkerFailed, [&] {
    return provider_credential_write_worker(
        std::move(location),
        {std::move(new_key), client.account_counter(), first.account_generation},
        services.credentials);
  }));
  // The write has already run at this point, so this failure does not mean that the stored key is
  // unchanged.
  if (client.account_generation() != first.account_generation)
    return fail("Provider account session changed. No provider request is authorized.");
  return reply_json(write_provider_credential_reply({import ? "imported" : "removed",
                                                     std::string(key_state_text(state)),
                                                     registry_generation, false}));
}

Result<Json> provider_inspect_now(desktop_api::DesktopApiClient& client,
                                  const ProviderCommandArgs& args,
                                  std::uint64_t registry_generation,
                                  const ProviderCommandServices& services) {
  std::atomic<bool>& flag =
      services.inspection_flag ? *services.inspection_flag : model_inspection_flag();
  bool expected = false;
  // The exchange succeeds only from false to true. If another inspection holds the flag, it stays
  // true and this call returns without waiting.
  if (!flag.compare_exchange_strong(expected, true))
    return fail("Another model inspection is still finishing.");
  // Declared after the refusal above, so a refused call never clears the flag of the inspection
  // still running. From here on, each return or exception releases it.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{flag};

  const ProviderCommandContext first =
      TRY(prepare_provider_command(client, args.origin, args.scope, selection_of(args, false)));
  if (first.kind != kOllama || first.registry_generation != registry_generation)
    return fail("Refresh and select a configured Ollama model.");
  const std::string url = TRY(ollama_show_url(first.endpoint));
  ModelReport report = TRY(request_model_metadata(url, args.model_id, services.show));
  // The report was fetched for the first endpoint, so it is passed on only if account and provider
  // are still the same once the runtime has answered.
  const ProviderCommandContext second =
      TRY(prepare_provider_command(client, args.origin, args.scope, selection_of(args, false)));
  if (!same_context(first, second))
    return fail("Account, workspace or provider changed. Refresh and inspect again.");
  ProviderInspectionReply reply;
  reply.registry_generation = first.registry_generation;
  reply.reported_capabilities = reported_capabilities(report.capabilities);
  reply.remote_model_reported = report.remote_model_reported;
  return reply_json(write_provider_inspection_reply(reply));
}

}  // namespace tessaline::terminal_provider
