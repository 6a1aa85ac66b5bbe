// The frozen batch records: the batch request's written and canonical
// forms, the reading rules of request, frozen record and entry in both
// forms with their nested records mixed, and the batch route's reply.
#include "src/governed/batch/frozen_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "terminal-policy/src/batch_plan.h"
#include "terminal-policy/src/envelope.h"
#include "tests/support/batch_plan.h"
#include "tests/support/json_members.h"

namespace tessaline::terminal_batch {
namespace {
namespace frozen_records_test {

namespace batch = policy::batch;

const std::string kDigest(64, 'c');

std::string uuid(int n) {
  return test_support::numbered_uuid(n);
}

// A plan the plan check accepts: canary, small batch of one, remainder.
batch::Plan valid_plan() {
  // The shared plan gets one exclusion, so the round trips and digests below run over a plan whose
  // exclusion list is not empty.
  batch::Plan p = test_support::three_target_plan();
  p.exclusions = {"db"};
  return p;
}

// The braces fill the fields by position, in the order the request is also written: schema
// version, kind, request id, issue time, plan. A field added or moved in the struct shifts these
// values.
BatchRequest sample_request() {
  return {1, std::string(kBatchRequestKind), uuid(0xe), 1'700'000'000, valid_plan()};
}

// The request has to be set before the two digests, because both are computed from it: one over
// the whole request, one over its plan alone. The signature is filler of 86 letters and comes from
// no key; the reader tests need it only to be a string.
FrozenRecord sample_record() {
  FrozenRecord r;
  r.schema_version = 1;
  r.kind = kFrozenRecordKind;
  r.tenant_id = "t";
  r.workspace_id = "w";
  r.request = sample_request();
  r.request_digest = canonical_digest_batch_request(r.request).value();
  r.signature = std::string(86, 'A');
  r.plan_digest = policy::digest_batch_plan(r.request.plan).value();
  r.created_at = 1'700'000'030;
  return r;
}

// The digest is computed from the same record that is written beside it, so the two agree. The
// order of the five members matters, because the array forms below address them by index: the
// record is 0 and the dispatch flag is 4.
Json entry_value() {
  const FrozenRecord record = sample_record();
  return Json{{"record", serialize_frozen_record(record)},
              {"digest", canonical_digest_frozen_record(record).value()},
              {"status", "frozen"},
              {"approval_available", false},
              {"dispatch_authorized", false}};
}

// The object's values by position, as the array form holds them.
Json positional(const Json& object) {
  // Only the outer level is turned into an array; nested objects stay objects, which lets the
  // tests mix forms level by level. It relies on Json keeping members in the order they were
  // inserted. With sorted names an entry's array would start with approval_available instead of
  // the record, and the readers would meet the wrong type at index 0.
  Json out = Json::array();
  for (const auto& [key, value] : object.items()) out.push_back(value);
  return out;
}

using test_support::member_names;

// Folds success and failure into one string, so a table row can expect either a plain read or the
// exact error text. It is a template because the request, entry and response readers each return a
// different Result type.
template <class T>
std::string outcome(const Result<T>& read) {
  return read ? std::string("<read>") : read.error().message;
}

TEST(BatchRequestRecords, WrittenInDeclarationOrderCanonicallySorted) {
  const BatchRequest request = sample_request();
  const Json written = serialize_batch_request(request);
  // This order is part of the format, since the array form carries no names and depends on it.
  EXPECT_EQ(member_names(written), (std::vector<std::string>{"schema_version", "kind", "request_id",
                                                             "issued_at", "plan"}));
  // The plan is the policy library's written plan, so both libraries sign
  // and digest one text.
  EXPECT_EQ(written.at("plan").dump(), batch::to_json(request.plan).dump());

  const std::string bytes = canonical_bytes_batch_request(request).value();
  const std::string plan_bytes =
      policy::canonical_value_bytes(batch::to_json(request.plan)).value();
  // The sorted order is issued_at, kind, plan, request_id, schema_version, without spaces. The
  // plan's own bytes are spliced in from the policy library, so this line pins the outer members
  // and the plan's place among them, not the plan's inner layout.
  EXPECT_EQ(bytes, R"({"issued_at":1700000000,"kind":"terminal_batch_request","plan":)" +
                       plan_bytes + R"(,"request_id":")" + uuid(0xe) + R"(","schema_version":1})");
  // Canonicalising the written form gives the same bytes although its members stand in another
  // order, so the order of writing cannot change the digest.
  EXPECT_EQ(policy::canonical_value_bytes(written), bytes);
  EXPECT_EQ(canonical_digest_batch_request(request), crypto::sha256_hex(bytes));

  // Written and read back, in either form, the same request.
  EXPECT_EQ(*read_batch_request_value(written), request);
  // Here the request is an array while its plan is still an object; the next step turns the plan
  // into an array too.
  EXPECT_EQ(*read_batch_request_value(positional(written)), request);
  Json plan_as_array = positional(written);
  // Index 4 is the plan, the fifth member in written order.
  plan_as_array[4] = positional(written.at("plan"));
  EXPECT_EQ(*read_batch_request_value(plan_as_array), request);
}

// Each row changes a fresh copy of a good request and compares the whole message, so a change of
// wording in the reader fails here too. Range and type are told apart: 4294967295 is the largest
// u32 and reads, 4294967296 and -1 are an "invalid value", while 1.0 is an "invalid type" even
// though it is a whole number.
TEST(BatchRequestRecords, ReadingRules) {
  struct Case {
    const char* name;
    // The change receives the whole value by reference, so a row may edit one member or replace
    // the request altogether, as the array and string rows do.
    std::function<void(Json&)> change;  // on the object form
    const char* expected;
  };
  const Case cases[] = {
      {"schema 4294967295", [](Json& v) { v["schema_version"] = 4294967295ULL; }, "<read>"},
      {"schema 4294967296", [](Json& v) { v["schema_version"] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"schema -1", [](Json& v) { v["schema_version"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"schema 1.0", [](Json& v) { v["schema_version"] = 1.0; },
       "invalid type: floating point `1.0`, expected u32"},
      {"schema \"1\"", [](Json& v) { v["schema_version"] = "1"; },
       "invalid type: string \"1\", expected u32"},
      {"issued_at 1e9", [](Json& v) { v["issued_at"] = 1e9; },
       "invalid type: floating point `1000000000.0`, expected u64"},
      {"kind null", [](Json& v) { v["kind"] = nullptr; }, "invalid type: null, expected a string"},
      {"any kind text", [](Json& v) { v["kind"] = "other"; }, "<read>"},
      {"plan missing", [](Json& v) { v.erase("plan"); }, "missing field `plan`"},
      {"both missing, first named",
       [](Json& v) {
         // The plan is erased first, yet the message names kind, which comes earlier in the
         // declared order. The order of removal has no say in which member is reported.
         v.erase("plan");
         v.erase("kind");
       },
       "missing field `kind`"},
      {"undeclared member", [](Json& v) { v["Kind"] = "x"; },
       "unknown field `Kind`, expected one of `schema_version`, `kind`, `request_id`, "
       "`issued_at`, `plan`"},
      {"plan target without stage", [](Json& v) { v["plan"]["targets"][1].erase("stage"); },
       "missing field `stage`"},
      {"array of four",
       [](Json& v) {
         // Dropping index 4 leaves the array without its plan. A short array is reported with the
         // struct's name and full length, while a long one, as in the next row, gets only
         // "expected fewer elements".
         v = positional(v);
         v.erase(4);
       },
       "invalid length 4, expected struct BatchRequest with 5 elements"},
      {"array of six",
       [](Json& v) {
         v = positional(v);
         v.push_back(1);
       },
       "invalid length 6, expected fewer elements in array"},
      {"a string", [](Json& v) { v = "request"; },
       "invalid type: string \"request\", expected struct BatchRequest"},
  };
  for (const Case& c : cases) {
    Json value = serialize_batch_request(sample_request());
    c.change(value);
    EXPECT_EQ(outcome(read_batch_request_value(value)), c.expected) << c.name;
  }
}

// Reading and canonicalising have different limits. The reader takes any u64, up to
// 18446744073709551615, but the canonical form stops at 9007199254740991, which is 2^53 - 1. A
// request can therefore read well and still have no digest, so callers must check the digest's
// result.
TEST(BatchRequestRecords, BeyondSafeIntegersReadsButHasNoCanonicalForm) {
  Json value = serialize_batch_request(sample_request());
  value["issued_at"] = 18446744073709551615ULL;
  const auto request = read_batch_request_value(value);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->issued_at, 18446744073709551615ULL);
  EXPECT_FALSE(canonical_bytes_batch_request(*request));
  EXPECT_FALSE(canonical_digest_batch_request(*request));
  BatchRequest edge = sample_request();
  edge.issued_at = 9'007'199'254'740'991ULL;
  EXPECT_TRUE(canonical_digest_batch_request(edge));
  // One more makes 2^53, the first value refused, so the limit itself is still allowed.
  edge.issued_at += 1;
  EXPECT_FALSE(canonical_digest_batch_request(edge));
}

TEST(FrozenBatchRecords, EntryReadsToEqualRecordsInEveryForm) {
  const auto from_object = read_frozen_entry_value(entry_value());
  ASSERT_TRUE(from_object) << from_object.error().message;
  // Only the record is compared with the sample here. The loop below compares whole entries with
  // this first one, so digest, status and flags are covered there.
  EXPECT_EQ(from_object->record, sample_record());

  Json reversed = Json::object();
  const Json object = entry_value();
  const auto names = member_names(object);
  // Inserting the names from last to first gives an object that starts with dispatch_authorized
  // and ends with record, which shows that object members are matched by name and not by place.
  for (auto name = names.rbegin(); name != names.rend(); ++name) reversed[*name] = object[*name];

  Json record_array_in_object = entry_value();
  record_array_in_object["record"] = positional(record_array_in_object["record"]);
  // An entry array holding a record array whose request is an object, and
  // the same with every level an array.
  Json request_object = positional(entry_value());
  // Index 0 of the entry array is the record.
  request_object[0] = positional(request_object[0]);
  Json all_arrays = request_object;
  // The conversion goes from the outside in. The record is already an array, so its index 4 is the
  // request; once that is an array as well, its own index 4 is the plan. Taken in the other order,
  // the second index would be applied to an object, which has names and no positions.
  all_arrays[0][4] = positional(all_arrays[0][4]);
  all_arrays[0][4][4] = positional(all_arrays[0][4][4]);

  // An entry array holding a record object whose request is an array.
  Json request_array = positional(entry_value());
  // The record is still an object here, so the request is reached by name.
  request_array[0]["request"] = positional(request_array[0]["request"]);

  for (const Json& value : {reversed, positional(entry_value()), record_array_in_object,
                            request_object, all_arrays, request_array}) {
    const auto read = read_frozen_entry_value(value);
    ASSERT_TRUE(read) << read.error().message << "\n" << value.dump().substr(0, 120);
    EXPECT_EQ(*read, *from_object) << value.dump().substr(0, 120);
  }
}

// The rows start from a good entry and break one level at a time: the entry, its record, or the
// request inside the record. The error comes out as the inner reader words it, with no path, so a
// short request says BatchRequest with 5 elements and a short record says FrozenRecord with 9.
// Names match by exact case, and flags accept neither 0, "false" nor null.
TEST(FrozenBatchRecords, EntryReadingRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"approval missing", [](Json& v) { v.erase("approval_available"); },
       "missing field `approval_available`"},
      {"Status beside status", [](Json& v) { v["Status"] = "frozen"; },
       "unknown field `Status`, expected one of `record`, `digest`, `status`, "
       "`approval_available`, `dispatch_authorized`"},
      {"approval 0", [](Json& v) { v["approval_available"] = 0; },
       "invalid type: integer `0`, expected a boolean"},
      {"approval \"false\"", [](Json& v) { v["approval_available"] = "false"; },
       "invalid type: string \"false\", expected a boolean"},
      {"dispatch null", [](Json& v) { v["dispatch_authorized"] = nullptr; },
       "invalid type: null, expected a boolean"},
      {"digest null", [](Json& v) { v["digest"] = nullptr; },
       "invalid type: null, expected a string"},
      // Values are Batch execution's to refuse, not the reader's.
      {"status not frozen", [](Json& v) { v["status"] = "approved"; }, "<read>"},
      {"digest of 63", [](Json& v) { v["digest"] = std::string(63, 'a'); }, "<read>"},
      {"both flags true",
       [](Json& v) {
         v["approval_available"] = true;
         v["dispatch_authorized"] = true;
       },
       "<read>"},
      {"record of eight",
       [](Json& v) {
         v["record"] = positional(v["record"]);
         // Index 8 is created_at, the last of the record's nine members.
         v["record"].erase(8);
       },
       "invalid length 8, expected struct FrozenRecord with 9 elements"},
      {"record of ten",
       [](Json& v) {
         v["record"] = positional(v["record"]);
         v["record"].push_back(0);
       },
       "invalid length 10, expected fewer elements in array"},
      {"signature null", [](Json& v) { v["record"]["signature"] = nullptr; },
       "invalid type: null, expected a string"},
      {"created_at max", [](Json& v) { v["record"]["created_at"] = 18446744073709551615ULL; },
       "<read>"},
      {"created_at -1", [](Json& v) { v["record"]["created_at"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"request of four",
       [](Json& v) {
         // The record stays an object while its request becomes an array, so the length rule is
         // also checked under a mixed parent.
         v["record"]["request"] = positional(v["record"]["request"]);
         v["record"]["request"].erase(4);
       },
       "invalid length 4, expected struct BatchRequest with 5 elements"},
      {"entry of four",
       [](Json& v) {
         v = positional(v);
         v.erase(4);
       },
       "invalid length 4, expected struct FrozenEntry with 5 elements"},
      {"entry null", [](Json& v) { v = nullptr; },
       "invalid type: null, expected struct FrozenEntry"},
  };
  for (const Case& c : cases) {
    Json value = entry_value();
    c.change(value);
    EXPECT_EQ(outcome(read_frozen_entry_value(value)), c.expected) << c.name;
  }
}

TEST(FrozenBatchRecords, RecordWrittenInOrderWithTheRequestNested) {
  const FrozenRecord record = sample_record();
  const Json written = serialize_frozen_record(record);
  EXPECT_EQ(
      member_names(written),
      (std::vector<std::string>{"schema_version", "kind", "tenant_id", "workspace_id", "request",
                                "request_digest", "signature", "plan_digest", "created_at"}));
  // The nested request is the same value the request's own writer gives, so a request has one
  // written form whether alone or inside a record.
  EXPECT_EQ(written.at("request"), serialize_batch_request(record.request));
  EXPECT_EQ(*read_frozen_record_value(written), record);
  const std::string bytes = canonical_bytes_frozen_record(record).value();
  // The start of the text is enough to show the sorting: created_at, written last, comes first
  // here. It also pins the record's kind, which differs from the request's terminal_batch_request.
  EXPECT_TRUE(bytes.starts_with(R"({"created_at":1700000030,"kind":"terminal_batch_review",)"
                                R"("plan_digest":")"))
      << bytes.substr(0, 100);
  EXPECT_EQ(canonical_digest_frozen_record(record), crypto::sha256_hex(bytes));
  FrozenRecord unsafe = record;
  unsafe.created_at = 9'007'199'254'740'992ULL;
  EXPECT_FALSE(canonical_bytes_frozen_record(unsafe));
  // Starting again from the good record leaves the nested issue time as the only value out of
  // range. The failure then shows that the limit of 2^53 - 1 reaches into the request and is not
  // checked on the record's own fields alone.
  unsafe = record;
  unsafe.request.issued_at = 9'007'199'254'740'992ULL;
  EXPECT_FALSE(canonical_digest_frozen_record(unsafe));
}

TEST(BatchResponse, ReadsTheEntryInEitherForm) {
  const auto object = read_batch_response(Json{{"entry", entry_value()}});
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->entry, *read_frozen_entry_value(entry_value()));
  // Both levels are arrays here: an outer one with a single element, and inside it the entry's
  // five values.
  EXPECT_EQ(*read_batch_response(Json::array({positional(entry_value())})), *object);

  // The rows hold finished values instead of changes, as the reply has just one member. That is
  // also why the unknown field message says "expected `entry`" and not "expected one of". In the
  // last row the value is the bare JSON string "entry", not an object with that member.
  struct Case {
    Json value;
    const char* expected;
  };
  const Case cases[] = {
      {Json::array(), "invalid length 0, expected struct Response with 1 element"},
      {Json::array({entry_value(), 1}), "invalid length 2, expected fewer elements in array"},
      {Json::object(), "missing field `entry`"},
      {Json{{"entry", entry_value()}, {"batch", 1}}, "unknown field `batch`, expected `entry`"},
      {Json{{"entry", nullptr}}, "invalid type: null, expected struct FrozenEntry"},
      {"entry", "invalid type: string \"entry\", expected struct Response"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_batch_response(c.value)), c.expected);
}

}  // namespace frozen_records_test
}  // namespace
}  // namespace tessaline::terminal_batch
