// Review records: the hosted API's review entry and reply, the reviewed
// record with its proposal, profile, target and policy.
#include "fuzz/targets/main_records/families.h"
#include "src/review/records.h"

namespace tessaline::fuzz::main_records {

// The table and reader checks run for every input, parsed or not. The round trips after them need
// the parsed value and use the review code's own readers and writers.
void read_review(const Parsed& input) {
  using namespace review;
  check_record<Config>(input);
  check_record<Profile>(input);
  check_record<ReviewTarget>(input);
  check_record<ReviewPolicy>(input);
  check_record<Proposal>(input);
  check_record<Record>(input);
  check_record<Entry>(input);
  check_record<Response>(input);
  check_reader<Response>(input, read_review_response);
  check_reader<Entry>(input, read_review_entry);
  // Response and Entry each have a second reader, put through the same check as the first.
  check_reader<Response>(input, read_review_response_seq);
  check_reader<Entry>(input, read_review_entry_seq);
  check_reader<Record>(input, read_review_record);
  check_reader<Proposal>(input, read_proposal);
  check_reader<Profile>(input, read_review_profile);
  if (!input.value) return;
  // Record, proposal and profile are tried independently on the same value, so a refusal by one
  // does not stop the others. Records are compared, not JSON, so the written form may differ from
  // the input as long as it reads back equal.
  if (auto record = read_review_record(*input.value)) {
    auto again = read_review_record(write_review_record(*record));
    require(again && *again == *record, "written review record reads back");
    (void)canonical_digest_review_record(*record);
  }
  if (auto proposal = read_proposal(*input.value)) {
    auto again = read_proposal(serialize_proposal(*proposal));
    require(again && *again == *proposal, "written proposal reads back");
    (void)canonical_digest_proposal(*proposal);
  }
  if (auto profile = read_review_profile(*input.value)) {
    auto again = read_review_profile(serialize_review_profile(*profile));
    require(again && *again == *profile, "written review profile reads back");
  }
}

}  // namespace tessaline::fuzz::main_records
