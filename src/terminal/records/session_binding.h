// The two session records every terminal module shares, each with its one
// table: the `Binding` a session runs under (written as its six texts) and
// the `SessionReference` {origin, scope, device_id, session_id} by which a
// command names a session, read in object or array form (the scope in
// either form). Reading checks types only; the commands check the binding
// identity before using it.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal::session {

// The identity a session runs under, and the desktop API client's account
// generation at which it was verified. The generation is neither part of
// the identity comparison nor of the JSON form.
struct Binding {
  std::string origin;
  std::string tenant_id;
  std::string workspace_id;
  std::string owner_id;
  std::string device_id;
  std::string session_id;
  std::uint64_t account_generation = 0;
};

// The six texts, byte for byte.
bool same_identity(const Binding& a, const Binding& b);
// The account generation and the six texts: the binding of the local request
// code and of the local AI owner, where an account change is a difference.
bool same_binding(const Binding& a, const Binding& b);
// Two readings of one verified authority differ: false only for the same
// six texts and the same account generation.
bool verified_authority_differs(const Binding& first, const Binding& second);
// {"origin", "tenant_id", "workspace_id", "owner_id", "device_id", "session_id"}.
Json serialize_binding_to_value(const Binding& binding);

// How a terminal command names its session; it carries no owner.
struct SessionReference {
  std::string origin;
  policy::Scope scope;
  std::string device_id;
  std::string session_id;
};

// The binding's six texts; the account generation is not part of its form.
constexpr auto describe_record(records::RecordTag<Binding>) {
  using records::field;
  using B = Binding;
  return records::record<B>(
      "Binding", field("origin", &B::origin), field("tenant_id", &B::tenant_id),
      field("workspace_id", &B::workspace_id), field("owner_id", &B::owner_id),
      field("device_id", &B::device_id), field("session_id", &B::session_id));
}

constexpr auto describe_record(records::RecordTag<SessionReference>) {
  using records::field;
  using R = SessionReference;
  return records::record<R>("SessionReference", field("origin", &R::origin),
                            field("scope", &R::scope), field("device_id", &R::device_id),
                            field("session_id", &R::session_id));
}

// A reference in the form a call read in place takes: the object with
// exactly its four members and the scope's two, every text plain
// (json_scan::plain_string), in any order. Its texts are written into
// `kept` only where they differ, so a reference named again costs no
// allocation; `changed` says whether any did. False for any other form
// (the record reader's to read), with `kept` then unspecified.
bool read_plain_reference(std::string_view text, SessionReference& kept, bool& changed);

}  // namespace tessaline::terminal::session
