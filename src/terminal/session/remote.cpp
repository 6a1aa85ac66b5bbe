/*
 * Validates, describes and stores a workspace's remote connection profiles, and looks one up when
 * a terminal start asks for it. A store operation first names its entry from the account and
 * workspace texts, then reads and rechecks the list, and for a change writes the complete list
 * back. The same validation serves stored profiles and the start path, so a rule changed there
 * also decides which existing lists stay readable. The read helper takes no lock itself; the
 * update and the lookup hold the process-wide lock around it.
 */
#include "src/terminal/session/remote.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <variant>

#include "common/canonical_text.h"
#include "common/crypto.h"
#include "common/poisonable_mutex.h"
#include "common/unicode_text.h"
#include "common/uuid.h"
#include "src/records/record_reader.h"
#include "src/secure_network.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::remote {
namespace {

constexpr std::string_view kServiceSuffix = ".remote-routes.v1";
constexpr std::size_t kMaxLabelBytes = 80;

// Explicit ranges keep the answer independent of the C locale, and the bytes of non-ASCII UTF-8
// text fall outside all three.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The whole text is therefore 10 or 19 bytes long; "i-0abc1234" passes with 8 digits, while 9
// digits fail. Both letter cases are accepted.
bool is_instance_id(std::string_view text) {
  if (!text.starts_with("i-")) return false;
  const std::string_view digits = text.substr(2);
  if (digits.size() != 8 && digits.size() != 17) return false;
  return std::ranges::all_of(digits,
                             [](char c) { return is_hex_digit(static_cast<unsigned char>(c)); });
}

// inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
// 16 bytes hold the larger IPv6 result, which is discarded; only the parse verdict counts.
bool is_ip_address(std::string_view host) {
  const std::string text(host);
  std::array<unsigned char, 16> bytes{};
  return inet_pton(AF_INET, text.c_str(), bytes.data()) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

bool uses_aws(const Profile& profile) {
  return profile.mode == "ssm" || profile.mode == "aws_ssh";
}

bool uses_device(const Profile& profile) {
  return profile.mode == "ssh" || profile.mode == "aws_ssh";
}

// The store's one lock for the whole process: each read-change-write of any
// workspace's list, and each lookup for a start, happens alone. It guards no
// data; it is broken (poisoned) when a worker fails while holding it.
PoisonableMutex<std::monostate>& remote_connection_store_lock() {
  static PoisonableMutex<std::monostate> lock;
  return lock;
}

// Changing the order, quoting or hash of these texts would rename the entry, and lists already
// saved would no longer be found. JSON quoting keeps neighbouring texts apart: "ab" then "c" and
// "a" then "bc" give different keys.
std::string store_account_name(std::string_view origin, std::string_view account_id,
                               std::string_view tenant_id, std::string_view workspace_id) {
  std::string key = "[";
  for (const std::string_view text : {origin, account_id, tenant_id, workspace_id}) {
    // The key holds just "[" before the first text, so its size is 1 and no comma is added.
    if (key.size() > 1) key.push_back(',');
    // Texts read from JSON are UTF-8; a text that is not still names a
    // distinct entry through its raw bytes.
    if (!canonical_text::append_string(key, text)) key.append(text);
  }
  key.push_back(']');
  return crypto::sha256_hex(key);
}

}  // namespace

// The first byte has the stricter rule: "a-b" passes, but "-ab" fails although "-" is allowed
// later on.
bool is_plain_name(std::string_view text, std::size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  if (!is_ascii_alnum(static_cast<unsigned char>(text.front()))) return false;
  return std::ranges::all_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

Result<void> validate_remote_connection_input(const Profile& profile) {
  if (!uuid::is_uuid(profile.id)) return fail("Invalid connection ID.");
  // Trimming serves only the emptiness test; the label itself keeps its surrounding spaces and
  // they count towards the limit.
  if (unicode_text::trim_whitespace(profile.label).empty() ||
      profile.label.size() > kMaxLabelBytes || unicode_text::has_control_character(profile.label)) {
    return fail("Use a connection name of 1–80 characters.");
  }
  if (profile.mode != "ssh" && profile.mode != "ssm" && profile.mode != "aws_ssh") {
    return fail("Unsupported connection route.");
  }
  // An "aws_ssh" profile must pass this block and the next one, since it has both an AWS side and
  // a device side. An "ssm" profile skips the device block, so its host, user and port are not
  // checked.
  if (uses_aws(profile) &&
      !(is_plain_name(profile.aws_profile, 128) && is_plain_name(profile.region, 32) &&
        is_instance_id(profile.instance_id))) {
    return fail("Enter an AWS profile, region and EC2 instance ID.");
  }
  if (uses_device(profile) &&
      !(is_plain_name(profile.user, 64) && profile.port != 0 &&
        (is_plain_name(profile.host, 253) || is_ip_address(profile.host)))) {
    return fail("Enter a valid device hostname/IP, SSH username and port.");
  }
  if (profile.mode == "aws_ssh" && !is_plain_name(profile.jump_user, 64)) {
    return fail("Enter the jump host SSH username.");
  }
  // "encrypted" goes with each of the three modes. "tailscale" needs mode "ssh" together with a
  // tailnet and a peer ID, so "aws_ssh" with "tailscale" is refused.
  const bool transport_valid =
      profile.transport == "encrypted" ||
      (profile.transport == "tailscale" && profile.mode == "ssh" && !profile.tailnet.empty() &&
       profile.tailnet.size() <= 253 && is_plain_name(profile.peer_id, 128));
  if (!transport_valid) {
    return fail("Choose a supported encrypted route. Tailscale requires a direct SSH peer.");
  }
  return {};
}

// Expects a validated profile: a mode other than "ssm" or "aws_ssh" gets the direct SSH sentence.
std::string describe_remote_connection(const Profile& profile) {
  const std::string port = std::to_string(profile.port);
  if (profile.mode == "ssm") {
    return "AWS Session Manager shell on " + profile.instance_id + " · " + profile.region +
           " · profile " + profile.aws_profile;
  }
  if (profile.mode == "aws_ssh") {
    return "SSH " + profile.user + "@" + profile.host + ":" + port + " through AWS " +
           profile.instance_id + " · " + profile.region + " · profile " + profile.aws_profile +
           " · jump user " + profile.jump_user;
  }
  return "SSH " + profile.user + "@" + profile.host + ":" + port;
}

std::string describe_remote_transport(const Profile& profile) {
  if (profile.transport == "tailscale") {
    return "Tailscale required: " + profile.tailnet + " · " + profile.peer_id;
  }
  return "SSH / AWS TLS encryption";
}

Json write_remote_profiles_reply(std::span<const Profile> profiles) {
  Json list = Json::array();
  for (const Profile& profile : profiles) list.push_back(records::write_json(profile));
  return list;
}

Result<std::string> write_remote_profile_list(std::span<const Profile> profiles) {
  // Turning the exception into a failure here matters because update_remote_connections calls this
  // while it holds the store lock.
  try {
    return write_remote_profiles_reply(profiles).dump();
  } catch (const Json::exception&) {
    return fail("Connection serialization failed.");
  }
}

void remove_remote_profiles_by_id(std::vector<Profile>& profiles, std::string_view id) {
  std::erase_if(profiles, [id](const Profile& profile) { return profile.id == id; });
}

Result<StoreEntry> open_remote_connection_store(
    platform::CredentialStore* store, std::string_view app_identifier, std::string_view origin,
    std::string_view account_id, std::string_view tenant_id, std::string_view workspace_id) {
  if (store == nullptr) return fail("Connection store unavailable.");
  StoreEntry entry;
  entry.store = store;
  entry.names.service = std::string(app_identifier) + std::string(kServiceSuffix);
  entry.names.account = store_account_name(origin, account_id, tenant_id, workspace_id);
  return entry;
}

Result<std::vector<Profile>> read_remote_connections(const StoreEntry& entry) {
  // Two outcomes are kept apart: a failed read is an error, while an absent entry is an empty
  // list. Treating a failed read as empty would let the next save replace the stored list.
  auto secret = entry.store->read(entry.names);
  if (!secret) return fail("Connection store locked or unavailable.");
  if (!*secret) return std::vector<Profile>();
  const SecretBytes& bytes = **secret;
  // Checked before parsing, so the parser is never given more than the limit.
  if (bytes.size() > kMaxStoredBytes) return fail("Connection store exceeds limit.");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto profiles = records::read_json_text<std::vector<Profile>>(text);
  if (!profiles) return fail("Connection store invalid.");
  if (profiles->size() > kMaxProfiles) return fail("Connection limit reached.");
  // One stored profile that breaks a rule fails the whole list, so tightening a rule can make
  // existing lists unreadable.
  for (const Profile& profile : *profiles) TRY(validate_remote_connection_input(profile));
  return std::move(*profiles);
}

// The profile to save is not validated here; callers must do that first, because a stored profile
// that breaks a rule makes later reads fail.
Result<std::vector<Profile>> update_remote_connections(
    const StoreEntry& entry, std::string_view operation, const std::optional<Profile>& profile,
    const std::optional<std::string>& id, const std::atomic<std::uint64_t>& account_generation,
    std::uint64_t expected_generation) {
  auto held = remote_connection_store_lock().lock();
  if (!held) return fail("Connection store unavailable.");
  std::vector<Profile> profiles = TRY(read_remote_connections(entry));
  if (operation == "save") {
    if (!profile) return fail("Connection details missing.");
    // Erasing before counting lets a full list be edited: with 50 saved, replacing one leaves 49
    // and passes, while a new ID still finds 50 and is refused. The replaced profile moves to the
    // end.
    remove_remote_profiles_by_id(profiles, profile->id);
    if (profiles.size() >= kMaxProfiles) return fail("Maximum 50 connections per workspace.");
    profiles.push_back(*profile);
  } else if (operation == "remove") {
    if (!id) return fail("Connection ID missing.");
    remove_remote_profiles_by_id(profiles, *id);
  }
  // Compared after the store read, which can take time, and before the write. It covers listing
  // too, so a list read for an earlier account is not returned once the change is seen.
  if (account_generation.load() != expected_generation) return fail("Account changed.");
  if (operation != "save" && operation != "remove") return profiles;
  const std::string text = TRY(write_remote_profile_list(profiles));
  // Fields a route does not use are not bounded, so a list can outgrow what
  // the reader accepts; such a save would lock the workspace out of its own
  // list, so it is refused before anything is written.
  if (text.size() > kMaxStoredBytes) return fail("Connection store exceeds limit.");
  const SecretBytes secret(text.begin(), text.end());
  if (!entry.store->write(entry.names, secret)) return fail("Connection store unavailable.");
  return profiles;
}

Result<Profile> load_saved_remote_connection(platform::CredentialStore* store,
                                             std::string_view app_identifier,
                                             const session::Binding& binding,
                                             std::string_view remote_id) {
  auto held = remote_connection_store_lock().lock();
  if (!held) return fail("Connection store unavailable.");
  // These four texts must match the ones used when saving, or the lookup reads a different entry
  // and finds nothing.
  const StoreEntry entry =
      TRY(open_remote_connection_store(store, app_identifier, binding.origin, binding.owner_id,
                                       binding.tenant_id, binding.workspace_id));
  std::vector<Profile> profiles = TRY(read_remote_connections(entry));
  for (Profile& profile : profiles) {
    // IDs are compared byte for byte, so a difference in letter case is a mismatch. Moving out of
    // the local list is fine because the function returns at once.
    if (profile.id == remote_id) return std::move(profile);
  }
  return fail("Saved connection unavailable. Configure it first.");
}

std::string remote_terminal_unavailable(const Profile& profile) {
  // Validation comes first so that the peer check receives a tailnet and peer ID that are present
  // and within their limits.
  if (auto valid = validate_remote_connection_input(profile); !valid) return valid.error().message;
  if (profile.transport == "tailscale") {
    auto peer =
        secure_network::require_tailscale_peer(profile.tailnet, profile.peer_id, profile.host);
    if (!peer) return peer.error().message;
  }
  return "Remote terminals await native Windows validation.";
}

void break_remote_connection_store_lock_for_test() {
  // Locking through poison lets this be called again after the lock is already broken.
  remote_connection_store_lock().lock_through_poison().poison();
}

}  // namespace tessaline::terminal::remote
