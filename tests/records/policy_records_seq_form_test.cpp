// Sequence forms of the identity, distribution, provider, policy and
// context provider policy records: element counts, their expecting texts,
// optional elements that must still stand there, and nested forms mixed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/records/policy_records.h"
#include "src/terminal/diagnosis/provider_policy_records.h"
#include "src/terminal_distribution/records.h"
#include "src/terminal_identity/identity_records.h"
#include "src/terminal_provider/records/records.h"

namespace tessaline::records {
namespace {
namespace policy_records_seq_form_test {

// Checks that records can be read from JSON arrays, whose elements fill the fields by position,
// and pins the error text when an array is too short, too long or holds a wrong element. This
// helper hides the record type behind one function signature, so a single table can mix records
// from several modules. A second test reads the same data as objects and as arrays and requires
// equal records.
template <class T>
std::function<std::string(const Json&)> reader() {
  return [](const Json& value) {
    auto read = read_json_value<T>(value);
    // Success is reduced to a fixed marker, so a "<read>" row proves acceptance only, not which
    // values were stored.
    return read ? std::string("<read>") : read.error().message;
  };
}

struct Case {
  // Used only to label a failing row; the type actually read is fixed by the function in `read`.
  const char* record;
  std::function<std::string(const Json&)> read;
  const char* input;
  const char* expected;
};

// Elements are read from the left, and a bad element is reported before a missing one. [-1] for
// LocalTarget therefore gives the u32 error although the array is also far too short. Likewise
// 4294967296, one past the largest u32, fails before the length of Challenge is considered.
TEST(SeqForm, ElementCountsAndTexts) {
  const std::string short_text = "invalid length 0, expected struct ";
  // Null may stand for an optional element but must keep its place. Packet accepts null second,
  // yet rejects it first, where an Envelope is required. In the failing Receipt row the nulls at
  // positions 4 and 6, counted from zero, pass; the one at 7 fails because a list is due there.
  // Strings are not judged by content: Envelope reads "not hex".
  const Case cases[] = {
      {"Scope", reader<policy::Scope>(), R"(["t"])",
       "invalid length 1, expected struct Scope with 2 elements"},
      {"Envelope", reader<policy::Envelope>(), R"(["k","","not hex"])", "<read>"},
      {"Envelope", reader<policy::Envelope>(), R"(["k",""])",
       "invalid length 2, expected struct Envelope with 3 elements"},
      {"Target", reader<policy::boundary::Target>(), R"([])",
       "invalid length 0, expected struct Target with 6 elements"},
      {"LocalTarget", reader<policy::LocalTarget>(), R"([-1])",
       "invalid value: integer `-1`, expected u32"},
      {"LocalTarget", reader<policy::LocalTarget>(), R"([1,"k",["t","w"],"b",1,"a","d","s","c"])",
       "<read>"},
      {"Request", reader<policy::boundary::Request>(), R"([1])",
       "invalid length 1, expected struct Request with 3 elements"},
      {"Challenge", reader<terminal_identity::Challenge>(), R"([4294967296])",
       "invalid value: integer `4294967296`, expected u32"},
      {"Device", reader<terminal_identity::Device>(),
       R"([1,"t","w","d","u","k","Ed25519","active"])",
       "invalid length 8, expected struct Device with 9 elements"},
      {"Session", reader<terminal_identity::Session>(),
       R"([1,"t","w","s","d","u","l","registered",1,2])",
       "invalid length 10, expected fewer elements in array"},
      {"Packet", reader<terminal_distribution::Packet>(),
       R"([null,null,["k","p","s"],["c",true,1]])", "invalid type: null, expected struct Envelope"},
      {"Packet", reader<terminal_distribution::Packet>(),
       R"([["k","p","s"],null,["k","p","s"],["c",true,1]])", "<read>"},
      {"ServerReceipt", reader<terminal_distribution::ServerReceipt>(),
       R"({"code":"c","usable_policy":true,"expires_at":1,"server":1})",
       "unknown field `server`, expected one of `code`, `usable_policy`, `expires_at`"},
      {"Registry", reader<terminal_provider::Registry>(), R"([[],7])", "<read>"},
      {"Model", reader<terminal_provider::Model>(), R"(["m","u",[true,true,true],null])",
       "invalid type: null, expected a string"},
      {"Capabilities", reader<terminal_provider::Capabilities>(), R"([1,true,true])",
       "invalid type: integer `1`, expected a boolean"},
      {"TargetBinding", reader<context_provider_policy::TargetBinding>(),
       R"([1,"t","w","b","s","d","u",1,"r","a","e"])",
       "invalid length 11, expected struct TargetBinding with 12 elements"},
      {"LocalBinding", reader<context_provider_policy::LocalBinding>(),
       R"([2,"local_shell","t","w","b","s","d","u",1,2])", "<read>"},
      {"RemoteTargetSnapshot", reader<context_provider_policy::RemoteTargetSnapshot>(),
       R"([[1,"t","w","b","s","d","u",1,"r","a","e",0],[["t","w"],"r","a","e",true,"c"]])",
       "invalid length 2, expected struct RemoteTargetSnapshot with 3 elements"},
      {"LocalTargetSnapshot", reader<context_provider_policy::LocalTargetSnapshot>(), R"("x")",
       "invalid type: string \"x\", expected struct LocalTargetSnapshot"},
      {"Configuration", reader<context_provider_policy::Configuration>(), R"([1,"d",2])",
       "invalid length 3, expected fewer elements in array"},
      {"Preflight", reader<context_provider_policy::Preflight>(), R"([null,null,null,null,null])",
       "invalid type: null, expected struct Receipt"},
      {"Receipt", reader<policy::Receipt>(), R"(["e","s","a","c",null,"r",null,null,false])",
       "invalid type: null, expected a sequence"},
      {"Receipt", reader<policy::Receipt>(),
       R"(["e","s","a","c",null,"r",["allow",[],[]],[],false])", "<read>"},
      {"CedarResult", reader<policy::CedarResult>(), R"(["allow",[]])",
       "invalid length 2, expected struct CedarResult with 3 elements"},
  };
  // All rows share this one check, so the record name and input are printed to show which row
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(c.read(Json::parse(c.input)), c.expected) << c.record << " " << c.input;
}

// Compares whole records, which catches an element stored in the wrong field, something the table
// above cannot see.
TEST(SeqForm, MixedNestingReadsTheSameRecord) {
  // The twelve binding keys stand in the same order as the twelve elements of the first inner
  // array below, from schema_version 1 to created_at 0. A change to one input must be made in the
  // other.
  const Json object = Json::parse(
      R"({"binding":{"schema_version":1,"tenant_id":"t","workspace_id":"w","binding_id":"b","session_id":"s","device_id":"d","owner_id":"u","generation":1,"accepted_revision_id":"r","asset_id":"a","endpoint":"e","created_at":0},"target":{"scope":{"tenant_id":"t","workspace_id":"w"},"revision_id":"r","asset_id":"a","endpoint":"e","accepted":true,"classification":"c"},"status":"current"})");
  // Arrays are nested two levels deep here: ["t","w"] is the scope inside the target, which is
  // itself the second element.
  const Json arrays = Json::parse(
      R"([[1,"t","w","b","s","d","u",1,"r","a","e",0],[["t","w"],"r","a","e",true,"c"],"current"])");
  auto a = read_json_value<context_provider_policy::RemoteTargetSnapshot>(object);
  auto b = read_json_value<context_provider_policy::RemoteTargetSnapshot>(arrays);
  // Stops the test before either result is dereferenced when a read has failed.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace policy_records_seq_form_test
}  // namespace
}  // namespace tessaline::records
