/*
 * Re-checks an approval view held as JSON against a command record, a grant selection, an actor id
 * and a time in seconds. runbook_approval_view settles the view's own members first, then sends
 * each vote through check_vote, which compares it with the same record facts and, for a current
 * vote, with the view's authority digests. One SeenVotes lives for a single call and carries the
 * ids and the tally from vote to vote. The claimed number of approvals is compared with that tally
 * after the loop. Presence and type checks come before value reads, because the JSON accessors
 * used here rely on them.
 */
#include "src/governed/review/approval_view.h"

#include <set>
#include <string>

#include "common/identifier.h"
#include "common/json_equality.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/policy_records.h"

namespace tessaline::terminal_runbook_authorization {
namespace {

using terminal_runbook::is_canonical_uuid_value;
using terminal_runbook::is_integer_in;
using terminal_runbook::is_safe_integer;
using terminal_runbook::is_sha256_hex;
using terminal_runbook::member_or_null;

constexpr std::size_t kMaxVotes = 64;
// Longest lifetime a vote may state, measured from voted_at to expires_at and not from the time of
// the check.
constexpr std::uint64_t kMaxVoteSeconds = 300;

std::unexpected<Error> refuse() {
  return fail(std::string(terminal_runbook::kRefreshRunbookAuthority));
}

// Turns a condition into a Result so that TRY can leave the caller at the first false one.
// Conditions joined by && inside one call stop at the first false operand, so type tests stand to
// the left of the reads that need them.
Result<void> require(bool condition) {
  if (!condition) return refuse();
  return {};
}

bool exact_members(const Json& value, std::initializer_list<std::string_view> names) {
  return static_cast<bool>(terminal_runbook::all_keys_present(value, names));
}

// The members the view and every vote share with the command record.
struct CommandFacts {
  // These are references into the record, not copies, so the record has to outlive the struct.
  const Json& tenant_id;
  const Json& workspace_id;
  const Json& source;
  const Json& source_state_digest;
  const Json& conditions_digest;
  const Json& command_digest;
};

// Leaves out command_digest because the view has no such member; check_vote compares it
// separately. The source must be an object as well as equal, so a null source on both sides does
// not pass.
bool matches_command(const Json& value, const CommandFacts& facts) {
  return json_equal(value["tenant_id"], facts.tenant_id) &&
         json_equal(value["workspace_id"], facts.workspace_id) && value["source"].is_object() &&
         json_equal(value["source"], facts.source) &&
         json_equal(value["source_state_digest"], facts.source_state_digest) &&
         json_equal(value["conditions_digest"], facts.conditions_digest);
}

bool matches_selection(const Json& value, const terminal_runbook::GrantSelection& selection) {
  // The revision is pinned to 1, which agrees with check_review_binding in the authorization code,
  // where a record with a previous digest is refused.
  return value["proposal_id"] == selection.proposal_id && is_integer_in(value["revision"], 1, 1) &&
         value["review_digest"] == selection.review_digest;
}

struct SeenVotes {
  std::set<std::string, std::less<>> reviewers;
  std::set<std::string, std::less<>> vote_ids;
  std::set<std::string, std::less<>> request_ids;
  // Rises only at the very end of check_vote, so a vote that fails or is not current never adds to
  // it.
  std::uint64_t counted = 0;
};

// A closed list: a status word outside it refuses the view instead of being treated as not
// current. Of these words only "current" leads to a counted vote.
bool is_vote_status(const Json& status) {
  for (const char* word : {"current", "expired", "revoked", "ineligible", "stale_source",
                           "stale_authority", "unmet_conditions", "unavailable_authority"})
    if (status == word) return true;
  return false;
}

Result<void> check_vote(const Json& entry, const Json& view, const CommandFacts& facts,
                        const terminal_runbook::GrantSelection& selection,
                        std::string_view actor_id, std::uint64_t now, SeenVotes& seen) {
  TRY(require(exact_members(entry, {"vote", "digest", "status", "can_revoke"})));
  // Borrowed from the entry, which must already have shown that it has the member: reading an
  // absent key through a const Json is undefined.
  const Json& vote = entry["vote"];
  TRY(require(exact_members(vote, {"schema_version",
                                   "kind",
                                   "tenant_id",
                                   "workspace_id",
                                   "source",
                                   "source_state_digest",
                                   "conditions_digest",
                                   "vote_id",
                                   "request_id",
                                   "proposal_id",
                                   "revision",
                                   "review_digest",
                                   "command_digest",
                                   "requester_id",
                                   "reviewer_id",
                                   "delegation_id",
                                   "decision",
                                   "authority_digest",
                                   "rules_digest",
                                   "registry_digest",
                                   "requester_epoch",
                                   "reviewer_epoch",
                                   "device_epoch",
                                   "policy_receipt",
                                   "voted_at",
                                   "expires_at"})));
  const Json& reviewer = vote["reviewer_id"];
  const Json& vote_id = vote["vote_id"];
  const Json& request_id = vote["request_id"];
  // The string types are settled here because get_ref and get below throw on any other JSON type.
  TRY(require(reviewer.is_string() && vote_id.is_string() && request_id.is_string()));
  // Ties the vote to this command, this proposal and this requester. The reviewer must differ from
  // the actor, so a requester's own vote refuses the view even when enough other votes exist.
  TRY(require(is_integer_in(vote["schema_version"], 1, 1) &&
              vote["kind"] == "terminal_runbook_command_vote" && matches_command(vote, facts) &&
              matches_selection(vote, selection) &&
              json_equal(vote["command_digest"], facts.command_digest) &&
              vote["requester_id"] == actor_id && reviewer != actor_id &&
              is_terminal_identifier(reviewer.get_ref<const std::string&>()) &&
              is_canonical_uuid_value(vote_id) && is_canonical_uuid_value(request_id)));
  // A second vote of one reviewer, or a repeated vote or request id.
  TRY(require(seen.reviewers.insert(reviewer.get<std::string>()).second &&
              seen.vote_ids.insert(vote_id.get<std::string>()).second &&
              seen.request_ids.insert(request_id.get<std::string>()).second));
  // Null stands for a vote without delegation. A "reject" is a well-formed decision at this point;
  // it refuses the view only if the vote is also marked current.
  const Json& delegation = vote["delegation_id"];
  TRY(require((delegation.is_null() || is_canonical_uuid_value(delegation)) &&
              (vote["decision"] == "approve" || vote["decision"] == "reject")));
  // The digest covers the vote object alone. The status and can_revoke beside it are outside the
  // hash, so a matching digest says nothing about them, and the status "current" is tested against
  // the clock and the view further down.
  const std::string digest = TRY(terminal_runbook::canonical_sha256_128k(vote));
  TRY(require(entry["digest"] == digest));
  TRY(require(entry["can_revoke"].is_boolean() && is_vote_status(entry["status"])));
  TRY(require(is_sha256_hex(vote["authority_digest"]) && is_sha256_hex(vote["rules_digest"]) &&
              is_sha256_hex(vote["registry_digest"])));
  TRY(require(is_integer_in(vote["requester_epoch"], 1, terminal_runbook::kMaxSafeInteger) &&
              is_integer_in(vote["reviewer_epoch"], 1, terminal_runbook::kMaxSafeInteger) &&
              is_integer_in(vote["device_epoch"], 1, terminal_runbook::kMaxSafeInteger)));
  TRY(check_runbook_policy_receipt(vote["policy_receipt"]));
  const Json& voted_at = vote["voted_at"];
  const Json& expires_at = vote["expires_at"];
  // Both times must be safe integers before they are read as unsigned 64-bit values.
  TRY(require(is_safe_integer(voted_at) && is_safe_integer(expires_at)));
  const auto voted = voted_at.get<std::uint64_t>();
  const auto expires = expires_at.get<std::uint64_t>();
  // The order test comes first so that the unsigned subtraction cannot wrap. With voted_at 1000,
  // an expires_at of 1300 gives 300 and passes, 1301 gives 301 and refuses, and 1000 refuses
  // because the lifetime is empty.
  TRY(require(voted < expires && expires - voted <= kMaxVoteSeconds));
  // Votes with another status end here, uncounted but fully checked for form. They have also taken
  // their place in SeenVotes, so an expired vote and a newer current vote by the same reviewer in
  // one view refuse it.
  if (entry["status"] != "current") return {};
  // A current vote that is not in force or not an approval under the
  // view's authority refuses the view rather than going uncounted.
  TRY(require(voted <= now && now < expires &&
              vote["authority_digest"] == view["authority_digest"] &&
              vote["rules_digest"] == view["rules_digest"] &&
              vote["registry_digest"] == view["registry_digest"] && vote["decision"] == "approve"));
  ++seen.counted;
  return {};
}

}  // namespace

Result<void> check_runbook_policy_receipt(const Json& value) {
  // Reading into the typed receipt comes first, and the size bound is then applied to the JSON
  // value itself. Errors from either step are replaced by the refresh sentence, unlike the digest
  // error in check_vote, which passes through.
  const Result<policy::Receipt> read = records::read_json_value<policy::Receipt>(value);
  if (!read) return refuse();
  if (!terminal_identity::canonical_json_bounded(value, 16'384)) return refuse();
  const policy::Receipt& receipt = *read;
  // The order of operands matters: input_digest and cedar are optional, so each is tested for
  // presence before it is dereferenced. An absent one refuses the receipt.
  return require(receipt.evaluator == "cedar-4.12.0" && receipt.schema == "varex-boundary-1" &&
                 receipt.application_decision == "Allow" && receipt.code == "allowed" &&
                 receipt.risk == "observational" && receipt.input_digest &&
                 is_sha256_hex(Json(*receipt.input_digest)) && !receipt.fallback_authorized &&
                 receipt.cedar && receipt.cedar->decision == "Allow" &&
                 receipt.cedar->errors.empty() && receipt.cedar->reasons.size() <= 128 &&
                 receipt.obligations.size() <= 16);
}

Result<void> runbook_approval_view(const Json& view, const Json& record,
                                   const terminal_runbook::GrantSelection& selection,
                                   std::string_view actor_id, std::uint64_t now) {
  TRY(require(exact_members(view, {"schema_version",
                                   "kind",
                                   "tenant_id",
                                   "workspace_id",
                                   "source",
                                   "source_state_digest",
                                   "conditions_digest",
                                   "actor_id",
                                   "proposal_id",
                                   "revision",
                                   "review_digest",
                                   "command_status",
                                   "authority_digest",
                                   "status",
                                   "required_approvers",
                                   "current_approvals",
                                   "votes",
                                   "can_vote",
                                   "policy_receipt",
                                   "authority_expires_at",
                                   "rules_digest",
                                   "registry_digest",
                                   "grant_available",
                                   "dispatch_authorized"})));
  const Json& request = member_or_null(record, "request");
  // The facts come from the record and never from the view, so the view and its votes are compared
  // with a separate document and not merely with each other.
  const CommandFacts facts{member_or_null(record, "tenant_id"),
                           member_or_null(record, "workspace_id"),
                           member_or_null(request, "source"),
                           member_or_null(request, "source_state_digest"),
                           member_or_null(request, "conditions_digest"),
                           member_or_null(member_or_null(record, "diagnostic"), "command_digest")};
  // The view must say that the quorum is met and at the same time that nothing has been granted or
  // dispatched. A true can_vote, grant_available or dispatch_authorized refuses it.
  TRY(require(is_integer_in(view["schema_version"], 1, 1) &&
              view["kind"] == "terminal_runbook_command_approval_view" &&
              view["actor_id"] == actor_id && matches_selection(view, selection) &&
              matches_command(view, facts) && view["command_status"] == "prepared" &&
              view["status"] == "quorum_met" &&
              view["authority_digest"] == selection.authority_digest && view["can_vote"] == false &&
              view["grant_available"] == false && view["dispatch_authorized"] == false));
  const Json& authority_expires_at = view["authority_expires_at"];
  // The expiry second itself is already too late: with an expiry of 5000, a now of 4999 passes and
  // 5000 refuses.
  TRY(require(is_safe_integer(authority_expires_at) &&
              now < authority_expires_at.get<std::uint64_t>()));
  TRY(require(is_sha256_hex(view["rules_digest"]) && is_sha256_hex(view["registry_digest"])));
  TRY(check_runbook_policy_receipt(view["policy_receipt"]));
  const Json& required = view["required_approvers"];
  // Allows 1 to 16 approvers. Zero is refused, so an empty vote list can never satisfy the quorum.
  TRY(require(is_integer_in(required, 1, terminal_runbook::kMaxSafeInteger) &&
              required.get<std::uint64_t>() < 17));
  const Json& votes = view["votes"];
  // The bound is applied before the loop, which hashes each vote and is the costly part.
  TRY(require(votes.is_array() && votes.size() <= kMaxVotes));
  SeenVotes seen;
  for (const Json& entry : votes)
    TRY(check_vote(entry, view, facts, selection, actor_id, now, seen));
  const Json& current = view["current_approvals"];
  // Both comparisons are needed. With 2 required and three votes of which one is expired, the
  // tally is 2: a claimed 2 passes, while a claimed 3 refuses although the quorum is reached. A
  // claimed 1 with a tally of 1 agrees but falls short of 2.
  return require(is_safe_integer(current) && current.get<std::uint64_t>() == seen.counted &&
                 seen.counted >= required.get<std::uint64_t>());
}

}  // namespace tessaline::terminal_runbook_authorization
