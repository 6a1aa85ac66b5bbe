// The command review family as the device reads it from the hosted API:
// the reviewed `Proposal`, the execution `review::Profile` with its
// `Config` and standard input, the `ReviewTarget` and `ReviewPolicy` the
// review was made against, `review::Record`, the immutable review whose
// canonical digest names the review everywhere, and the hosted API's
// `review::Entry` (a record with its digest, status and two flags) with its
// one-member reply `review::Response`. Writers emit every
// member in table order (absent optionals as null), because the digest is
// taken over the written value.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"

namespace tessaline::review {

struct Config {
  std::string mode;
  std::string path;
  std::string digest;

  friend bool operator==(const Config&, const Config&) = default;
};

struct Profile {
  std::string adapter_id;
  std::string executable;
  std::string executable_digest;
  std::string cwd;
  std::map<std::string, std::string> environment;  // byte order of the names
  Config config;
  policy::boundary::Stdin standard_input;  // written as `stdin`
  std::optional<std::string> credential_handle;
  std::string identity_basis;

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct ReviewTarget {
  std::string accepted_revision_id;
  std::string binding_id;
  std::string asset_id;
  std::string endpoint;

  friend bool operator==(const ReviewTarget&, const ReviewTarget&) = default;
};

struct ReviewPolicy {
  std::string revision_id;
  std::uint64_t generation = 0;
  std::string digest;

  friend bool operator==(const ReviewPolicy&, const ReviewPolicy&) = default;
};

// The command proposal the review is about (27 members).
struct Proposal {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string requester_id;
  std::string device_id;
  std::string session_id;
  std::string executable;
  std::vector<std::string> argv;
  std::string capability;
  std::string cwd_digest;
  std::string environment_digest;
  std::string config_digest;
  std::optional<std::string> credential_handle;
  std::optional<std::string> stdin_digest;
  std::string target_revision_id;
  std::vector<std::string> targets;
  std::vector<std::string> exclusions;
  std::string policy_digest;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;
  std::string risk;
  std::vector<std::string> prerequisite_digests;
  std::optional<std::string> compensation_digest;
  std::uint64_t created_at = 0;

  friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct Record {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string request_id;
  std::string request_digest;
  std::optional<std::string> previous_digest;
  Proposal proposal;
  std::string command_digest;
  Profile profile;
  ReviewTarget target;
  ReviewPolicy policy;

  friend bool operator==(const Record&, const Record&) = default;
};

// The hosted API's review of one proposal revision. The reader checks only
// the JSON types; whether `digest` is the record's digest is the caller's
// check.
struct Entry {
  Record record;
  std::string digest;
  std::string status;
  bool approval_available = false;
  bool dispatch_authorized = false;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The reply of the proposal revision lookup.
struct Response {
  Entry entry;

  friend bool operator==(const Response&, const Response&) = default;
};

constexpr auto describe_record(records::RecordTag<Config>) {
  using records::field;
  return records::record<Config>("Config", field("mode", &Config::mode),
                                 field("path", &Config::path), field("digest", &Config::digest));
}

constexpr auto describe_record(records::RecordTag<Profile>) {
  using records::field;
  using P = Profile;
  return records::record<P>(
      "Profile", field("adapter_id", &P::adapter_id), field("executable", &P::executable),
      field("executable_digest", &P::executable_digest), field("cwd", &P::cwd),
      field("environment", &P::environment), field("config", &P::config),
      field("stdin", &P::standard_input), field("credential_handle", &P::credential_handle),
      field("identity_basis", &P::identity_basis));
}

constexpr auto describe_record(records::RecordTag<ReviewTarget>) {
  using records::field;
  using T = ReviewTarget;
  return records::record<T>("ReviewTarget", field("accepted_revision_id", &T::accepted_revision_id),
                            field("binding_id", &T::binding_id), field("asset_id", &T::asset_id),
                            field("endpoint", &T::endpoint));
}

constexpr auto describe_record(records::RecordTag<ReviewPolicy>) {
  using records::field;
  using P = ReviewPolicy;
  return records::record<P>("ReviewPolicy", field("revision_id", &P::revision_id),
                            field("generation", &P::generation), field("digest", &P::digest));
}

constexpr auto describe_record(records::RecordTag<Proposal>) {
  using records::field;
  using P = Proposal;
  return records::record<P>(
      "Proposal", field("schema_version", &P::schema_version), field("kind", &P::kind),
      field("tenant_id", &P::tenant_id), field("workspace_id", &P::workspace_id),
      field("proposal_id", &P::proposal_id), field("revision", &P::revision),
      field("requester_id", &P::requester_id), field("device_id", &P::device_id),
      field("session_id", &P::session_id), field("executable", &P::executable),
      field("argv", &P::argv), field("capability", &P::capability),
      field("cwd_digest", &P::cwd_digest), field("environment_digest", &P::environment_digest),
      field("config_digest", &P::config_digest), field("credential_handle", &P::credential_handle),
      field("stdin_digest", &P::stdin_digest), field("target_revision_id", &P::target_revision_id),
      field("targets", &P::targets), field("exclusions", &P::exclusions),
      field("policy_digest", &P::policy_digest), field("timeout_seconds", &P::timeout_seconds),
      field("output_limit_bytes", &P::output_limit_bytes), field("risk", &P::risk),
      field("prerequisite_digests", &P::prerequisite_digests),
      field("compensation_digest", &P::compensation_digest), field("created_at", &P::created_at));
}

constexpr auto describe_record(records::RecordTag<Record>) {
  using records::field;
  using R = Record;
  return records::record<R>(
      "Record", field("schema_version", &R::schema_version), field("kind", &R::kind),
      field("tenant_id", &R::tenant_id), field("workspace_id", &R::workspace_id),
      field("request_id", &R::request_id), field("request_digest", &R::request_digest),
      field("previous_digest", &R::previous_digest), field("proposal", &R::proposal),
      field("command_digest", &R::command_digest), field("profile", &R::profile),
      field("target", &R::target), field("policy", &R::policy));
}

constexpr auto describe_record(records::RecordTag<Entry>) {
  using records::field;
  using E = Entry;
  return records::record<E>("Entry", field("record", &E::record), field("digest", &E::digest),
                            field("status", &E::status),
                            field("approval_available", &E::approval_available),
                            field("dispatch_authorized", &E::dispatch_authorized));
}

constexpr auto describe_record(records::RecordTag<Response>) {
  return records::record<Response>("Response", records::field("entry", &Response::entry));
}

// Either form, from a parsed API reply. The callers put their own sentence
// in place of a failure.
Result<Response> read_review_response(const Json& value);
Result<Entry> read_review_entry(const Json& value);
// Array form only: one element (the entry), and five (record, digest,
// status, approval_available, dispatch_authorized); nested records in
// either form.
Result<Response> read_review_response_seq(const Json& value);
Result<Entry> read_review_entry_seq(const Json& value);

// Either form, from the `record` member of a review entry.
Result<Record> read_review_record(const Json& value);
Result<Proposal> read_proposal(const Json& value);
Result<Profile> read_review_profile(const Json& value);

Json write_review_record(const Record& record);
Json serialize_proposal(const Proposal& proposal);
Json serialize_review_profile(const Profile& profile);

// The review digest: lower-case SHA-256 of the written record's canonical
// text; nothing when the record has no canonical form.
std::optional<std::string> canonical_digest_review_record(const Record& record);
std::optional<std::string> canonical_digest_proposal(const Proposal& proposal);

inline Json to_json(const Record& record) {
  return write_review_record(record);
}
inline Json to_json(const Proposal& proposal) {
  return serialize_proposal(proposal);
}

}  // namespace tessaline::review
