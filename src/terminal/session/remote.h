// Saved remote connections ("routes") of a workspace: the rules every
// `remote::Profile` passes before it is saved, used or accepted from
// storage, the one-line descriptions the approval dialog shows, and the
// store that keeps a workspace's list as one credential-store secret.
//
// The store entry of (origin, account, tenant, workspace) is named by the
// application identifier + ".remote-routes.v1" and the SHA-256 of the four
// texts as a compact JSON array; its secret is the compact JSON array of
// the profiles in save order. A list that fails any read check (size,
// shape, count, a stored profile's rules) fails every operation and is
// never written over.
//
// Thread-safety: the rules and descriptions are pure. Every read-change-
// write of a list and every lookup for a terminal start holds the one
// process-wide connection-store lock, a leaf lock held across the
// credential-store round trips (callers run them on the blocking pool).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/credential_store.h"
#include "src/terminal/session/remote_args.h"

namespace tessaline::terminal::session {
struct Binding;
}

namespace tessaline::terminal::remote {

inline constexpr std::size_t kMaxProfiles = 50;
inline constexpr std::size_t kMaxStoredBytes = 65'536;

// 1 to `limit` bytes of ASCII letters, digits, "-", "." and "_", starting
// with a letter or a digit.
bool is_plain_name(std::string_view text, std::size_t limit);

// The first failing rule's sentence, in rule order (id, label, mode, AWS
// fields, device fields, jump user, transport).
Result<void> validate_remote_connection_input(const Profile& profile);

std::string describe_remote_connection(const Profile& profile);
std::string describe_remote_transport(const Profile& profile);

// The compact JSON array of the profiles, each with its 13 members in
// declaration order; fails only for text that is not UTF-8.
Result<std::string> write_remote_profile_list(std::span<const Profile> profiles);
// The same list as the command's JSON answer.
Json write_remote_profiles_reply(std::span<const Profile> profiles);

// Removes every profile whose id equals `id` byte for byte; the others keep
// their order.
void remove_remote_profiles_by_id(std::vector<Profile>& profiles, std::string_view id);

// ---- The store ------------------------------------------------------------

// One workspace's entry: the store it lives in and its names.
struct StoreEntry {
  platform::CredentialStore* store = nullptr;
  platform::CredentialEntry names;
};

// Names the entry of the store key; reads nothing. "Connection store
// unavailable." without a credential store.
Result<StoreEntry> open_remote_connection_store(
    platform::CredentialStore* store, std::string_view app_identifier, std::string_view origin,
    std::string_view account_id, std::string_view tenant_id, std::string_view workspace_id);

// The saved list (empty when the entry does not exist), after every read
// check.
Result<std::vector<Profile>> read_remote_connections(const StoreEntry& entry);

// The store worker of terminal_remote_profiles: under the store lock, reads
// the list, applies "list", "save" or "remove", checks that the account
// generation is still `expected_generation` and writes the new list (not
// for "list"). Answers the list after the operation.
Result<std::vector<Profile>> update_remote_connections(
    const StoreEntry& entry, std::string_view operation, const std::optional<Profile>& profile,
    const std::optional<std::string>& id, const std::atomic<std::uint64_t>& account_generation,
    std::uint64_t expected_generation);

// The saved profile `remote_id` of the binding's workspace and owner.
Result<Profile> load_saved_remote_connection(platform::CredentialStore* store,
                                             std::string_view app_identifier,
                                             const session::Binding& binding,
                                             std::string_view remote_id);

// Always a sentence: the profile's validation failure, the secure-network
// peer check's failure for a Tailscale route, or "Remote terminals await
// native Windows validation.". No remote session is ever opened.
std::string remote_terminal_unavailable(const Profile& profile);

// For tests of the broken-lock path: marks the store lock broken for the
// rest of the process.
void break_remote_connection_store_lock_for_test();

}  // namespace tessaline::terminal::remote
