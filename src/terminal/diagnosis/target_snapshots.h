// The checked target snapshots of a provider request: the hosted API's
// answer naming the remote asset revision or the local shell session a
// request is bound to, read with the record readers and then held against
// the requester (the six `session::Binding` texts and its account
// generation), and the `AuthorityTarget` that the policy's signed authority
// must name for such a snapshot.
//
// A local snapshot stays bound to the session it was read for through a
// weak reference: it never keeps the session alive, so a session closed or
// dropped later fails every re-check made with it.
//
// Every failure of these checks is kTargetUnverified; the session host's
// own sentences pass through. Nothing is changed on failure.
//
// Stateless functions; safe from any thread (the local read takes the
// session host's and the session's own locks, one at a time).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/diagnosis/provider_policy_records.h"
#include "src/terminal/session/session.h"
#include "terminal-policy/src/records/targets.h"

namespace tessaline::context_provider_policy {

inline constexpr std::string_view kTargetUnverified =
    "Current original request policy could not be verified.";

// A local snapshot together with the terminal it was read for. Only the
// record is ever written; the other members are this process's own.
struct BoundLocalTargetSnapshot {
  LocalTargetSnapshot record;
  std::string attachment_id;  // the bytes of the terminal view's attachment id
  std::optional<terminal::session::Binding> authority;
  std::weak_ptr<terminal::session::LocalSession> session;
};

// The snapshot a checked policy result carries.
using CheckedTargetSnapshot = std::variant<RemoteTargetSnapshot, BoundLocalTargetSnapshot>;

// The local snapshot is current, names the local shell of the requester's
// tenant, workspace, owner, device and session with canonical identifiers,
// and its target repeats the binding (development classification only).
Result<void> check_local_target_snapshot(const LocalTargetSnapshot& snapshot,
                                         const terminal::session::Binding& authority);

// Reads the hosted API's answer as a local snapshot, checks it, and binds
// it to the requester's session, which must be owned, open and the running
// native shell attached under `attachment_id`.
Result<BoundLocalTargetSnapshot> read_local_target_snapshot(
    terminal::session::Host& host, const terminal::session::Binding& authority,
    std::string_view attachment_id, Json answer);

// Reads a remote snapshot and checks it: current, the requester's binding
// with canonical identifiers, an exact https endpoint, and a target that is
// the accepted revision named by the binding's id (not its accepted
// revision id) at the same asset and endpoint.
Result<RemoteTargetSnapshot> read_remote_target_snapshot(
    const terminal::session::Binding& authority, const Json& value);

// Both remote or both local with every record member equal; local ones
// also read for the same attachment, under equal authorities (both absent
// or equal in all seven fields), bound to the same session instance.
bool target_snapshots_equal(const CheckedTargetSnapshot& a, const CheckedTargetSnapshot& b);

// The target the authority must name: a copy of the snapshot's target.
policy::AuthorityTarget authority_target_of_snapshot(const TargetSnapshot& snapshot);
policy::AuthorityTarget authority_target_of_snapshot(const CheckedTargetSnapshot& snapshot);

}  // namespace tessaline::context_provider_policy
