// The policy distribution records: packet and receipt readers, the state's
// text round trip and its fresh form, the writers whose values are digested.
#include "src/terminal_distribution/records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "src/records/canonical_bytes.h"
#include "tests/support/process.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_distribution {
namespace {
namespace records_test {

// Builds an envelope in object form. Only the key id varies; the payload and signature are fixed
// filler, since the packet tests look at how an envelope is read and do not verify its signature.
Json envelope_value(std::string_view key) {
  return Json{{"key_id", key}, {"payload", "{}"}, {"signature", "00"}};
}

// A packet in object form that the reader accepts. Tests copy it and break one member at a time,
// so that the error they get can only come from that member.
Json packet_value() {
  return Json{{"trust", envelope_value("root")},
              {"bundle", envelope_value("k1")},
              {"sync", envelope_value("k1")},
              {"server", {{"code", "policy_current"}, {"usable_policy", true}, {"expires_at", 9}}}};
}

using test_support::error_of;

// Hashes the text with the external `sha256sum` program, so that the digest code is compared with
// an independent answer. The program prints the digest first, and the first 64 characters are its
// hex form.
std::string sha256sum(const std::string& text) {
  const auto run = test_support::run_program({"sha256sum"}, text);
  EXPECT_EQ(run.exit_code, 0);
  return run.out.substr(0, 64);
}

TEST(PolicyDistributionRecords, PacketForms) {
  auto packet = read_policy_packet(packet_value());
  ASSERT_TRUE(packet) << packet.error().message;
  ASSERT_TRUE(packet->bundle);
  EXPECT_EQ(packet->bundle->key_id, "k1");
  EXPECT_TRUE(packet->server.usable_policy);

  // A null bundle and an absent one must read to equal packets, so a caller only has to test
  // whether the optional is set. The other three members have no such leeway.
  Json no_bundle = packet_value();
  no_bundle["bundle"] = nullptr;
  Json left_out = packet_value();
  left_out.erase("bundle");
  auto a = read_policy_packet(no_bundle);
  auto b = read_policy_packet(left_out);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->bundle);
  EXPECT_EQ(*a, *b);

  // The message lists the accepted names in the packet's field order, which is also the order of
  // the elements in the array form below.
  Json extra = packet_value();
  extra["receipt"] = 1;
  EXPECT_EQ(error_of(read_policy_packet(extra)),
            "unknown field `receipt`, expected one of `trust`, `bundle`, `sync`, `server`");
  Json no_server = packet_value();
  no_server.erase("server");
  EXPECT_EQ(error_of(read_policy_packet(no_server)), "missing field `server`");

  // Array form, envelopes and receipt in either form.
  Json array = Json::array({Json::array({"root", "{}", "00"}), nullptr, envelope_value("k1"),
                            Json::array({"policy_missing", false, 3})});
  auto positional = read_policy_packet(array);
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_FALSE(positional->bundle);
  EXPECT_EQ(positional->server.code, "policy_missing");
  // Null is accepted in the bundle's slot only. The same null in the trust slot is a type error
  // that names the envelope, not a missing field.
  array[0] = nullptr;
  EXPECT_EQ(error_of(read_policy_packet(array)), "invalid type: null, expected struct Envelope");
  // The one element is itself a good envelope, so the refusal is about the count: 1 found where 4
  // are needed.
  EXPECT_EQ(error_of(read_policy_packet(Json::array({envelope_value("r")}))),
            "invalid length 1, expected struct Packet with 4 elements");
  EXPECT_EQ(error_of(read_policy_packet(Json(5))),
            "invalid type: integer `5`, expected struct Packet");
}

TEST(PolicyDistributionRecords, ServerReceiptTypes) {
  const Json good = packet_value()["server"];
  struct Case {
    const char* member;
    Json value;
    const char* expected;
  };
  // The number cases separate two kinds of error: -1 is an integer outside the range of u64, hence
  // `invalid value`, while 1.5 is not an integer at all, hence `invalid type`. The string "true"
  // is not converted to a boolean.
  const Case cases[] = {
      {"expires_at", -1, "invalid value: integer `-1`, expected u64"},
      {"expires_at", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"usable_policy", "true", "invalid type: string \"true\", expected a boolean"},
      {"server", 1,
       "unknown field `server`, expected one of `code`, `usable_policy`, `expires_at`"},
  };
  for (const auto& c : cases) {
    Json receipt = good;
    // Assignment replaces a member that exists and adds one that does not. `server` is not a
    // receipt member, so that case yields a receipt with four members and tests the unknown field
    // rule.
    receipt[c.member] = c.value;
    EXPECT_EQ(error_of(read_server_receipt(receipt)), c.expected) << c.member;
  }
  Json no_code = good;
  no_code.erase("code");
  EXPECT_EQ(error_of(read_server_receipt(no_code)), "missing field `code`");
  EXPECT_EQ(error_of(read_server_receipt(Json::array({"c", true}))),
            "invalid length 2, expected struct ServerReceipt with 3 elements");
}

// A state that has seen nothing has zero counters and null digests. The digests are written as
// explicit nulls, so the text has all seven fields.
TEST(PolicyDistributionRecords, FreshStateText) {
  EXPECT_EQ(
      distribution_state_text(fresh_state({"t", "w"})),
      R"({"scope":{"tenant_id":"t","workspace_id":"w"},"trust_version":0,"trust_digest":null,)"
      R"("revision":0,"bundle_digest":null,"revoked_through":0,"last_server_time":0})");
}

TEST(PolicyDistributionRecords, StateTextRules) {
  // Both digests are left out of this text. They read as unset and come back as explicit nulls, so
  // reading and rewriting a state can change its text without changing its value.
  auto state = read_distribution_state(
      R"({"scope":{"tenant_id":"t","workspace_id":"w"},"trust_version":3,"revision":7,)"
      R"("revoked_through":2,"last_server_time":100})");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_FALSE(state->trust_digest);
  EXPECT_FALSE(state->bundle_digest);
  EXPECT_EQ(
      distribution_state_text(*state),
      R"({"scope":{"tenant_id":"t","workspace_id":"w"},"trust_version":3,"trust_digest":null,)"
      R"("revision":7,"bundle_digest":null,"revoked_through":2,"last_server_time":100})");

  // Sets both optional digests, so the round trip is also covered for a state in which no field is
  // null.
  State full = *state;
  full.trust_digest = std::string(64, 'a');
  full.bundle_digest = std::string(64, 'b');
  auto again = read_distribution_state(distribution_state_text(full));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, full);

  // The array form takes its values by position, in the order the writer uses. Slot 3 is the null
  // trust digest and slot 5 the bundle digest; the one-letter "d" shows that this reader does not
  // check a digest's length.
  auto seven = read_distribution_state(R"([["t","w"],1,null,2,"d",0,5])");
  ASSERT_TRUE(seven) << seven.error().message;
  EXPECT_EQ(seven->bundle_digest, "d");

  struct Case {
    const char* text;
    const char* starts;
  };
  // Too few and too many elements fail differently: six elements give a length error, while an
  // eighth is reported as trailing characters, like the stray `x` after a complete array. A
  // repeated key inside the nested scope is refused as well, and does not silently replace the
  // first one.
  const Case cases[] = {
      {R"({"scope":["t","w"],"trust_version":3,"revision":7,"last_server_time":1})",
       "missing field `revoked_through`"},
      {R"({"scope":["t","w"],"extra":1})",
       "unknown field `extra`, expected one of `scope`, `trust_version`, `trust_digest`, "
       "`revision`, `bundle_digest`, `revoked_through`, `last_server_time`"},
      {R"([["t","w"],1,null,2,"d",0])", "invalid length 6, expected struct State with 7 elements"},
      {R"([["t","w"],1,null,2,"d",0,5,6])", "trailing characters"},
      {R"({"scope":{"tenant_id":"t","tenant_id":"t","workspace_id":"w"}})",
       "duplicate field `tenant_id`"},
      {R"("state")", "invalid type: string \"state\", expected struct State"},
      {R"([["t","w"],1,null,2,"d",0,5] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(read_distribution_state(c.text));
    // Only the start is compared, because the message ends with the position in the text. The next
    // check asks for that position without fixing the column.
    EXPECT_TRUE(error.starts_with(c.starts)) << c.text << "\n" << error;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

TEST(PolicyDistributionRecords, DigestedWriters) {
  // The keys are given as b, then A, and must be written as A, then b. That is byte order, 0x41
  // before 0x62, and not the order in which they were supplied.
  policy::TrustManifest manifest{
      "policy_trust", {"t", "w"}, 1, 2, 3, 4, {{"b", "11"}, {"A", "22"}}};
  const Json value = serialize_trust_manifest(manifest);
  EXPECT_EQ(value.dump(),
            R"({"kind":"policy_trust","scope":{"tenant_id":"t","workspace_id":"w"},"version":1,)"
            R"("issued_at":2,"activates_at":3,"expires_at":4,"keys":{"A":"22","b":"11"}})");
  // The generic writer must give the same value as the named function, or a digest would depend on
  // which of the two a caller used.
  EXPECT_EQ(records::write_json(manifest), value);
  const std::string canonical = records::canonical_bytes_value(value).value();
  EXPECT_EQ(records::canonical_digest_value(value).value(), sha256sum(canonical));

  policy::Bundle bundle{"policy_bundle",
                        {"t", "w"},
                        4,
                        "pub",
                        std::string(64, 'c'),
                        "cedar-4.12.0",
                        "varex-boundary-1",
                        1,
                        "permit(principal, action, resource);",
                        10,
                        20,
                        30};
  const Json bundle_value = serialize_policy_bundle(bundle);
  // The count is asserted so that a bundle field added or dropped in the writer is noticed here,
  // since it would change the digest.
  ASSERT_EQ(bundle_value.size(), 12u);
  EXPECT_EQ(records::write_json(bundle), bundle_value);
  EXPECT_EQ(records::canonical_digest_value(bundle_value).value(),
            sha256sum(records::canonical_bytes_value(bundle_value).value()));

  const GrantTrustState grant{{"t", "w"}, 5, std::nullopt, 6};
  EXPECT_EQ(serialize_trust_state(grant).dump(),
            R"({"scope":{"tenant_id":"t","workspace_id":"w"},"trust_version":5,)"
            R"("trust_digest":null,"last_server_time":6})");
  const State state = fresh_state({"t", "w"});
  const Json state_value = serialize_distribution_state(state);
  // The value that is digested and the text that is stored must agree member for member, order
  // included.
  EXPECT_EQ(state_value.dump(), distribution_state_text(state));
  EXPECT_EQ(records::canonical_digest_value(state_value).value(),
            sha256sum(records::canonical_bytes_value(state_value).value()));
}

TEST(PolicyDistributionRecords, UsablePolicyReceiptText) {
  UsablePolicyReceipt receipt{"policy_not_active", 7, 3, std::nullopt, 99, false, false};
  EXPECT_EQ(serialize_policy_receipt(receipt),
            R"({"code":"policy_not_active","revision":7,"trust_version":3,"bundle_digest":null,)"
            R"("expires_at":99,"usable_policy":false,"dispatch_authorized":false})");
  // All three changes are made on the struct, but only two show in the text: `dispatch_authorized`
  // is written as false even when the member is true. The code stays `policy_not_active` beside a
  // usable policy, so the writer does not derive one from the other.
  receipt.bundle_digest = "ab";
  receipt.usable_policy = true;
  receipt.dispatch_authorized = true;
  EXPECT_EQ(serialize_policy_receipt(receipt),
            R"({"code":"policy_not_active","revision":7,"trust_version":3,"bundle_digest":"ab",)"
            R"("expires_at":99,"usable_policy":true,"dispatch_authorized":false})");
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::terminal_distribution
