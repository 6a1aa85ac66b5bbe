/*
 * Instantiates the shared record reader and writer for the review types and derives digests from
 * what the writer produces.
 */
#include "src/review/records.h"

#include "src/records/canonical_bytes.h"

namespace tessaline::review {

Result<Response> read_review_response(const Json& value) {
  return records::read_json_value<Response>(value);
}

Result<Entry> read_review_entry(const Json& value) {
  return records::read_json_value<Entry>(value);
}

Result<Response> read_review_response_seq(const Json& value) {
  return records::read_json_sequence<Response>(value);
}

Result<Entry> read_review_entry_seq(const Json& value) {
  return records::read_json_sequence<Entry>(value);
}

Result<Record> read_review_record(const Json& value) {
  return records::read_json_value<Record>(value);
}

Result<Proposal> read_proposal(const Json& value) {
  return records::read_json_value<Proposal>(value);
}

Result<Profile> read_review_profile(const Json& value) {
  return records::read_json_value<Profile>(value);
}

// The member names and values come from describe_record(), so a change to that table also changes
// the value that gets digested.
Json write_review_record(const Record& record) {
  return records::write_json(record);
}

Json serialize_proposal(const Proposal& proposal) {
  return records::write_json(proposal);
}

Json serialize_review_profile(const Profile& profile) {
  return records::write_json(profile);
}

// Hashes a freshly written value, not the JSON the record was read from, so the result depends on
// the record's fields alone.
std::optional<std::string> canonical_digest_review_record(const Record& record) {
  return records::canonical_digest_value(write_review_record(record));
}

// Covers the proposal by itself; the record's digest takes in its nested proposal as one member
// among the others.
std::optional<std::string> canonical_digest_proposal(const Proposal& proposal) {
  return records::canonical_digest_value(serialize_proposal(proposal));
}

}  // namespace tessaline::review
