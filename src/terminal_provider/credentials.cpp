/*
 * Names, locks, checks and changes provider keys held in credential store entries.
 * derive_provider_identity yields 64 hexadecimal digits, the shape acquire_provider_key_lock
 * demands of a key id before it builds a file name from it. The state and change functions take no
 * lock themselves, so the caller must hold the ProviderKeyLock for as long as it works on the
 * entry. They reach the store only through the three wrappers, which turn each store failure into
 * one sentence. A change is a sequence of read, write, read back and confirm, with the previous
 * secret kept in memory until the outcome is known.
 */
#include "src/terminal_provider/credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "common/canonical_text.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "platform/private_file.h"
#include "src/records/compact_text.h"

namespace tessaline::terminal_provider {
namespace {

namespace file_io = platform::file_io;
using platform::kCredentialStoreUnavailable;

std::unexpected<Error> store_unavailable() {
  return fail(std::string(kCredentialStoreUnavailable));
}

// Indexed by byte value, so bytes from 128 up are simply false. '=' is left out on purpose: the
// validator counts it as trailing padding, and one in the middle of a key must fail this lookup.
constexpr std::array<bool, 256> kKeyTextBytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (const char c : std::string_view("+-./_~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Two absent secrets are equal, which is how a removal is confirmed. The sizes are compared first
// because CRYPTO_memcmp reads the same number of bytes from both buffers; its running time does
// not depend on where they differ.
bool same_secret(const std::optional<SecretBytes>& a, const std::optional<SecretBytes>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->size() == b->size() && CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

// Puts the previous secret back, or removes the entry when there was none.
Result<void> restore_previous(const platform::CredentialStoreEntry& entry,
                              const std::optional<SecretBytes>& previous) {
  if (previous) return write_credential_secret(entry, *previous);
  return delete_credential_secret(entry);
}

}  // namespace

// The digest names the stored key, so changing the leading 2, the order of the parts or the
// trimming of the origin would give every key a new name, and keys already stored would no longer
// be found. An origin ending in "//" and the same origin without slashes give one identity.
Result<std::string> derive_provider_identity(const ProviderIdentityParts& parts) {
  std::string_view origin = parts.origin;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string text = "[2";
  for (const std::string_view part : {origin, parts.user_id, parts.tenant_id, parts.workspace_id,
                                      parts.provider_id, parts.kind, parts.endpoint}) {
    text += ',';
    if (!canonical_text::append_string(text, part))
      return fail(std::string(kInvalidProviderIdentity));
  }
  text += ']';
  return crypto::sha256_hex(text);
}

Result<ProviderKeyLock> acquire_provider_key_lock(const std::filesystem::path& directory,
                                                  std::string_view key_id,
                                                  const KeyLockOptions& options) {
  const file_io::FileIo& files = *options.files;
  // Checked before the id becomes part of a path: 64 hexadecimal digits cannot hold a separator or
  // a dot, so the lock file stays inside the directory.
  if (key_id.size() != 64 ||
      !std::ranges::all_of(key_id, [](char c) { return hex_digit_value(c) >= 0; }))
    return store_unavailable();
  // Creates what is missing and refuses a directory that is a link.
  if (!files.make_directories(directory)) return store_unavailable();
  const std::filesystem::path path = directory / (std::string(key_id) + ".lock");
  auto file = files.open_or_create_regular(path, 0600);
  if (!file) return store_unavailable();
  struct stat info {};
  // The open descriptor is examined, not the path, so the file checked is the very one that gets
  // locked. A single byte of content is enough for a refusal.
  if (::fstat(file->get(), &info) != 0 || info.st_size != 0) return store_unavailable();
  auto taken = file_io::wait_for_exclusive_lock(files, file->get(), *options.clock);
  if (!taken || !*taken) return fail(std::string(kKeyLockBusy));
  // The descriptor moves into the result, and the lock with it. On the earlier returns `file`
  // closes it instead.
  return ProviderKeyLock(std::move(*file));
}

bool validate_provider_key_text(std::span<const std::uint8_t> key) {
  if (key.size() < kProviderKeyMinBytes || key.size() > kProviderKeyMaxBytes) return false;
  // The length limits count the padding, the alphabet check does not. "abcdef==" has 8 bytes, a
  // body of 6 and 2 of padding, and passes; "abcde===" also has 8 bytes but 3 of padding, and is
  // refused.
  std::size_t body = key.size();
  while (body > 0 && key[body - 1] == '=') --body;
  if (body == 0 || key.size() - body > 2) return false;
  return std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(body),
                     [](std::uint8_t byte) { return kKeyTextBytes[byte]; });
}

bool validate_provider_key_text(std::string_view key) {
  return validate_provider_key_text(
      std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

Result<SecretString> validate_connection_secret(SecretString secret) {
  if (validate_provider_key_text(secret.view())) return secret;
  secret.wipe();
  return fail(std::string(kConnectionSecretRefused));
}

// Two levels of absence: a failed Result means the store could not answer, while an empty optional
// inside a success means there is no entry. Callers must keep them apart, or a locked store would
// look like a missing key.
Result<std::optional<SecretBytes>> read_credential_secret(
    const platform::CredentialStoreEntry& entry) {
  auto secret = entry.read();
  if (!secret) return store_unavailable();
  return std::move(*secret);
}

Result<void> write_credential_secret(const platform::CredentialStoreEntry& entry,
                                     std::span<const std::uint8_t> secret) {
  // The entry is handed a copy of its own, so the caller's buffer is still there for the read-back
  // comparison or a later restoration.
  if (!entry.write(SecretBytes(secret.begin(), secret.end()))) return store_unavailable();
  return {};
}

Result<void> delete_credential_secret(const platform::CredentialStoreEntry& entry) {
  if (!entry.remove()) return store_unavailable();
  return {};
}

std::string_view key_state_text(KeyState state) {
  switch (state) {
    case KeyState::available:
      return "available";
    case KeyState::missing:
      return "missing";
    case KeyState::not_required:
      return "not_required";
    case KeyState::unchanged:
      return "unchanged";
  }
  // Reached only for a value outside the enumerators. With no default case, the compiler can warn
  // when a new state is left out of the switch.
  return {};
}

Result<KeyState> provider_key_state(const platform::CredentialStoreEntry& entry) {
  const std::optional<SecretBytes> secret = TRY(read_credential_secret(entry));
  if (!secret) return KeyState::missing;
  if (!validate_provider_key_text(*secret)) return fail(std::string(kStoredKeyInvalid));
  return KeyState::available;
}

// The secret is compared before the account, so a mismatch is reported as unconfirmed even when
// the account has changed as well. Both failures make apply_provider_key_change restore the
// previous secret.
Result<KeyState> confirm_provider_key_change(const std::optional<SecretBytes>& expected,
                                             const AccountWatch& account,
                                             std::optional<SecretBytes> read_back) {
  // `read_back` is wiped with its buffer on every return.
  if (!same_secret(expected, read_back)) return fail(std::string(kChangeNotConfirmed));
  if (account.changed()) return fail(std::string(kProviderAccountChanged));
  return expected ? KeyState::available : KeyState::missing;
}

Result<KeyState> apply_provider_key_change(const platform::CredentialStoreEntry& entry,
                                           std::optional<SecretBytes> new_key,
                                           const AccountWatch& account) {
  // The rule is applied before the store is touched, so a refused key leaves the entry as it was.
  if (new_key && !validate_provider_key_text(*new_key)) return fail(std::string(kKeyFileRefused));
  if (account.changed()) return fail(std::string(kProviderAccountChanged));
  const std::optional<SecretBytes> previous = TRY(read_credential_secret(entry));
  // The read may block long enough for the account to change. Nothing has been written yet, so a
  // plain return is enough here; after this point a failure needs the restoration.
  if (account.changed()) return fail(std::string(kProviderAccountChanged));
  // The lambda catches the early returns of TRY in `changed`; without it a failed write or
  // read-back would leave the function and skip the restoration. If the expected generation is 5
  // and the counter reads 6 after the write, confirmation fails, the old key is put back and the
  // caller gets the account sentence.
  auto changed = [&]() -> Result<KeyState> {
    TRY(new_key ? write_credential_secret(entry, *new_key) : delete_credential_secret(entry));
    std::optional<SecretBytes> read_back = TRY(read_credential_secret(entry));
    return confirm_provider_key_change(new_key, account, std::move(read_back));
  }();
  if (changed) return changed;
  // After a successful restoration the caller still gets the first failure; only a failed one
  // replaces it.
  if (!restore_previous(entry, previous)) return fail(std::string(kChangeNotRestored));
  return changed;
}

Result<SecretBytes> read_provider_key_file(const std::filesystem::path& path,
                                           const platform::file_io::FileIo& files) {
  return platform::private_file::read_private_file(path, kKeyFileRefused, files);
}

CredentialDialogClaim::~CredentialDialogClaim() {
  // A claim that was moved from holds null and releases nothing, so the flag is cleared once, by
  // the last owner. The release store pairs with the acquiring exchange in claim().
  if (flag_ != nullptr) flag_->claimed_.store(false, std::memory_order_release);
}

Result<CredentialDialogClaim> CredentialDialogFlag::claim() {
  // The exchange sets the flag and returns its old value in one step, so of two simultaneous
  // callers just one sees false. The loser writes true over true and changes nothing.
  if (claimed_.exchange(true, std::memory_order_acq_rel))
    return fail(std::string(kCredentialDialogBusy));
  return CredentialDialogClaim(this);
}

CredentialDialogFlag& credential_dialog_flag() {
  // Process-wide by design: one credential dialog may be open at a time.
  static CredentialDialogFlag flag;
  return flag;
}

Result<CredentialDialogClaim> claim_credential_dialog(CredentialDialogFlag& flag) {
  return flag.claim();
}

std::string write_provider_status_reply(const ProviderStatusReply& reply) {
  return records::write_compact_text(reply);
}

std::string write_provider_credential_reply(const ProviderCredentialReply& reply) {
  return records::write_compact_text(reply);
}

std::string write_provider_inspection_reply(const ProviderInspectionReply& reply) {
  return records::write_compact_text(reply);
}

std::vector<std::string> reported_capabilities(std::span<const std::string> reported) {
  static constexpr std::string_view kCarried[] = {"tools", "vision", "thinking", "embedding",
                                                  "completion"};
  std::vector<std::string> out;
  // Other names are dropped without an error: "vision", "audio", "tools" becomes "vision",
  // "tools". A repeated name is carried as often as it was reported.
  for (const std::string& name : reported)
    if (std::ranges::find(kCarried, name) != std::end(kCarried)) out.push_back(name);
  return out;
}

}  // namespace tessaline::terminal_provider
