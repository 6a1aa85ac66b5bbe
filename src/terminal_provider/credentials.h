// Provider API keys on this device. A hosted AI provider's key lives in the
// credential store, one entry per hosted-API origin, account, tenant,
// workspace, provider, kind and endpoint ({"<identifier>.terminal-provider.v2",
// provider identity}); the key never goes to the hosted API, and nothing
// outside the provider credential work reads it.
//
// Here: the provider identity, the per-key lock file that keeps two
// instances of the program off one key (shared by the personal assistant
// and service connections with their own directories), the key text rule,
// the thin secret wrappers over a store entry, the key state and the key
// change with its read-back and restoration, the credential-dialog flag,
// and the reply records of the provider commands.
//
// Every buffer that holds a key, a previous secret or a read-back secret is
// a zeroising one. Store and file work blocks and belongs on the blocking
// pool; everything is safe from any thread. The dialog flag is
// process-wide (one credential dialog at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/credential_entry.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_provider {

inline constexpr std::string_view kProviderKeyServiceSuffix = ".terminal-provider.v2";
inline constexpr std::string_view kProviderKeyLockDirectory = "terminal-provider-locks";
inline constexpr std::size_t kProviderKeyMinBytes = 8;
inline constexpr std::size_t kProviderKeyMaxBytes = 8'192;

inline constexpr std::string_view kInvalidProviderIdentity = "Invalid provider identity.";
inline constexpr std::string_view kKeyLockBusy =
    "Another app instance is using this provider key. Retry when it finishes.";
inline constexpr std::string_view kKeyFileRefused =
    "Choose a private key-only file owned by you (permissions 600), up to 8 KiB. Environment "
    "files are not accepted.";
inline constexpr std::string_view kStoredKeyInvalid =
    "Stored provider key is invalid. Remove it and import a key-only file.";
inline constexpr std::string_view kProviderAccountChanged = "Provider account session changed.";
inline constexpr std::string_view kChangeNotConfirmed =
    "OS credential store did not confirm the change.";
inline constexpr std::string_view kChangeNotRestored =
    "Credential change could not be verified or restored. Check the OS credential store before "
    "retrying.";
inline constexpr std::string_view kCredentialDialogBusy =
    "Finish the current credential dialog first.";
inline constexpr std::string_view kConnectionSecretRefused =
    "Choose an exact model and an official provider or loopback local endpoint.";

// --- identity -------------------------------------------------------------

// The texts a provider key is named by; the model is not among them, so
// every model of one provider shares one key.
struct ProviderIdentityParts {
  std::string_view origin;  // trailing "/" are removed, however many
  std::string_view user_id;
  std::string_view tenant_id;
  std::string_view workspace_id;
  std::string_view provider_id;
  std::string_view kind;
  std::string_view endpoint;
};

// SHA-256 of [2,origin,user,tenant,workspace,provider,kind,endpoint] in 64
// lower-case hexadecimal digits; kInvalidProviderIdentity when a text is
// not UTF-8.
Result<std::string> derive_provider_identity(const ProviderIdentityParts& parts);

// --- key lock -------------------------------------------------------------

// An open, empty lock file "<key id>.lock" holding an exclusive lock on the
// whole file until it is closed.
class ProviderKeyLock {
 public:
  explicit ProviderKeyLock(platform::UniqueFd file) : file_(std::move(file)) {}
  int fd() const { return file_.get(); }

 private:
  platform::UniqueFd file_;  // the lock lasts as long as this descriptor
};

struct KeyLockOptions {
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();
  const Clock* clock = &system_clock();  // the wait's deadline
};

// Creates the directory (and parents, 0700) when missing, refuses one that
// is a link, opens or creates the 0600 lock file without following a link,
// refuses one that is not an empty regular file ("OS credential store
// locked or unavailable.", also for a key id that is not 64 hexadecimal
// digits), then takes the lock with the file layer's shared wait:
// kKeyLockBusy when another holder keeps it for 3 s, or taking it fails.
Result<ProviderKeyLock> acquire_provider_key_lock(const std::filesystem::path& directory,
                                                  std::string_view key_id,
                                                  const KeyLockOptions& options = {});

// --- key text -------------------------------------------------------------

// 8 to 8,192 bytes of the bearer-token alphabet (letters, digits and
// "+-./_~"), with at most two trailing "=" and not only "=".
bool validate_provider_key_text(std::span<const std::uint8_t> key);
bool validate_provider_key_text(std::string_view key);

// The secret given with a personal assistant connection save, unchanged
// when it meets the key text rule; kConnectionSecretRefused otherwise (the
// refused text is wiped with its buffer).
Result<SecretString> validate_connection_secret(SecretString secret);

// --- store wrappers -------------------------------------------------------

// Every store failure is "OS credential store locked or unavailable.".
Result<std::optional<SecretBytes>> read_credential_secret(
    const platform::CredentialStoreEntry& entry);
Result<void> write_credential_secret(const platform::CredentialStoreEntry& entry,
                                     std::span<const std::uint8_t> secret);
// A missing entry counts as deleted.
Result<void> delete_credential_secret(const platform::CredentialStoreEntry& entry);

// --- key state and change -------------------------------------------------

enum class KeyState { available, missing, not_required, unchanged };
std::string_view key_state_text(KeyState state);

// available, missing, or kStoredKeyInvalid for a stored secret that breaks
// the key text rule.
Result<KeyState> provider_key_state(const platform::CredentialStoreEntry& entry);

// What a change is checked against: the desktop API client's account
// generation counter and the value the command read before it started.
struct AccountWatch {
  const std::atomic<std::uint64_t>* counter = nullptr;
  std::uint64_t expected = 0;

  bool changed() const { return counter->load() != expected; }
};

// Imports `new_key` (or removes the key when there is none): the key text
// rule (kKeyFileRefused), the account twice, the previous secret, the
// change, its read-back confirmation; when the change or its confirmation
// fails the previous secret (or its absence) is put back, and
// kChangeNotRestored says that putting it back failed too.
Result<KeyState> apply_provider_key_change(const platform::CredentialStoreEntry& entry,
                                           std::optional<SecretBytes> new_key,
                                           const AccountWatch& account);
// The read-back must be exactly `expected` (kChangeNotConfirmed) and the
// account unchanged; available after an import, missing after a removal.
Result<KeyState> confirm_provider_key_change(const std::optional<SecretBytes>& expected,
                                             const AccountWatch& account,
                                             std::optional<SecretBytes> read_back);

// The bytes of a key file chosen for import (a private file of at most
// 8 KiB owned by the user), or kKeyFileRefused. The key text rule is the
// change's to apply.
Result<SecretBytes> read_provider_key_file(
    const std::filesystem::path& path,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// --- credential dialog ----------------------------------------------------

class CredentialDialogFlag;

// Holds the flag until it is dropped, however the command ends.
class CredentialDialogClaim {
 public:
  CredentialDialogClaim(CredentialDialogClaim&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)) {}
  CredentialDialogClaim(const CredentialDialogClaim&) = delete;
  CredentialDialogClaim& operator=(const CredentialDialogClaim&) = delete;
  CredentialDialogClaim& operator=(CredentialDialogClaim&&) = delete;
  ~CredentialDialogClaim();

 private:
  friend class CredentialDialogFlag;
  explicit CredentialDialogClaim(CredentialDialogFlag* flag) : flag_(flag) {}
  CredentialDialogFlag* flag_;
};

class CredentialDialogFlag {
 public:
  // kCredentialDialogBusy while another claim holds the flag.
  Result<CredentialDialogClaim> claim();

 private:
  friend class CredentialDialogClaim;
  std::atomic<bool> claimed_{false};
};

// The process's one flag.
CredentialDialogFlag& credential_dialog_flag();
Result<CredentialDialogClaim> claim_credential_dialog(
    CredentialDialogFlag& flag = credential_dialog_flag());

// --- replies --------------------------------------------------------------

struct ProviderStatusReply {
  std::string credential_state;
  std::uint64_t registry_generation = 0;
  bool request_authorized = false;
};

struct ProviderCredentialReply {
  std::string action;
  std::string credential_state;
  std::uint64_t registry_generation = 0;
  bool request_authorized = false;
};

struct ProviderInspectionReply {
  std::uint64_t registry_generation = 0;
  std::vector<std::string> reported_capabilities;
  bool remote_model_reported = false;
  bool upstream_verified = false;
  bool request_authorized = false;
};

constexpr auto describe_record(records::RecordTag<ProviderStatusReply>) {
  using records::field;
  using R = ProviderStatusReply;
  return records::record<R>("ProviderStatusReply", field("credential_state", &R::credential_state),
                            field("registry_generation", &R::registry_generation),
                            field("request_authorized", &R::request_authorized));
}

constexpr auto describe_record(records::RecordTag<ProviderCredentialReply>) {
  using records::field;
  using R = ProviderCredentialReply;
  return records::record<R>("ProviderCredentialReply", field("action", &R::action),
                            field("credential_state", &R::credential_state),
                            field("registry_generation", &R::registry_generation),
                            field("request_authorized", &R::request_authorized));
}

constexpr auto describe_record(records::RecordTag<ProviderInspectionReply>) {
  using records::field;
  using R = ProviderInspectionReply;
  return records::record<R>("ProviderInspectionReply",
                            field("registry_generation", &R::registry_generation),
                            field("reported_capabilities", &R::reported_capabilities),
                            field("remote_model_reported", &R::remote_model_reported),
                            field("upstream_verified", &R::upstream_verified),
                            field("request_authorized", &R::request_authorized));
}

// The compact JSON text of each reply, members in their fixed order.
std::string write_provider_status_reply(const ProviderStatusReply& reply);
std::string write_provider_credential_reply(const ProviderCredentialReply& reply);
std::string write_provider_inspection_reply(const ProviderInspectionReply& reply);

// The names among a model's reported capabilities that a reply may carry
// ("tools", "vision", "thinking", "embedding", "completion"), in reported
// order.
std::vector<std::string> reported_capabilities(std::span<const std::string> reported);

}  // namespace tessaline::terminal_provider
