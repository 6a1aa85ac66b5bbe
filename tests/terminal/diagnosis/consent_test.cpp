// The consent proof and the check of the hosted API's consent reply: the
// device signature as openssl verifies it over the tagged canonical intent,
// and the reply rules, one mutation of a valid reply per row.
#include "src/terminal/diagnosis/consent.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "src/records/canonical_json.h"
#include "src/terminal/diagnosis/outcome.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_provider {
namespace {
namespace consent_test {

using context_consent::ConsentProof;
using terminal::context_request_ownership::ReviewTicket;
using test_support::message;

// Tests both ends of a consent: signing the intent, and checking the reply that comes back for it.
// The signing tests use a fixed key, let openssl judge the signature, and show that member order
// does not matter. The reply tests start from valid_reply(), which derives its digests from the
// intent it is given, change one thing, and compare the message of verify_consent_outcome with the
// expected sentence, "ok" meaning success. The last test covers outcomes built locally, without a
// reply. sample_intent() supplies the review id, generation and times that the tickets and rows
// rely on.
const std::string kReviewId(64, 'a');

// The review id and generation 7 must match the tickets in the reply tests. The times 1000 and
// 1120 are the limits that the rows for recorded_at probe, so changing them means changing those
// rows.
Json sample_intent() {
  return Json{
      {"schema_version", 1},
      {"kind", "provider_consent"},
      {"tenant_id", "tenant-1"},
      {"workspace_id", "workspace-1"},
      {"consent_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"review_id", kReviewId},
      {"review_generation", 7},
      {"issued_at", 1000},
      {"expires_at", 1120},
      {"operation", {{"kind", "provider"}, {"redirects", Json::array()}, {"fallback", false}}}};
}

terminal_identity::DeviceKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  // Gives the bytes 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so each fits in a byte and no two
  // are equal. The key is the same on each run.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return *terminal_identity::DeviceKey::from_seed(seed);
}

// Binary mode and an explicit length keep the bytes exact: no newline is translated and a zero
// byte does not end the data. The stream is closed on return, before openssl opens the file.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ConsentIntent, OpensslVerifiesTheSignatureOverTheTaggedCanonicalIntent) {
  const auto key = test_key();
  terminal::context_provider_consent::ProviderConsentReview review{
      SecretString("Acknowledge this exact request?"), sample_intent()};
  // The review is moved into the call, so later lines compare against a new sample_intent()
  // instead.
  auto proof = sign_consent_intent(std::move(review), key);
  ASSERT_TRUE(proof) << message(proof);
  // A 64-byte signature takes 86 characters without padding: 63 bytes make 21 groups of four, 84
  // characters, and the last byte takes two more.
  ASSERT_EQ(proof->signature.size(), kConsentSignatureChars);
  // This is the URL-safe alphabet, so '+', '/' and the padding character '=' are all refused.
  EXPECT_EQ(proof->signature.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const auto signature = base64url_decode(proof->signature);
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->size(), 64u);
  // The proof must carry the intent as it was given. Only the signed text uses the canonical form.
  EXPECT_EQ(proof->intent.dump(), sample_intent().dump());

  const auto canonical = terminal_identity::canonical_json_bounded(sample_intent(), 65'536);
  ASSERT_TRUE(canonical);
  const std::array<std::uint8_t, 12> spki_prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                    0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The raw public key goes straight after the prefix, which gives openssl the DER public key file
  // that -pubin and -keyform DER ask for.
  std::string der(spki_prefix.begin(), spki_prefix.end());
  der.append(key.public_key().begin(), key.public_key().end());
  test_support::TempDir temp;
  write_bytes(temp.path() / "device.der", der);
  write_bytes(temp.path() / "intent.sig", std::string(signature->begin(), signature->end()));
  // The signature covers the tag, its newline and then the canonical text. Changing any of these
  // bytes, the newline included, breaks verification.
  const std::string signed_text = "varex-provider-consent-intent-v1\n" + *canonical;
  // The last two rows show that the tag is part of what is signed and that a single extra byte at
  // the end is noticed.
  const struct {
    const char* name;
    std::string text;
    int exit_code;
  } cases[] = {
      {"the signed text", signed_text, 0},
      {"without the tag", *canonical, 1},
      {"one byte more", signed_text + " ", 1},
  };
  for (const auto& c : cases) {
    // Opening the file for writing empties it first, so the shorter untagged text leaves no tail
    // of the row before it.
    write_bytes(temp.path() / "message", c.text);
    // With -rawin openssl takes the file as the message itself and not as a digest made
    // beforehand.
    const auto verified = test_support::run_program(
        {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (temp.path() / "device.der").string(),
         "-keyform", "DER", "-rawin", "-in", (temp.path() / "message").string(), "-sigfile",
         (temp.path() / "intent.sig").string()});
    // Any nonzero exit counts as 1, whichever number openssl returns. The first row needs 0, so an
    // openssl that cannot run at all makes the test fail there.
    EXPECT_EQ(verified.exit_code == 0 ? 0 : 1, c.exit_code)
        << c.name << verified.out << verified.err;
  }
}

TEST(ConsentIntent, MemberOrderDoesNotChangeTheSignatureAndAWriterFailureIsReturned) {
  const auto key = test_key();
  Json reordered = Json::object();
  const Json intent = sample_intent();
  // Walks the members backwards, so the copy holds the same values in the opposite order.
  for (auto it = intent.rbegin(); it != intent.rend(); ++it) reordered[it.key()] = it.value();
  auto first = sign_consent_intent({SecretString("text"), intent}, key);
  auto second = sign_consent_intent({SecretString("text"), reordered}, key);
  ASSERT_TRUE(first && second);
  // Ed25519 signatures are deterministic, so equal signatures under one key are what equal
  // canonical texts give.
  EXPECT_EQ(first->signature, second->signature);

  Json unsafe = intent;
  // This is 2^53, one above the largest integer that a double holds without ambiguity. The
  // canonical writer refuses it, and signing must return that error rather than a proof.
  unsafe["issued_at"] = 9'007'199'254'740'992ULL;
  EXPECT_EQ(message(sign_consent_intent({SecretString("text"), unsafe}, key)),
            "Canonical numbers must be safe integers.");
}

// Hashes the canonical form, so member order does not affect the digest. The value must have a
// canonical form, since the result is dereferenced unchecked.
std::string canonical_digest(const Json& value) {
  return crypto::sha256_hex(*terminal_identity::canonical_json_bounded(value, 65'536));
}

// Both digests are computed from the intent passed in, so a reply made from an altered intent is
// still consistent with itself. TheProofAndTicketBindTheReply depends on this.
Json valid_reply(const Json& intent) {
  // "consent" is the only top-level member and holds exactly eight members, which the rows for a
  // ninth and a seventh rely on. A missing operation is digested as null. The state is recorded,
  // so closed_at is null, and recorded_at equals the sample's issued_at.
  return Json{{"consent",
               {{"intent", intent},
                {"intent_digest", canonical_digest(intent)},
                {"operation_digest", canonical_digest(intent.value("operation", Json()))},
                {"state", "recorded"},
                {"recorded_at", 1000},
                {"closed_at", nullptr},
                {"egress_authorized", false},
                {"upstream_verified", false}}}};
}

TEST(ConsentOutcome, AValidReplyGivesTheOutcomeOfItsState) {
  // No key is used here: the outcome is worked out from the ticket, the proof's intent and the
  // reply.
  const ConsentProof proof{sample_intent(), std::string(86, 'A')};
  const ReviewTicket ticket{kReviewId, 7};
  auto outcome = verify_consent_outcome(ticket, proof, valid_reply(proof.intent));
  ASSERT_TRUE(outcome) << message(outcome);
  // Comparing the dumped text also fixes the order of the members. Generation 7 and expires_at
  // 1120 are the values in the ticket and the intent.
  EXPECT_EQ(
      context_consent::serialize_consent_outcome(*outcome).dump(),
      R"({"review_id":")" + kReviewId +
          R"(","generation":7,"state":"recorded","consent_id":"0f8fad5b-d9cb-469f-a165-70867728950e","expires_at":1120,"egress_authorized":false,"upstream_verified":false})");
}

// The sentence tells which kind of rule was broken: the outer shape, agreement with the request,
// the type of the state, the range of a time, or the order of times and state.
TEST(ConsentOutcome, EachBrokenRuleGivesItsSentence) {
  const ConsentProof proof{sample_intent(), std::string(86, 'A')};
  const ReviewTicket ticket{kReviewId, 7};
  using Mutation = std::function<void(Json & reply, Json & intent)>;
  // Recording must fall in the window from 1000 up to but not including 1120: 1000 and 1119 pass,
  // while 999 and 1120 break the lifecycle. A value outside 0 to 2^53-1 is refused earlier as no
  // timestamp at all, with a different sentence.
  const struct {
    const char* name;
    Mutation mutate;
    std::string expected;
  } cases[] = {
      {"consumed closed at recorded_at",
       [](Json& r, Json&) {
         // A consumed consent needs a closing time, and one equal to recorded_at is early enough.
         // The row that sets only the state shows the refusal without it.
         r["consent"]["state"] = "consumed";
         r["consent"]["closed_at"] = 1000;
       },
       "ok"},
      {"revoked closed at 2^53-1",
       [](Json& r, Json&) {
         // The closing time has no upper limit but the largest timestamp. It may lie well past the
         // intent's expiry at 1120.
         r["consent"]["state"] = "revoked";
         r["consent"]["closed_at"] = 9'007'199'254'740'991ULL;
       },
       "ok"},
      {"recorded at issued_at", [](Json&, Json&) {}, "ok"},
      {"recorded just before expiry", [](Json& r, Json&) { r["consent"]["recorded_at"] = 1119; },
       "ok"},
      {"intent members reordered",
       [](Json& r, Json& intent) {
         // The reply's intent is compared by content, so the same members in reverse order still
         // match, and the digest made from the first order stays valid.
         Json reordered = Json::object();
         for (auto it = intent.rbegin(); it != intent.rend(); ++it) reordered[it.key()] = *it;
         r["consent"]["intent"] = reordered;
       },
       "ok"},
      {"not an object", [](Json& r, Json&) { r = Json::array(); }, "Consent outcome invalid."},
      {"second top-level member", [](Json& r, Json&) { r["extra"] = 1; },
       "Consent outcome invalid."},
      {"no consent member",
       [](Json& r, Json&) {
         // The new object is built with a copy of the old consent before it replaces the reply.
         // There is still one top-level member, so only its name is wrong.
         r = Json{{"consents", r["consent"]}};
       },
       "Consent outcome invalid."},
      {"ninth member", [](Json& r, Json&) { r["consent"]["note"] = "x"; },
       "Consent outcome differs from the original request."},
      {"seven members", [](Json& r, Json&) { r["consent"].erase("closed_at"); },
       "Consent outcome differs from the original request."},
      {"other intent", [](Json& r, Json&) { r["consent"]["intent"]["context_id"] = "other"; },
       "Consent outcome differs from the original request."},
      {"egress authorized", [](Json& r, Json&) { r["consent"]["egress_authorized"] = true; },
       "Consent outcome differs from the original request."},
      {"upstream flag null", [](Json& r, Json&) { r["consent"]["upstream_verified"] = nullptr; },
       "Consent outcome differs from the original request."},
      {"intent digest upper case",
       [](Json& r, Json&) {
         // The digest keeps its value as a hex number, but it is compared as text, so upper-case
         // letters do not match.
         std::string digest = r["consent"]["intent_digest"];
         for (char& ch : digest) ch = static_cast<char>(std::toupper(ch));
         r["consent"]["intent_digest"] = digest;
       },
       "Consent outcome differs from the original request."},
      {"operation digest of another operation",
       [](Json& r, Json&) { r["consent"]["operation_digest"] = canonical_digest(Json()); },
       "Consent outcome differs from the original request."},
      {"state not a text", [](Json& r, Json&) { r["consent"]["state"] = 1; },
       "Consent state invalid."},
      {"recorded_at 2^53",
       [](Json& r, Json&) { r["consent"]["recorded_at"] = 9'007'199'254'740'992ULL; },
       "Consent timestamp invalid."},
      {"recorded_at negative", [](Json& r, Json&) { r["consent"]["recorded_at"] = -1; },
       "Consent timestamp invalid."},
      {"recorded at expiry", [](Json& r, Json&) { r["consent"]["recorded_at"] = 1120; },
       "Consent outcome lifecycle invalid."},
      {"recorded before issue", [](Json& r, Json&) { r["consent"]["recorded_at"] = 999; },
       "Consent outcome lifecycle invalid."},
      {"recorded with a closing time", [](Json& r, Json&) { r["consent"]["closed_at"] = 1000; },
       "Consent outcome lifecycle invalid."},
      {"consumed without a closing time",
       [](Json& r, Json&) { r["consent"]["state"] = "consumed"; },
       "Consent outcome lifecycle invalid."},
      {"revoked closed before recording",
       [](Json& r, Json&) {
         // Closing at 999 comes before the recording at 1000. The row above that closes at 1000
         // shows that equality is allowed.
         r["consent"]["state"] = "revoked";
         r["consent"]["closed_at"] = 999;
       },
       "Consent outcome lifecycle invalid."},
      {"unknown state word", [](Json& r, Json&) { r["consent"]["state"] = "Recorded"; },
       "Consent outcome lifecycle invalid."},
  };
  for (const auto& c : cases) {
    // Each row starts from a new intent and reply, so no mutation reaches the next one. The check
    // is given the untouched proof: altering this copy of the intent alone would change nothing.
    Json intent = proof.intent;
    Json reply = valid_reply(intent);
    c.mutate(reply, intent);
    EXPECT_EQ(message(verify_consent_outcome(ticket, proof, reply)), c.expected) << c.name;
  }
}

// Here the proof or the ticket changes and the reply follows the proof. A refusal therefore comes
// from a ticket that names another review or generation, or from a field of the intent itself.
TEST(ConsentOutcome, TheProofAndTicketBindTheReply) {
  const ReviewTicket ticket{kReviewId, 7};
  const struct {
    const char* name;
    std::function<void(Json& intent)> mutate;
    // Each row brings its own ticket, because the first two rows need one that differs from the
    // intent in a single part.
    ReviewTicket ticket;
    std::string expected;
  } cases[] = {
      {"other review",
       [](Json&) {},
       {std::string(64, 'b'), 7},
       "Consent outcome differs from the original request."},
      {"other generation",
       [](Json&) {},
       {kReviewId, 8},
       "Consent outcome differs from the original request."},
      {"generation as text", [](Json& i) { i["review_generation"] = "7"; }, ticket,
       "Consent outcome differs from the original request."},
      {"no operation: digested as null", [](Json& i) { i.erase("operation"); }, ticket, "ok"},
      {"issued_at a text", [](Json& i) { i["issued_at"] = "1000"; }, ticket,
       "Consent timestamp invalid."},
      {"expires_at missing", [](Json& i) { i.erase("expires_at"); }, ticket,
       "Consent expiry invalid."},
  };
  for (const auto& c : cases) {
    ConsentProof proof{sample_intent(), std::string(86, 'A')};
    // The mutation must come before the reply is built. Then the reply repeats the altered intent
    // with fitting digests, and the case without an operation passes because both sides digest
    // null.
    c.mutate(proof.intent);
    const Json reply = valid_reply(proof.intent);
    EXPECT_EQ(message(verify_consent_outcome(c.ticket, proof, reply)), c.expected) << c.name;
  }
}

// An outcome can also be built with no reply, from the ticket, a state word and an optional proof.
// A null proof leaves the consent id and expiry null in the JSON.
TEST(ConsentOutcome, TheLocalOutcomesTakeWhatTheProofHas) {
  const ReviewTicket ticket{kReviewId, 3};
  EXPECT_EQ(
      context_consent::serialize_consent_outcome(
          context_consent::build_consent_outcome(ticket, "cancelled", nullptr))
          .dump(),
      R"({"review_id":")" + kReviewId +
          R"(","generation":3,"state":"cancelled","consent_id":null,"expires_at":null,"egress_authorized":false,"upstream_verified":false})");
  // The proof is present, but its consent id is a number and its expiry is negative. Each unusable
  // value is left out of the outcome instead of making the build fail.
  ConsentProof proof{sample_intent(), ""};
  proof.intent["consent_id"] = 5;
  proof.intent["expires_at"] = -4;
  const auto outcome = context_consent::build_consent_outcome(ticket, "uncertain", &proof);
  EXPECT_FALSE(outcome.consent_id);
  EXPECT_FALSE(outcome.expires_at);
}

}  // namespace consent_test
}  // namespace
}  // namespace tessaline::terminal_provider
