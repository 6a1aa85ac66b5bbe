// The command review record with its proposal, profile, target and policy:
// both forms, the reading rules and the digest the writer's value gives.
#include "src/review/records.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "src/records/canonical_bytes.h"
#include "tests/review/review_values.h"
#include "tests/support/process.h"
#include "tests/support/result_message.h"

namespace tessaline::review {
namespace {
namespace records_test {

using namespace sample;

using test_support::error_of;

// The digest is taken over the canonical bytes of the written value, so a change in what the
// writer emits, such as a null left out, can change the digest of an existing record.
TEST(ReviewRecord, ReadsAndDigestsTheWrittenValue) {
  auto record = read_review_record(record_value());
  ASSERT_TRUE(record) << record.error().message;
  const Json written = write_review_record(*record);
  Json sorted_profile = record_value();
  // The writer emits the environment in name order, so the expected value lists HOME before PATH.
  sorted_profile["profile"]["environment"] = {{"HOME", "/h"}, {"PATH", "/bin"}};
  EXPECT_EQ(written, sorted_profile);
  const std::string canonical = records::canonical_bytes_value(written).value();
  // An outside program computes the expected hash from the same bytes, which keeps the check
  // independent of the digest code. sha256sum prints 64 hex digits followed by a file name, so
  // just the first 64 characters are compared.
  const auto sum = test_support::run_program({"sha256sum"}, canonical);
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(canonical_digest_review_record(*record).value(), sum.out.substr(0, 64));

  // Member order and a missing previous digest change nothing.
  Json reordered = Json::object();
  // One named copy is needed because the loop compares iterators, and both ends must come from the
  // same object.
  const Json original = record_value();
  for (auto it = original.rbegin(); it != original.rend(); ++it) reordered[it.key()] = *it;
  reordered.erase("previous_digest");
  auto same = read_review_record(reordered);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, *record);
  EXPECT_EQ(canonical_digest_review_record(*same), canonical_digest_review_record(*record));
}

TEST(ReviewRecord, ReadingRules) {
  struct Case {
    const char* member;
    Json value;  // null member name = erase
    const char* expected;
  };
  // For a u32 the value 4294967296 is one past the limit and -1 lies below it, so both are invalid
  // values; `1.0` is already the wrong type. The message for an unknown member lists the known
  // names in declaration order, which is also the order of the array form.
  const Case cases[] = {
      {"schema_version", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"schema_version", -1, "invalid value: integer `-1`, expected u32"},
      {"schema_version", 1.0, "invalid type: floating point `1.0`, expected u32"},
      {"request_id", 5, "invalid type: integer `5`, expected a string"},
      {"extra", 1,
       "unknown field `extra`, expected one of `schema_version`, `kind`, `tenant_id`, "
       "`workspace_id`, `request_id`, `request_digest`, `previous_digest`, `proposal`, "
       "`command_digest`, `profile`, `target`, `policy`"},
      {"proposal", "p", "invalid type: string \"p\", expected struct Proposal"},
  };
  for (const auto& c : cases) {
    Json changed = record_value();
    // Replaces a member that exists and adds one that does not, which is how `extra` gets into the
    // record.
    changed[c.member] = c.value;
    EXPECT_EQ(error_of(read_review_record(changed)), c.expected) << c.member;
  }
  Json no_policy = record_value();
  no_policy.erase("policy");
  EXPECT_EQ(error_of(read_review_record(no_policy)), "missing field `policy`");
  Json future = record_value();
  // The reader checks the type and range of the version, not its meaning, so a caller that
  // supports version 1 alone must test for it separately.
  future["schema_version"] = 2;
  EXPECT_TRUE(read_review_record(future));

  // Just the outer level becomes an array here; the proposal, profile, target and policy inside
  // stay as they are in the sample, so the two forms may be mixed.
  Json array = positional(record_value());
  EXPECT_TRUE(read_review_record(array));
  array.erase(array.size() - 1);
  EXPECT_EQ(error_of(read_review_record(array)),
            "invalid length 11, expected struct Record with 12 elements");
  EXPECT_EQ(error_of(read_review_record(Json(true))),
            "invalid type: boolean `true`, expected struct Record");
}

TEST(PreflightRecords, ReviewProfileRules) {
  auto profile = read_review_profile(profile_value());
  ASSERT_TRUE(profile) << profile.error().message;
  // The credential handle may be left out of the object form, but the identity basis below may
  // not.
  Json no_handle = profile_value();
  no_handle.erase("credential_handle");
  EXPECT_TRUE(read_review_profile(no_handle));
  Json no_basis = profile_value();
  no_basis.erase("identity_basis");
  EXPECT_EQ(error_of(read_review_profile(no_basis)), "missing field `identity_basis`");
  Json tenth = profile_value();
  tenth["tenth"] = 1;
  // Only the start of the message is compared, so the list of profile members that follows is not
  // pinned here.
  EXPECT_TRUE(error_of(read_review_profile(tenth)).starts_with("unknown field `tenth`"));
  Json numeric_env = profile_value();
  numeric_env["environment"]["PATH"] = 1;
  EXPECT_EQ(error_of(read_review_profile(numeric_env)),
            "invalid type: integer `1`, expected a string");
  Json closed_extra = profile_value();
  // With mode `closed` an additional member is ignored, but with `bounded` an unknown one is an
  // error. That message names `digest` and `bytes` and leaves out `mode`, which has already served
  // to choose the form.
  closed_extra["stdin"] = {{"mode", "closed"}, {"digest", "x"}};
  EXPECT_TRUE(read_review_profile(closed_extra));
  Json bounded_extra = profile_value();
  bounded_extra["stdin"] = {{"mode", "bounded"}, {"digest", "x"}, {"bytes", 1}, {"more", 1}};
  EXPECT_EQ(error_of(read_review_profile(bounded_extra)),
            "unknown field `more`, expected `digest` or `bytes`");
  Json config_array = profile_value();
  config_array["config"] = Json::array({"0600", "/c", "cd"});
  auto from_array = read_review_profile(config_array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->config, profile->config);
  // Array elements are assigned by position without a look at their content: with the first two
  // swapped, the path `/c` lands in the mode and the read still succeeds.
  config_array["config"] = Json::array({"/c", "0600", "cd"});
  auto swapped = read_review_profile(config_array);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->config.mode, "/c");
  const Json written = serialize_review_profile(*profile);
  // An absent handle is written as null and not left out. The lookup on a const Json also needs
  // the member to be there, as it does not create one.
  EXPECT_TRUE(written["credential_handle"].is_null());
  EXPECT_EQ(written["stdin"].dump(), R"({"mode":"closed"})");
}

TEST(ReviewRecord, ProposalArrayForm) {
  Json array = positional(proposal_value());
  auto proposal = read_proposal(array);
  ASSERT_TRUE(proposal) << proposal.error().message;
  // Reading the array and writing it back gives the object form, so each of the 27 positions must
  // reach the right member.
  EXPECT_EQ(serialize_proposal(*proposal), proposal_value());
  array.erase(array.size() - 1);
  EXPECT_EQ(error_of(read_proposal(array)),
            "invalid length 26, expected struct Proposal with 27 elements");
}

TEST(ReviewRecord, ProposalReadingRules) {
  // The three optional members missing read as they do given as null.
  Json without_optionals = proposal_value();
  // Leaving a member out is possible in the object form alone; in an array each optional element
  // must hold its place, or the elements after it would shift.
  for (const char* name : {"credential_handle", "stdin_digest", "compensation_digest"})
    without_optionals.erase(name);
  const auto sparse = read_proposal(without_optionals);
  ASSERT_TRUE(sparse) << sparse.error().message;
  EXPECT_EQ(*sparse, *read_proposal(proposal_value()));
  EXPECT_FALSE(sparse->credential_handle || sparse->stdin_digest || sparse->compensation_digest);

  struct Case {
    const char* member;
    Json value;
    const char* expected;
  };
  // Here error_of is expected to give `<read>` for an accepted value, which lets the u32 limit
  // 4294967295 stand next to 4294967296, the first value refused. `status` belongs to the review
  // entry and is unknown inside a proposal.
  const Case cases[] = {
      {"kind", nullptr, "invalid type: null, expected a string"},
      {"argv", "printf", "invalid type: string \"printf\", expected a sequence"},
      {"targets", Json::array({"a", 1}), "invalid type: integer `1`, expected a string"},
      {"schema_version", 4294967295ull, "<read>"},
      {"schema_version", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"revision", -1, "invalid value: integer `-1`, expected u64"},
      {"timeout_seconds", 30.0, "invalid type: floating point `30.0`, expected u64"},
      {"stdin_digest", 5, "invalid type: integer `5`, expected a string"},
      {"status", "proposed",
       "unknown field `status`, expected one of `schema_version`, `kind`, `tenant_id`, "
       "`workspace_id`, `proposal_id`, `revision`, `requester_id`, `device_id`, `session_id`, "
       "`executable`, `argv`, `capability`, `cwd_digest`, `environment_digest`, "
       "`config_digest`, `credential_handle`, `stdin_digest`, `target_revision_id`, `targets`, "
       "`exclusions`, `policy_digest`, `timeout_seconds`, `output_limit_bytes`, `risk`, "
       "`prerequisite_digests`, `compensation_digest`, `created_at`"},
  };
  for (const auto& c : cases) {
    Json changed = proposal_value();
    changed[c.member] = c.value;
    EXPECT_EQ(error_of(read_proposal(changed)), c.expected) << c.member;
  }
  // With both missing, declaration order names `kind` before `created_at`.
  Json two_missing = proposal_value();
  // `created_at` is erased first and `kind` second, yet `kind` is reported, so the order of
  // removal plays no part.
  two_missing.erase("created_at");
  two_missing.erase("kind");
  EXPECT_EQ(error_of(read_proposal(two_missing)), "missing field `kind`");
  Json longer = positional(proposal_value());
  longer.push_back(0);
  EXPECT_EQ(error_of(read_proposal(longer)), "invalid length 28, expected fewer elements in array");
}

TEST(ReviewRecord, WritersKeepDeclarationOrderNullsAndEmptyLists) {
  Json value = record_value();
  value.erase("previous_digest");
  value["proposal"]["argv"] = Json::array();
  // The members are given in reverse, with `mode` last, so the reader has to find the mode
  // wherever it stands before it can pick the form. The writer puts it first again.
  value["profile"]["stdin"] = {{"bytes", 12}, {"digest", "sd"}, {"mode", "bounded"}};
  value["profile"]["environment"] = {{"B", "2"}, {"A", "1"}};
  const Record record = read_review_record(value).value();
  const Json written = write_review_record(record);
  // The absent previous digest is written as null, seventh.
  auto member = written.begin();
  std::advance(member, 6);
  EXPECT_EQ(member.key(), "previous_digest");
  EXPECT_TRUE(member->is_null());
  for (const char* list : {"argv", "targets", "exclusions", "prerequisite_digests"}) {
    // Presence is asserted before the lookup because operator[] on a const Json with a missing
    // name is undefined. Only argv was emptied above; the sample already has the other three lists
    // empty.
    ASSERT_TRUE(written["proposal"].contains(list)) << list;
    EXPECT_EQ(written["proposal"][list], Json::array()) << list;
  }
  // Comparing the dumped text makes member order count. The stdin and policy members come out in
  // declaration order, while the environment is sorted by name, so B, A turns into A, B.
  EXPECT_EQ(written["profile"]["stdin"].dump(), R"({"mode":"bounded","digest":"sd","bytes":12})");
  EXPECT_EQ(written["profile"]["environment"].dump(), R"({"A":"1","B":"2"})");
  EXPECT_EQ(written["target"].begin().key(), "accepted_revision_id");
  EXPECT_EQ(written["policy"].dump(), R"({"revision_id":"pr","generation":3,"digest":"pg"})");
}

TEST(ReviewRecord, MemberNamesMatchByteForByte) {
  const Json entry = {{"record", record_value()},
                      {"digest", "d"},
                      {"status", "approved"},
                      {"approval_available", true},
                      {"dispatch_authorized", false}};
  ASSERT_TRUE(read_review_entry(entry));
  constexpr const char* kEntryNames =
      "expected one of `record`, `digest`, `status`, `approval_available`, "
      "`dispatch_authorized`";
  // Each renamed entry has two faults, an unknown name and no `digest`, and the unknown name is
  // the one reported. A capital letter or a trailing space is enough to make a name unknown, since
  // names are neither folded nor trimmed.
  for (const char* name : {"patch_authorized", "Digest", "digest "}) {
    Json renamed = entry;
    renamed[name] = renamed["digest"];
    renamed.erase("digest");
    EXPECT_EQ(error_of(read_review_entry(renamed)),
              "unknown field `" + std::string(name) + "`, " + kEntryNames)
        << name;
  }
  Json target = record_value()["target"];
  // The same rule holds for a nested record read by itself: a name that merely begins like
  // `accepted_revision_id` does not match.
  target["accepted_revision"] = target["accepted_revision_id"];
  target.erase("accepted_revision_id");
  EXPECT_EQ(error_of(records::read_json_value<ReviewTarget>(target)),
            "unknown field `accepted_revision`, expected one of `accepted_revision_id`, "
            "`binding_id`, `asset_id`, `endpoint`");
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::review
