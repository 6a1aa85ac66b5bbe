/*
 * Turns a JSON answer into a typed snapshot and accepts it only if binding, target and requester
 * agree. Both readers parse the record first and then test its fields; the local one goes on to
 * look up the live session and keeps a weak reference to it. The remaining functions compare two
 * accepted snapshots or copy out the target.
 */
#include "src/terminal/diagnosis/target_snapshots.h"

#include <array>
#include <cstdint>
#include <utility>

#include "common/context_network.h"
#include "common/url.h"
#include "src/records/reader_helpers.h"

namespace tessaline::context_provider_policy {

using terminal::session::Binding;

namespace {

// 2^53 is the first value excluded, so 9007199254740991 is the largest accepted; up to there a
// double holds every integer exactly.
constexpr std::uint64_t kSafeLimit = std::uint64_t{1} << 53;

std::unexpected<Error> unverified() {
  return fail(std::string(kTargetUnverified));
}

// Turns a condition into a Result so that TRY can leave the reader early. The condition is
// evaluated in full before the call, so an operand that relies on an earlier one must be joined to
// it with &&.
Result<void> require(bool holds) {
  if (!holds) return unverified();
  return {};
}

// Serves both binding types. The account generation is not compared here; the local read hands it
// to the session lookup instead.
template <class B>
bool names_requester(const B& binding, const Binding& authority) {
  return binding.tenant_id == authority.tenant_id &&
         binding.workspace_id == authority.workspace_id && binding.owner_id == authority.owner_id &&
         binding.device_id == authority.device_id && binding.session_id == authority.session_id;
}

// A generation of 0 is refused, while a created_at of 0 passes.
template <class B>
bool counters_in_range(const B& binding) {
  return binding.generation >= 1 && binding.generation < kSafeLimit &&
         binding.created_at < kSafeLimit;
}

// The bytes the URL parser would strip, replace or encode, refused outright
// so that no copy of the endpoint can differ from another in them.
bool endpoint_bytes_plain(std::string_view endpoint) {
  for (const char c : endpoint) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall under the 0x21 test;
    // the cast keeps that test to control bytes and the space (0x20).
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F || c == '\\') return false;
  }
  return true;
}

// Compares the target with the binding, not with the requester. It ties the target to the
// requester only together with names_requester, which checks the same binding.
bool local_target_repeats_binding(const LocalTargetSnapshot& snapshot) {
  const LocalBinding& b = snapshot.binding;
  const policy::LocalTarget& t = snapshot.target;
  return t.schema_version == 2 && t.kind == "local_shell" && t.classification == "development" &&
         t.scope.tenant_id == b.tenant_id && t.scope.workspace_id == b.workspace_id &&
         t.actor_id == b.owner_id && t.device_id == b.device_id && t.session_id == b.session_id &&
         t.binding_id == b.binding_id && t.generation == b.generation;
}

// The endpoint must match byte for byte, so two spellings of one address do not pass. Unlike a
// local target, a remote one may be classified as production.
bool remote_target_matches(const RemoteTargetSnapshot& snapshot, const Binding& authority) {
  const TargetBinding& b = snapshot.binding;
  const policy::boundary::Target& t = snapshot.target;
  return t.scope.tenant_id == authority.tenant_id &&
         t.scope.workspace_id == authority.workspace_id && t.revision_id == b.binding_id &&
         t.asset_id == b.asset_id && t.endpoint == b.endpoint && t.accepted &&
         (t.classification == "production" || t.classification == "development");
}

}  // namespace

// Looks only at the record and the authority, never at a session, so it can be repeated on a held
// snapshot. Tenant, workspace and owner ids are not tested for canonical form; they only have to
// equal the authority's.
Result<void> check_local_target_snapshot(const LocalTargetSnapshot& snapshot,
                                         const Binding& authority) {
  const LocalBinding& b = snapshot.binding;
  const std::array<std::string_view, 3> identifiers = {b.binding_id, b.device_id, b.session_id};
  return require(snapshot.status == "current" && b.schema_version == 2 && b.kind == "local_shell" &&
                 names_requester(b, authority) && records::all_canonical_uuids(identifiers) &&
                 counters_in_range(b) && local_target_repeats_binding(snapshot));
}

Result<BoundLocalTargetSnapshot> read_local_target_snapshot(terminal::session::Host& host,
                                                            const Binding& authority,
                                                            std::string_view attachment_id,
                                                            Json answer) {
  // The reader's own error is dropped, so a malformed answer and a mismatching one give the same
  // sentence.
  auto record = read_local_target_snapshot_value(answer);
  if (!record) return unverified();
  TRY(check_local_target_snapshot(*record, authority));
  // This handle keeps the session alive for the two checks below. Errors from the lookup pass
  // through unchanged.
  const terminal::session::SessionHandle session =
      TRY(terminal::session::lookup_owned_session(host, authority, authority.account_generation));
  TRY(require(!session->closed.load()));
  TRY(terminal::session::require_running_native_shell(*session, attachment_id));
  // Only a weak reference to the session goes into the result; the strong handle ends with this
  // call.
  return BoundLocalTargetSnapshot{.record = std::move(*record),
                                  .attachment_id = std::string(attachment_id),
                                  .authority = authority,
                                  .session = session};
}

Result<RemoteTargetSnapshot> read_remote_target_snapshot(const Binding& authority,
                                                         const Json& value) {
  auto read = read_remote_target_snapshot_value(value);
  if (!read) return unverified();
  const RemoteTargetSnapshot& snapshot = *read;
  const TargetBinding& b = snapshot.binding;
  // Only whether the endpoint parses matters; the parsed form is dropped, and the later
  // comparisons use the original bytes.
  TRY(require(url::parse(b.endpoint).has_value()));
  const std::array<std::string_view, 4> identifiers = {b.binding_id, b.accepted_revision_id,
                                                       b.device_id, b.session_id};
  // The asset id may be 1 to 128 bytes long and the endpoint at most 512. The accepted revision id
  // is tested for form only; the target's revision is compared with binding_id.
  TRY(require(snapshot.status == "current" && b.schema_version == 1 &&
              names_requester(b, authority) && records::all_canonical_uuids(identifiers) &&
              counters_in_range(b) && !b.asset_id.empty() && b.asset_id.size() <= 128 &&
              b.endpoint.size() <= 512));
  TRY(require(terminal::context_network::is_exact_https_endpoint(b.endpoint) &&
              endpoint_bytes_plain(b.endpoint)));
  TRY(require(remote_target_matches(snapshot, authority)));
  // The references above point into this value, so the move has to come last.
  return std::move(*read);
}

// Once the indexes are known to match, the std::get calls below cannot throw.
bool target_snapshots_equal(const CheckedTargetSnapshot& a, const CheckedTargetSnapshot& b) {
  if (a.index() != b.index()) return false;
  if (const auto* remote = std::get_if<RemoteTargetSnapshot>(&a)) {
    return *remote == std::get<RemoteTargetSnapshot>(b);
  }
  const auto& first = std::get<BoundLocalTargetSnapshot>(a);
  const auto& second = std::get<BoundLocalTargetSnapshot>(b);
  // The has_value comparison comes first, so the second authority is dereferenced only when both
  // are present. Two absent ones count as equal.
  const bool same_authority =
      first.authority.has_value() == second.authority.has_value() &&
      (!first.authority || terminal::session::same_binding(*first.authority, *second.authority));
  // Ownership order tells instances apart even after the session is gone.
  const bool same_session =
      !first.session.owner_before(second.session) && !second.session.owner_before(first.session);
  return first.record == second.record && first.attachment_id == second.attachment_id &&
         same_authority && same_session;
}

policy::AuthorityTarget authority_target_of_snapshot(const TargetSnapshot& snapshot) {
  if (const auto* remote = std::get_if<RemoteTargetSnapshot>(&snapshot)) return remote->target;
  return std::get<LocalTargetSnapshot>(snapshot).target;
}

// Here the local record sits one level deeper, inside its bound form; the attachment id, authority
// and session stay out of the result.
policy::AuthorityTarget authority_target_of_snapshot(const CheckedTargetSnapshot& snapshot) {
  if (const auto* remote = std::get_if<RemoteTargetSnapshot>(&snapshot)) return remote->target;
  return std::get<BoundLocalTargetSnapshot>(snapshot).record.target;
}

}  // namespace tessaline::context_provider_policy
