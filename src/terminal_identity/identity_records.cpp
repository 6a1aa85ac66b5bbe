#include "src/terminal_identity/identity_records.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "common/uuid.h"
#include "src/records/compact_text.h"

namespace tessaline::terminal_identity {

namespace {

// Member `name` of `entry` is a string equal to `expected`.
bool member_equals(const Json& entry, const char* name, std::string_view expected) {
  if (!entry.is_object()) return false;
  const auto found = entry.find(name);
  if (found == entry.end() || !found->is_string()) return false;
  return found->get_ref<const std::string&>() == expected;
}

bool all_members_equal(const Json& entry,
                       std::initializer_list<std::pair<const char*, std::string_view>> tests) {
  for (const auto& [name, expected] : tests) {
    if (!member_equals(entry, name, expected)) return false;
  }
  return true;
}

}  // namespace

Json serialize_challenge(const Challenge& challenge) {
  return records::write_json(challenge);
}

std::string serialize_device(const Device& device) {
  return records::write_compact_text(device);
}

std::string serialize_session(const Session& session) {
  return records::write_compact_text(session);
}

Result<Challenge> read_challenge(const Json& value) {
  return records::read_json_value<Challenge>(value);
}

Result<Device> read_device(const Json& value) {
  return records::read_json_value<Device>(value);
}

Result<Session> read_session(const Json& value) {
  return records::read_json_value<Session>(value);
}

bool is_active_device_binding(const Json& entry, std::string_view owner_id,
                              std::string_view device_id, const policy::Scope& scope) {
  return all_members_equal(entry, {{"owner_id", owner_id},
                                   {"device_id", device_id},
                                   {"tenant_id", scope.tenant_id},
                                   {"workspace_id", scope.workspace_id},
                                   {"status", "active"}});
}

std::size_t count_active_device_key_entries(const Json& devices, std::string_view public_key,
                                            std::string_view owner_id, std::string_view device_id,
                                            const policy::Scope& scope) {
  if (!devices.is_array()) return 0;
  std::size_t count = 0;
  for (const Json& entry : devices) {
    if (is_active_device_binding(entry, owner_id, device_id, scope) &&
        all_members_equal(entry, {{"public_key", public_key}}))
      ++count;
  }
  return count;
}

Result<void> check_active_device_key(const Json& devices, const policy::Scope& scope,
                                     std::string_view user_id, std::string_view device_id,
                                     std::string_view public_key, std::string_view refusal) {
  const auto refuse = [refusal] { return fail(std::string(refusal)); };
  if (!devices.is_object() || devices.size() != 1 || !devices.contains("devices")) return refuse();
  const Json& list = devices["devices"];
  if (!list.is_array() || list.empty() || list.size() > 128) return refuse();
  // A second entry under the signing device's id makes the list ambiguous,
  // even when one of the two matches in every member.
  const auto same_device = [&](const Json& entry) {
    return all_members_equal(entry, {{"device_id", device_id}});
  };
  if (std::count_if(list.begin(), list.end(), same_device) != 1) return refuse();
  for (const Json& entry : list) {
    if (all_members_equal(entry, {{"tenant_id", scope.tenant_id},
                                  {"workspace_id", scope.workspace_id},
                                  {"device_id", device_id},
                                  {"owner_id", user_id},
                                  {"algorithm", "Ed25519"},
                                  {"public_key", public_key},
                                  {"status", "active"}}))
      return {};
  }
  return refuse();
}

bool is_local_device_key_entry(const Json& entry, std::string_view public_key,
                               std::string_view owner_id, std::string_view tenant_id,
                               std::string_view workspace_id) {
  return all_members_equal(entry, {{"public_key", public_key},
                                   {"owner_id", owner_id},
                                   {"tenant_id", tenant_id},
                                   {"workspace_id", workspace_id}});
}

bool read_device_key_record(std::span<const Json> devices, std::string_view tenant_id,
                            std::string_view workspace_id, std::string_view device_id,
                            std::string_view owner_id, std::string_view public_key) {
  return std::ranges::any_of(devices, [&](const Json& entry) {
    return all_members_equal(entry, {{"tenant_id", tenant_id},
                                     {"workspace_id", workspace_id},
                                     {"device_id", device_id},
                                     {"owner_id", owner_id},
                                     {"public_key", public_key},
                                     {"status", "active"}});
  });
}

bool any_not_uuid(std::span<const std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!uuid::is_uuid(text)) return true;
  }
  return false;
}

}  // namespace tessaline::terminal_identity
