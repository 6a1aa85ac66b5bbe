/*
 * Checks which JSON texts can be read as consumption and grant records. Each test reads a fixture,
 * shows that the object form and the positional array form give equal records, and then lists
 * texts that must be refused. Most variants are edits of a Json value that is dumped to text; the
 * two helpers below edit the text itself, for input that a Json value cannot hold. The tests cover
 * shape and number width and leave the meaning of the values to verification, so empty texts or
 * unusual schema versions can still be read.
 */
#include <gtest/gtest.h>

#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::policy {
namespace {
namespace consumption_records_test {

using namespace testing;

// Stores a marker string, dumps the object, then replaces the marker with raw. The 9 is the length
// of the marker with its two quotes. With raw 1e3, {"a":1} becomes {"a":1e3}; a Json number could
// change that spelling or fail to hold the value. The object is taken by value, so the caller's
// copy stays as it was.
std::string with_raw(Json object, const std::string& member, const std::string& raw) {
  object[member] = "@@raw@@";
  std::string text = object.dump();
  return text.replace(text.find("\"@@raw@@\""), 9, raw);
}

// Puts a second copy of the member before the closing brace, so {"a":1} becomes {"a":1,"a":2}. The
// object must not be empty, or the inserted comma would break the syntax and the refusal would
// prove nothing about duplicates.
std::string with_member_twice(const Json& object, const std::string& member, const Json& again) {
  std::string text = object.dump();
  return text.insert(text.size() - 1, ",\"" + member + "\":" + again.dump());
}

TEST(ConsumptionRecords, Receipt) {
  const Json receipt = fixture_value("command_consumption.json")["policy_receipt"];
  const Receipt read = must_read<Receipt>(receipt.dump());
  EXPECT_EQ(read.cedar->reasons, std::vector<std::string>{"policy0"});
  // The match function gives the position of each member, so the array follows the reader's own
  // field order.
  Json array = array_form(receipt, match_receipt_field);
  EXPECT_EQ(must_read<Receipt>(array.dump()), read);
  // Now the nested record is positional too. Outer and inner records may use either form
  // independently.
  array[6] = array_form(receipt["cedar"], match_cedar_result_field);
  EXPECT_EQ(must_read<Receipt>(array.dump()), read);

  // Drops both optional members to get the record that the null variants below must equal.
  const Receipt bare =
      must_read<Receipt>(without(without(receipt, "input_digest"), "cedar").dump());
  EXPECT_EQ(bare.input_digest, std::nullopt);
  EXPECT_EQ(bare.cedar, std::nullopt);
  EXPECT_EQ(
      must_read<Receipt>(with(with(receipt, "input_digest", nullptr), "cedar", nullptr).dump()),
      bare);
  // Positions 4 and 6 are input_digest and cedar. In an array an absent optional value in the
  // middle needs a null to hold its place.
  array[4] = nullptr;
  array[6] = nullptr;
  EXPECT_EQ(must_read<Receipt>(array.dump()), bare);
  Json seven = array;
  // The higher position goes first: removing 4 before 6 would shift cedar down to 5 and the second
  // erase would hit its neighbour.
  seven.erase(6);
  seven.erase(4);
  EXPECT_TRUE(
      must_read<Receipt>(with(receipt, "obligations", Json::array()).dump()).obligations.empty());
  // An empty decision is still a text. The reader checks the type and leaves the meaning to
  // verification.
  EXPECT_TRUE(reads<Receipt>(with(receipt, "application_decision", "").dump()));
  EXPECT_TRUE(reads<Receipt>(with(receipt, "fallback_authorized", true).dump()));

  // Optional members may be null, required ones may not, and values are not converted: 1 and
  // "true" do not pass as a boolean. The repeated input_digest starts as null, which shows that a
  // null first copy still counts as seen.
  for (const std::string& refused : {
           seven.dump(),
           without(receipt, "obligations").dump(),
           with(receipt, "obligations", nullptr).dump(),
           with(receipt, "fallback_authorized", 1).dump(),
           with(receipt, "fallback_authorized", "true").dump(),
           with(receipt, "fallback_authorized", nullptr).dump(),
           without(receipt, "fallback_authorized").dump(),
           with(receipt, "cedar", without(receipt["cedar"], "errors")).dump(),
           with(receipt, "cedar", with(receipt["cedar"], "reasons", Json::array({1}))).dump(),
           with(receipt, "cedar", with(receipt["cedar"], "reasons", nullptr)).dump(),
           with_member_twice(with(receipt, "input_digest", nullptr), "input_digest", "x"),
           with(receipt, "decision", "allow").dump(),
           with(receipt, "obligations", Json::array({nullptr})).dump(),
       })
    EXPECT_FALSE(reads<Receipt>(refused)) << refused;
}

TEST(ConsumptionRecords, BatchContext) {
  const Json batch = fixture_value("command_consumption.json")["batch"];
  const BatchContext read = must_read<BatchContext>(batch.dump());
  // Guards the access to the second approval below.
  ASSERT_EQ(read.approvals.size(), 2u);
  EXPECT_EQ(read.approvals[1].vote_id, "v2");
  Json array = array_form(batch, match_batch_context_field);
  EXPECT_EQ(must_read<BatchContext>(array.dump()), read);
  // The first approval becomes an array while the second stays an object, so the form is chosen
  // for each element separately.
  array[6][0] = Json::array({"v1", read.approvals[0].digest});  // mixed element forms
  EXPECT_EQ(must_read<BatchContext>(array.dump()), read);
  // An empty approval list and a zero approver count are readable. Limits on such counts belong to
  // verification.
  EXPECT_TRUE(
      must_read<BatchContext>(with(batch, "approvals", Json::array()).dump()).approvals.empty());
  EXPECT_EQ(must_read<BatchContext>(with(batch, "required_approvers", 0).dump()).required_approvers,
            0u);
  // The largest 64-bit value must arrive exactly. Read through a double it would be rounded, and
  // the refused list below holds the next number up.
  EXPECT_EQ(
      must_read<BatchContext>(with_raw(batch, "expires_at", "18446744073709551615")).expires_at,
      UINT64_MAX);
  // The batch has eight positions and no optional one, so both one fewer and one more are refused.
  Json seven = array;
  seven.erase(7);
  Json nine = array;
  nine.push_back(1);
  // Numbers have to be written as plain integers: 1e3 is refused although it equals 1000. A
  // repeated member is refused even when both copies are the same, and an unknown member even when
  // it is null.
  for (const std::string& refused : {
           seven.dump(),
           nine.dump(),
           std::string("{}"),
           without(batch, "expires_at").dump(),
           with(batch, "batch", nullptr).dump(),
           with_member_twice(batch, "approvals", batch["approvals"]),
           with_raw(batch, "required_approvers", "-1"),
           with_raw(batch, "required_approvers", "1.5"),
           with_raw(batch, "required_approvers", "1e3"),
           with(batch, "required_approvers", nullptr).dump(),
           with(batch, "required_approvers", "3").dump(),
           with_raw(batch, "expires_at", "18446744073709551616"),
           with(batch, "approvals", nullptr).dump(),
           with(batch, "approvals", Json::object()).dump(),
           with(batch, "approvals", Json::array({Json::array({"v1"})})).dump(),
       })
    EXPECT_FALSE(reads<BatchContext>(refused)) << refused;
}

TEST(ConsumptionRecords, RunbookStepSource) {
  const Json source = fixture_value("runbook_consumption.json")["source"];
  const Source read = must_read<Source>(source.dump());
  // Built once and left unchanged; the short and long variants below are made from copies of it.
  const Json array = array_form(source, match_runbook_source_field);
  EXPECT_EQ(must_read<Source>(array.dump()), read);
  // An index of this size is readable, and one more is refused below, so the limit is the width of
  // the number.
  EXPECT_EQ(
      must_read<Source>(with_raw(source, "command_index", "18446744073709551615")).command_index,
      UINT64_MAX);
  EXPECT_TRUE(reads<Source>(with(source, "step_id", "").dump()));
  // The source has nine positions and all are required, so dropping the last one is an error.
  Json eight = array;
  eight.erase(8);
  Json ten = array;
  ten.push_back("x");
  // Member names are compared with their case, so "Runbook_id" does not stand in for the real
  // name. The last three texts are valid JSON but neither an object nor an array.
  for (const std::string& refused : {
           eight.dump(),
           ten.dump(),
           with(source, "runbook_revision", "4").dump(),
           with_raw(source, "runbook_revision", "3.5"),
           with_raw(source, "command_index", "3e0"),
           with_raw(source, "command_index", "-1"),
           with_raw(source, "command_index", "18446744073709551616"),
           with(source, "Runbook_id", "r").dump(),
           with_member_twice(source, "plan_id", source["plan_id"]),
           with(source, "step_id", nullptr).dump(),
           without(source, "plan_id").dump(),
           std::string("null"),
           std::string("\"source\""),
           std::string("3"),
       })
    EXPECT_FALSE(reads<Source>(refused)) << refused;
}

TEST(ConsumptionRecords, CommandConsumption) {
  const Json consumed = fixture_value("command_consumption.json");
  const command::Consumed read = must_read<command::Consumed>(consumed.dump());
  EXPECT_TRUE(read.batch.has_value());
  Json array = array_form(consumed, match_command_consumption_field);
  // Nineteen counts the batch. The positions used below, 15, 17 and 18, depend on it.
  ASSERT_EQ(array.size(), 19u);
  EXPECT_EQ(must_read<command::Consumed>(array.dump()), read);
  // Turns the signed authority and the receipt into arrays inside the array, so three levels of
  // positional form are read when the receipt is included with its own parts.
  array[15] = array_form(consumed["policy_authority"], match_envelope_field);
  array[17] = array_form(consumed["policy_receipt"], match_receipt_field);
  EXPECT_EQ(must_read<command::Consumed>(array.dump()), read);

  const Json bare = without(consumed, "batch");
  EXPECT_EQ(must_read<command::Consumed>(bare.dump()).batch, std::nullopt);
  EXPECT_EQ(must_read<command::Consumed>(with(consumed, "batch", nullptr).dump()).batch,
            std::nullopt);
  // The batch is the last position, so the array may simply end before it. That differs from the
  // receipt, whose optional values lie in the middle and need a null.
  Json eighteen = array;
  eighteen.erase(18);
  EXPECT_EQ(must_read<command::Consumed>(eighteen.dump()).batch, std::nullopt);
  Json null_batch = array;
  null_batch[18] = nullptr;
  EXPECT_EQ(must_read<command::Consumed>(null_batch.dump()).batch, std::nullopt);
  // The largest 32-bit value is readable, while 4294967296 below no longer fits. Whether the
  // version is supported is decided by verification.
  EXPECT_EQ(must_read<command::Consumed>(with(consumed, "schema_version", 4294967295u).dump())
                .schema_version,
            4294967295u);

  // Cuts one position more than the batch, which removes the required receipt.
  Json seventeen = eighteen;
  seventeen.erase(17);
  // A trailing null is not ignored: it makes twenty positions, one more than the record has.
  Json twenty = array;
  twenty.push_back(nullptr);
  // A runbook consumption in array form carries no member names, so the reader has to refuse it by
  // its layout.
  const Json runbook_like =
      array_form(fixture_value("runbook_consumption.json"), match_runbook_consumption_field);
  // The first case gives a null batch and then a real one. Accepting it would leave open which of
  // the two counts, so the second copy is refused.
  for (const std::string& refused : {
           with_member_twice(with(consumed, "batch", nullptr), "batch", consumed["batch"]),
           std::string("{}"),
           without(consumed, "policy_receipt").dump(),
           seventeen.dump(),
           twenty.dump(),
           runbook_like.dump(),
           with(consumed, "schema_version", 4294967296u).dump(),
           with_raw(consumed, "issued_at", "-1"),
           with_raw(consumed, "issued_at", "1.5"),
           with(consumed, "dispatch_deadline", "5").dump(),
           with(consumed, "policy_authority", nullptr).dump(),
           with(consumed, "policy_trust", nullptr).dump(),
           with(consumed, "policy_receipt", nullptr).dump(),
           with(consumed, "proposal_id", "p").dump(),
           with(consumed, "policy_trust", with(consumed["policy_trust"], "signature", nullptr))
               .dump(),
           with(consumed, "policy_trust", Json::array({"k", "p"})).dump(),
           with(consumed, "policy_trust", without(consumed["policy_trust"], "signature")).dump(),
       })
    EXPECT_FALSE(reads<command::Consumed>(refused)) << refused;
}

TEST(ConsumptionRecords, RunbookConsumption) {
  const Json consumed = fixture_value("runbook_consumption.json");
  const runbook::Consumed read = must_read<runbook::Consumed>(consumed.dump());
  Json array = array_form(consumed, match_runbook_consumption_field);
  // Twenty-three positions, all required, against the nineteen of a command consumption.
  ASSERT_EQ(array.size(), 23u);
  EXPECT_EQ(must_read<runbook::Consumed>(array.dump()), read);
  // Position 20 holds the step source, which can be positional inside a positional record.
  array[20] = array_form(consumed["source"], match_runbook_source_field);
  EXPECT_EQ(must_read<runbook::Consumed>(array.dump()), read);
  EXPECT_TRUE(reads<runbook::Consumed>(with_raw(consumed, "issued_at", "18446744073709551615")));

  // There is no optional last position here, unlike in the command consumption, so a shorter array
  // is refused.
  Json twenty_two = array;
  twenty_two.erase(22);
  const Json command_like =
      array_form(fixture_value("command_consumption.json"), match_command_consumption_field);
  // The three command variants cover a given batch, a null batch and an array that ends before the
  // batch. None may be taken for a runbook consumption.
  Json command_like_null = command_like;
  command_like_null[18] = nullptr;
  Json command_like_18 = command_like;
  command_like_18.erase(18);
  // "batch" is not a member of this record, so even a null is refused. The number 1.0 is refused
  // too, although its value is whole.
  for (const std::string& refused : {
           twenty_two.dump(),
           command_like.dump(),
           command_like_null.dump(),
           command_like_18.dump(),
           with(consumed, "batch", nullptr).dump(),
           without(consumed, "conditions_digest").dump(),
           std::string("{}"),
           with(consumed, "schema_version", 4294967296u).dump(),
           with(consumed, "issued_at", "1").dump(),
           with_raw(consumed, "issued_at", "1.0"),
           with(consumed, "source", nullptr).dump(),
           with(consumed, "policy_receipt", nullptr).dump(),
           with(consumed, "source", with(consumed["source"], "unknown", 1)).dump(),
       })
    EXPECT_FALSE(reads<runbook::Consumed>(refused)) << refused;
}

TEST(ConsumptionRecords, GrantEntries) {
  const Json command_grant = fixture_value("command_grant.json");
  const Json runbook_grant = fixture_value("runbook_grant.json");
  const command::Grant command = must_read<command::Grant>(command_grant.dump());
  const runbook::Grant runbook = must_read<runbook::Grant>(runbook_grant.dump());
  EXPECT_EQ(command.batch, std::nullopt);

  Json command_array = array_form(command_grant, match_command_grant_field);
  // Thirty-four positions without the batch, because the fixture grant has none.
  ASSERT_EQ(command_array.size(), 34u);
  EXPECT_EQ(must_read<command::Grant>(command_array.dump()), command);
  // Adds the batch position as an explicit null, which reads the same as leaving it out.
  command_array.push_back(nullptr);
  EXPECT_EQ(must_read<command::Grant>(command_array.dump()), command);
  command_array[34] = fixture_value("command_consumption.json")["batch"];
  EXPECT_TRUE(must_read<command::Grant>(command_array.dump()).batch.has_value());
  Json thirty_six = command_array;
  thirty_six.push_back(nullptr);
  Json thirty_three = command_array;
  // Position 34 is removed before 33, which leaves one position fewer than the shortest accepted
  // array.
  thirty_three.erase(34);
  thirty_three.erase(33);

  Json runbook_array = array_form(runbook_grant, match_runbook_grant_field);
  // Thirty-seven required positions, with the step source at 34, the same place where a command
  // grant has its optional batch.
  ASSERT_EQ(runbook_array.size(), 37u);
  EXPECT_EQ(must_read<runbook::Grant>(runbook_array.dump()), runbook);
  Json thirty_six_runbook = runbook_array;
  thirty_six_runbook.erase(36);
  Json thirty_eight = runbook_array;
  thirty_eight.push_back("x");
  Json null_source = runbook_array;
  null_source[34] = nullptr;
  Json text_source = runbook_array;
  text_source[34] = "source";

  // White space before the record is allowed, whereas a text of nothing but white space is refused
  // below.
  EXPECT_TRUE(
      reads<command::Grant>(" \n" + with(command_grant, "schema_version", 4294967295u).dump()));
  for (const std::string& refused : {
           thirty_six.dump(),
           thirty_three.dump(),
           with(command_grant, "schema_version", 4294967296u).dump(),
           std::string(""),
           std::string("  "),
           std::string("null"),
           std::string("true"),
           std::string("5"),
           std::string("\"grant\""),
       })
    EXPECT_FALSE(reads<command::Grant>(refused)) << refused;
  // The source is required and must be a record: null, a plain text and a missing member are each
  // refused.
  for (const std::string& refused : {
           thirty_six_runbook.dump(),
           thirty_eight.dump(),
           null_source.dump(),
           text_source.dump(),
           without(runbook_grant, "source").dump(),
           with(runbook_grant, "batch", nullptr).dump(),
       })
    EXPECT_FALSE(reads<runbook::Grant>(refused)) << refused;
}

}  // namespace consumption_records_test
}  // namespace
}  // namespace tessaline::policy
