/*
 * Decides whether a runbook revision, a step's command text, a step selection and a dependency
 * review may be relied on. parse_runbook_revision checks the manifest's header and digest first,
 * then sources, steps and reviews in that order, because later checks use ids and values that
 * earlier ones have proved. The id sets live for one call and carry that knowledge between
 * entries. The first failed rule ends the check, and the steps come back as a view into the
 * caller's entry.
 */
#include "src/governed/runbook/revision.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/crypto.h"
#include "common/identifier.h"
#include "common/json_equality.h"
#include "common/url.h"
#include "common/uuid.h"
#include "src/governed/runbook/conditions.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/reader_helpers.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook {
namespace {

using IdSet = std::set<std::string, std::less<>>;

constexpr std::size_t kMaxStepCommandBytes = 8'192;
constexpr std::array<std::string_view, 2> kRefreshRevisions = {"content_revision",
                                                               "observed_revision"};

std::unexpected<Error> refuse() {
  return fail(std::string(kRunbookSourceRefusal));
}

// Requires a string, so callers put a test that proves the type ahead of it, often in the same &&
// chain, where the order must stay.
const std::string& text(const Json& value) {
  return value.get_ref<const std::string&>();
}

// Inserts a string value; false when it is no string or already there.
bool insert_new(IdSet& seen, const Json& value) {
  return value.is_string() && seen.insert(text(value)).second;
}

// Accepts http and https alone. A URL with a user name is refused even when its password is empty.
bool is_source_url(const Json& value) {
  if (!string_within_utf16_units(value, 4096)) return false;
  const Result<url::Url> parsed = url::parse(text(value));
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") &&
         parsed->username.empty() && parsed->password.empty();
}

bool is_optional_digest(const Json& value) {
  return value.is_null() || is_sha256_hex(value);
}

// Ties the manifest to the caller's tenant, workspace and user, and proves the types that later
// code converts without a test of its own: revision and imported_at as integers.
Result<void> check_manifest_header(const Json& manifest, const policy::Scope& scope,
                                   std::string_view actor_id) {
  TRY(all_keys_present(
      manifest, {"schema_version", "kind", "tenant_id", "workspace_id", "runbook_id", "revision",
                 "previous_digest", "request_id", "imported_by", "imported_at", "plan_id",
                 "plan_digest", "procedure_id", "procedure_digest", "catalog_release", "title",
                 "procedure_status", "sources", "steps"}));
  const Json& revision = manifest["revision"];
  TRY(runbook_conditions_error(
      is_integer_in(manifest["schema_version"], 1, 1) &&
      manifest["kind"] == "terminal_runbook_version" && manifest["tenant_id"] == scope.tenant_id &&
      manifest["workspace_id"] == scope.workspace_id && manifest["imported_by"] == actor_id &&
      is_terminal_identifier(actor_id) && is_canonical_uuid_value(manifest["runbook_id"]) &&
      is_integer_in(revision, 1, 128) && is_canonical_uuid_value(manifest["request_id"])));
  const Json& previous = manifest["previous_digest"];
  // Reached only after revision was proved to be an integer from 1 to 128. Revision 1 must carry a
  // null previous_digest; revision 2, for example, must carry a SHA-256 there.
  const bool first = revision.get<std::uint64_t>() == 1;
  TRY(runbook_conditions_error(first ? previous.is_null() : is_sha256_hex(previous)));
  return runbook_conditions_error(
      is_safe_integer(manifest["imported_at"]) && is_runbook_identifier(manifest["plan_id"]) &&
      is_runbook_identifier(manifest["procedure_id"]) && is_sha256_hex(manifest["plan_digest"]) &&
      is_sha256_hex(manifest["procedure_digest"]) && string_within_chars(manifest["title"]) &&
      string_within_chars(manifest["catalog_release"]) &&
      manifest["procedure_status"] == "authoritative");
}

Result<void> check_source(const Json& source, IdSet& source_ids) {
  TRY(all_keys_present(source,
                       {"source_id", "revision", "metadata_digest", "status", "url", "refresh"}));
  // A repeated source_id is refused because insert_new returns false for an id already in the set.
  // The filled set then tells check_step which sources exist.
  TRY(runbook_conditions_error(is_runbook_identifier(source["source_id"]) &&
                               insert_new(source_ids, source["source_id"])));
  TRY(runbook_conditions_error(string_within_chars(source["revision"]) &&
                               is_sha256_hex(source["metadata_digest"]) &&
                               source["status"] == "approved" && is_source_url(source["url"])));
  const Json& refresh = source["refresh"];
  // A null refresh is accepted as it is. An object must show current or updated freshness, though
  // either of its hashes may be null.
  if (refresh.is_null()) return {};
  TRY(all_keys_present(refresh, {"freshness", "content_hash", "content_revision", "observed_hash",
                                 "observed_revision"}));
  return runbook_conditions_error(
      (refresh["freshness"] == "current" || refresh["freshness"] == "updated") &&
      is_optional_digest(refresh["content_hash"]) && is_optional_digest(refresh["observed_hash"]) &&
      records::optional_texts_within_512(kRefreshRevisions, refresh));
}

// Every item a string in `known`, no item twice.
bool distinct_and_known(std::span<const Json> items, const IdSet& known) {
  return all_distinct(items) && records::all_strings_known(items, known);
}

// Checks one step against the ids gathered so far. A step needs 1 to 64 sources, while its
// dependencies and both digest lists may be empty.
Result<void> check_step(const Json& step, IdSet& step_ids, const IdSet& source_ids) {
  TRY(all_keys_present(
      step, {"step_id", "title", "step_digest", "source_ids", "dependencies", "command_digests",
             "requires_procedure_approval", "evidence_requirement_digests", "status"}));
  const std::span<const Json> dependencies =
      TRY(manifest_conditions_error(step["dependencies"], 0, 512));
  const std::span<const Json> sources = TRY(manifest_conditions_error(step["source_ids"], 1, 64));
  const Json& step_id = step["step_id"];
  // This tests for a repeated id without inserting it, so a step that lists itself as a dependency
  // is still refused below.
  TRY(runbook_conditions_error(is_runbook_identifier(step_id) &&
                               !step_ids.contains(text(step_id))));
  // If step a comes first and depends on step b, step_ids is empty when a is judged, so b is
  // unknown and the revision is refused. The order of the list therefore also rules out dependency
  // cycles.
  TRY(runbook_conditions_error(
      string_within_chars(step["title"]) && is_sha256_hex(step["step_digest"]) &&
      distinct_and_known(dependencies, step_ids) && distinct_and_known(sources, source_ids)));
  const std::span<const Json> command_digests =
      TRY(manifest_conditions_error(step["command_digests"], 0, 128));
  const std::span<const Json> evidence_digests =
      TRY(manifest_conditions_error(step["evidence_requirement_digests"], 0, 128));
  // A step with status "review" is valid in a revision, but build_runbook_step_request goes on
  // only with a passed one.
  TRY(runbook_conditions_error(records::all_lower_hex_digests(command_digests) &&
                               records::all_lower_hex_digests(evidence_digests) &&
                               step["requires_procedure_approval"].is_boolean() &&
                               (step["status"] == "passed" || step["status"] == "review")));
  // Entered only now, so a step can name earlier steps alone.
  step_ids.insert(text(step_id));
  return {};
}

// The three sets of ids no two reviews may share.
struct SeenReviews {
  IdSet reviewers;
  IdSet review_ids;
  IdSet request_ids;
  // Set once a review has status "current"; parse_runbook_revision refuses a revision where it
  // stays false.
  bool current = false;
};

// Judges one review and enters its ids in seen. They are entered before the later rules are
// tested, so after a failure seen is partly filled and must be discarded, as
// parse_runbook_revision does by returning.
Result<void> check_review(const Json& review_entry, const Json& entry, const Json& manifest,
                          const policy::Scope& scope, std::string_view actor_id,
                          SeenReviews& seen) {
  TRY(all_keys_present(review_entry, {"review", "digest", "status"}));
  const Json& review = review_entry["review"];
  TRY(all_keys_present(
      review, {"schema_version", "kind", "tenant_id", "workspace_id", "review_id", "request_id",
               "runbook_id", "revision", "manifest_digest", "imported_by", "reviewer_id",
               "delegation_id", "decision", "reviewed_at"}));
  // The entry's digest has already been matched to the recomputed manifest digest, so equality
  // here ties the review to the manifest's content and not just to its runbook and revision
  // number.
  TRY(runbook_conditions_error(
      is_integer_in(review["schema_version"], 1, 1) &&
      review["kind"] == "terminal_runbook_review" && review["tenant_id"] == scope.tenant_id &&
      review["workspace_id"] == scope.workspace_id &&
      json_equal(review["runbook_id"], manifest["runbook_id"]) &&
      json_equal(review["revision"], manifest["revision"]) &&
      json_equal(review["manifest_digest"], entry["digest"]) && review["imported_by"] == actor_id));
  // The reviewer must differ from the user who imported the revision. A second review with the
  // same reviewer_id refuses the whole revision, whatever the status of the first.
  const Json& reviewer = review["reviewer_id"];
  TRY(runbook_conditions_error(is_runbook_identifier(reviewer) && text(reviewer) != actor_id &&
                               insert_new(seen.reviewers, reviewer)));
  TRY(runbook_conditions_error(is_canonical_uuid_value(review["review_id"]) &&
                               insert_new(seen.review_ids, review["review_id"]) &&
                               is_canonical_uuid_value(review["request_id"]) &&
                               insert_new(seen.request_ids, review["request_id"])));
  const Json& delegation = review["delegation_id"];
  const Json& reviewed_at = review["reviewed_at"];
  // Both times are converted only after is_safe_integer held, here for the review and in
  // check_manifest_header for the import. For a manifest imported at 500, a review at 500 passes
  // and one at 499 fails.
  TRY(runbook_conditions_error(
      (delegation.is_null() || is_canonical_uuid_value(delegation)) &&
      is_safe_integer(reviewed_at) &&
      reviewed_at.get<std::uint64_t>() >= manifest["imported_at"].get<std::uint64_t>() &&
      (review["decision"] == "approve" || review["decision"] == "reject")));
  const std::string digest = TRY(bounded_canonical_sha256(review, 65'536));
  // The digest covers the review object alone. The status sits outside it in the wrapper, so it is
  // judged separately below.
  TRY(runbook_conditions_error(review_entry["digest"] == digest));
  const Json& status = review_entry["status"];
  // A current review must be an approval. A rejection is accepted only under
  // "unavailable_authority", where it neither counts as current nor blocks the revision.
  if (status == "current") {
    TRY(runbook_conditions_error(review["decision"] == "approve"));
    seen.current = true;
    return {};
  }
  return runbook_conditions_error(status == "unavailable_authority");
}

}  // namespace

// The literal goes between single quotes without escaping, so it must hold no single quote itself;
// the entries of kReviewMarkerLiterals meet this.
std::string review_marker_command(std::string_view literal) {
  std::string command = "/usr/bin/printf '%s' '";
  command += literal;
  command += '\'';
  return command;
}

// Returns the view from the constant table rather than the argument, so the result stays valid
// after the caller's text is gone.
std::string_view match_review_marker_literal(std::string_view text) {
  for (std::string_view literal : kReviewMarkerLiterals)
    if (text == literal) return literal;
  return {};
}

Result<std::span<const Json>> parse_runbook_revision(const Json& entry, const policy::Scope& scope,
                                                     std::string_view actor_id) {
  TRY(all_keys_present(
      entry, {"manifest", "digest", "status", "reviews", "can_review", "dispatch_authorized"}));
  const Json& manifest = entry["manifest"];
  TRY(check_manifest_header(manifest, scope, actor_id));
  // The two flags must be present and false; a revision that is still open to review or claims it
  // may be dispatched is refused.
  TRY(runbook_conditions_error(entry["status"] == "reviewed" && entry["can_review"] == false &&
                               entry["dispatch_authorized"] == false));
  // Hashed before the lists are walked, so sources, steps and reviews are judged only for a
  // manifest whose content matches its stated digest.
  const std::string manifest_digest = TRY(bounded_canonical_sha256(manifest, 262'144));
  TRY(runbook_conditions_error(entry["digest"] == manifest_digest));

  IdSet source_ids;
  for (const Json& source : TRY(manifest_conditions_error(manifest["sources"], 1, 64)))
    TRY(check_source(source, source_ids));
  IdSet step_ids;
  const std::span<const Json> steps = TRY(manifest_conditions_error(manifest["steps"], 1, 512));
  for (const Json& step : steps) TRY(check_step(step, step_ids, source_ids));
  SeenReviews seen;
  for (const Json& review : TRY(manifest_conditions_error(entry["reviews"], 1, 64)))
    TRY(check_review(review, entry, manifest, scope, actor_id, seen));
  // Each review can be valid and the revision still fail, for instance when two approvals both
  // have status "unavailable_authority".
  TRY(runbook_conditions_error(seen.current));
  return steps;
}

Result<std::string_view> check_runbook_step_command(std::string_view command_text,
                                                    std::string_view source_command_digest,
                                                    std::span<const Json> allowed_source_ids) {
  // Digested before it is parsed: a text that is not the reviewed one is
  // never read.
  TRY(runbook_conditions_error(command_text.size() <= kMaxStepCommandBytes &&
                               crypto::sha256_hex(command_text) == source_command_digest));
  Result<Json> read = records::read_json_text<Json>(command_text);
  if (!read) return refuse();
  const Json& parsed = *read;
  TRY(all_keys_present(parsed, {"command", "source_id", "note"}));
  const Json& command = parsed["command"];
  const Json& source_id = parsed["source_id"];
  const Json& note = parsed["note"];
  // Compared as JSON before the type of source_id is tested, so a null or a number simply matches
  // no string id.
  const bool allowed = std::any_of(allowed_source_ids.begin(), allowed_source_ids.end(),
                                   [&](const Json& id) { return json_equal(id, source_id); });
  TRY(runbook_conditions_error(string_within_utf16_units(command, 128) &&
                               is_runbook_identifier(source_id) && allowed &&
                               (note.is_null() || string_within_utf16_units(note, 4096))));
  // The command is never split or interpreted. Each literal is built into its full command line
  // and compared whole, so one extra space or different quoting is refused.
  for (std::string_view literal : kReviewMarkerLiterals)
    if (text(command) == review_marker_command(literal)) return literal;
  return refuse();
}

// Applies to the typed selection much the same rules that the manifest checks apply to JSON. Index
// 127 is the last that can fit, since a step lists at most 128 command digests.
Result<void> check_runbook_source_binding(const Selection& selection) {
  const policy::Source& source = selection.source;
  return runbook_conditions_error(
      uuid::is_canonical_uuid(source.runbook_id) && source.runbook_revision >= 1 &&
      source.runbook_revision <= 128 && policy::is_hex_digest_64(source.manifest_digest) &&
      is_terminal_identifier(source.plan_id) && policy::is_hex_digest_64(source.plan_digest) &&
      is_terminal_identifier(source.step_id) && policy::is_hex_digest_64(source.step_digest) &&
      source.command_index <= 127 && policy::is_hex_digest_64(source.source_command_digest) &&
      uuid::is_canonical_uuid(selection.proposal_id) && selection.timeout_seconds >= 1 &&
      selection.timeout_seconds <= 30 && selection.output_limit_bytes >= 1 &&
      selection.output_limit_bytes <= 1'048'576);
}

// The result is a view into review.digest, so the review must outlive it.
Result<std::string_view> check_dependency_review_current(
    const terminal_runbook_dependencies::DependencyReview& review, const Json& source,
    std::string_view source_state_digest, const Json& conditions, std::uint64_t now) {
  // The first time test also keeps the unsigned subtraction from wrapping. With a window of 120
  // seconds and now at 1000, an observation at 880 passes, one at 879 is too old, and one at 1001
  // stops before the subtraction.
  TRY(runbook_conditions_error(
      review.prerequisites_met && json_equal(review.source, source) &&
      review.source_state_digest == source_state_digest &&
      json_equal(member_or_null(member_or_null(conditions, "snapshot"), "steps"), review.steps) &&
      now >= review.observed_at && now - review.observed_at <= kObservationWindowSeconds));
  return std::string_view(review.digest);
}

}  // namespace tessaline::terminal_runbook
