// The device identity records exchanged with the hosted API: the enrolment
// `Challenge` the service issues for a device, the enrolled `Device` and the
// registered terminal `Session`; their readers (object and array form, from
// a parsed reply or from text), their writers, the two match rules applied
// to raw entries of the service's device list and the identifier test of
// the enrolment check.
//
// Reading checks JSON types only; the enrolment and registration flows judge
// the values and replace any reader failure with their own sentence.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_identity {

struct Challenge {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string challenge_id;
  std::string device_id;
  std::string owner_id;
  std::string public_key;  // base64
  std::string algorithm;
  std::string nonce;
  std::uint64_t expires_at = 0;

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Device {
  std::uint32_t schema_version = 0;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  std::string owner_id;
  std::string public_key;  // base64
  std::string algorithm;
  std::string status;
  std::uint64_t created_at = 0;

  friend bool operator==(const Device&, const Device&) = default;
};

struct Session {
  std::uint32_t schema_version = 0;
  std::string tenant_id;
  std::string workspace_id;
  std::string session_id;
  std::string device_id;
  std::string owner_id;
  std::string label;
  std::string state;
  std::uint64_t created_at = 0;

  friend bool operator==(const Session&, const Session&) = default;
};

constexpr auto describe_record(records::RecordTag<Challenge>) {
  using records::field;
  using C = Challenge;
  return records::record<C>("Challenge", field("schema_version", &C::schema_version),
                            field("kind", &C::kind), field("tenant_id", &C::tenant_id),
                            field("workspace_id", &C::workspace_id),
                            field("challenge_id", &C::challenge_id),
                            field("device_id", &C::device_id), field("owner_id", &C::owner_id),
                            field("public_key", &C::public_key), field("algorithm", &C::algorithm),
                            field("nonce", &C::nonce), field("expires_at", &C::expires_at));
}

constexpr auto describe_record(records::RecordTag<Device>) {
  using records::field;
  using D = Device;
  return records::record<D>("Device", field("schema_version", &D::schema_version),
                            field("tenant_id", &D::tenant_id),
                            field("workspace_id", &D::workspace_id),
                            field("device_id", &D::device_id), field("owner_id", &D::owner_id),
                            field("public_key", &D::public_key), field("algorithm", &D::algorithm),
                            field("status", &D::status), field("created_at", &D::created_at));
}

constexpr auto describe_record(records::RecordTag<Session>) {
  using records::field;
  using S = Session;
  return records::record<S>(
      "Session", field("schema_version", &S::schema_version), field("tenant_id", &S::tenant_id),
      field("workspace_id", &S::workspace_id), field("session_id", &S::session_id),
      field("device_id", &S::device_id), field("owner_id", &S::owner_id), field("label", &S::label),
      field("state", &S::state), field("created_at", &S::created_at));
}

// The challenge as a JSON value (all 11 members in order): the enrolment
// signs this value's canonical text.
Json serialize_challenge(const Challenge& challenge);
// Compact JSON text: the reply bodies of the enrolment and the registration.
std::string serialize_device(const Device& device);
std::string serialize_session(const Session& session);

// Either form, from a parsed reply member ("challenge", "device", "session").
Result<Challenge> read_challenge(const Json& value);
Result<Device> read_device(const Json& value);
Result<Session> read_session(const Json& value);

// One raw entry of the service's device list: owner, device, tenant and
// workspace equal, in that order, and `status` exactly "active". A missing
// or non-string member is a mismatch.
bool is_active_device_binding(const Json& entry, std::string_view owner_id,
                              std::string_view device_id, const policy::Scope& scope);
// How many entries of a device list are objects naming exactly this key
// text (`public_key`) and otherwise match is_active_device_binding; 0 when
// `devices` is not an array. The governed-command flows want one.
std::size_t count_active_device_key_entries(const Json& devices, std::string_view public_key,
                                            std::string_view owner_id, std::string_view device_id,
                                            const policy::Scope& scope);
// public_key, owner_id, tenant_id and workspace_id equal; status unread.
bool is_local_device_key_entry(const Json& entry, std::string_view public_key,
                               std::string_view owner_id, std::string_view tenant_id,
                               std::string_view workspace_id);

// The first entry of a device list whose tenant_id, workspace_id,
// device_id, owner_id and public_key equal the given texts, compared in that
// order, and whose status is "active": true when there is one. An empty list
// (the caller's stand-in for a missing one) and entries that are not objects
// or lack a member never match.
bool read_device_key_record(std::span<const Json> devices, std::string_view tenant_id,
                            std::string_view workspace_id, std::string_view device_id,
                            std::string_view owner_id, std::string_view public_key);

// The workspace device list {devices: 1 to 128 entries} names the local
// key: exactly one entry carries `device_id`, and an entry (the first in
// order) has the scope's tenant and workspace, that device, `owner_id` the
// user, algorithm "Ed25519", `public_key` the key text and status
// "active". Otherwise `refusal`, the caller's own sentence.
Result<void> check_active_device_key(const Json& devices, const policy::Scope& scope,
                                     std::string_view user_id, std::string_view device_id,
                                     std::string_view public_key, std::string_view refusal);

// True at the first text that is not a UUID in one of its four text forms.
bool any_not_uuid(std::span<const std::string_view> texts);

}  // namespace tessaline::terminal_identity
