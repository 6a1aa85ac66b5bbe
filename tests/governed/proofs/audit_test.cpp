// The runbook audit on the record of a real run through the dispatch
// worker: accepted with its original device-signed request, the signature
// checked by the openssl program as well, and each refusal caused by one
// change of the record, the original proof or the grant.
#include "src/governed/proofs/audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/governed/proofs/report.h"
#include "src/records/canonical_bytes.h"
#include "src/records/canonical_json.h"
#include "tests/support/process.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_audit {
namespace {
namespace audit_test {

using terminal_runbook_process_history::RetainedProcessRecord;
using test_support::message;

constexpr const char* kRefusal =
    "Refresh this exact saved runbook authorization and its original source/device/independent "
    "authority.";

// Binary mode keeps newlines as they are, which matters because a signature covers exact bytes.
// The length comes from the view, so zero bytes in a key or signature are written too. The stream
// closes on return, before openssl opens the file.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Members are built in the order they are declared, and run needs both fixture and temp, so it
// must stay last. GoogleTest makes a new object for each test, so each has its own run and
// directory.
struct AuditedRun : ::testing::Test {
  test_support::RunbookGrantFixture fixture;
  test_support::TempDir temp;
  test_support::RunbookRun run =
      test_support::run_runbook_test_dispatch(fixture, temp.path() / "grant");

  // Gives "ok" or the sentence of the refusal. The grant view is always the fixture's own, so a
  // test varies the record and the original proof.
  std::string audit(const RetainedProcessRecord& record, const Json& proof) const {
    return message(audit_runbook_journal(record, proof, fixture.grant_view()));
  }
  std::string audit(const RetainedProcessRecord& record) const {
    return audit(record, fixture.original_proof);
  }
  // The device's signature over `value` under `tag`, as the device signs.
  std::string signed_by(const test_support::RunbookGrantFixture& by, std::string_view tag,
                        const Json& value) const {
    // The signed text is the tag, a newline and the canonical bytes, so the tag is part of what is
    // signed. A value that cannot be encoded leaves just the tag and the newline, and a failed
    // signing gives an empty string instead of an exception.
    const std::string text =
        std::string(tag) + "\n" + records::canonical_bytes_value(value).value_or("");
    return by.key.sign_text(text).value_or("");
  }
};

using RunbookAuditFlow = AuditedRun;

TEST_F(RunbookAuditFlow, ReturnsTheRetainedProofByteForByte) {
  const RetainedProcessRecord record = run.record();
  // Stops here if the run did not record its whole life, since the comparison below would then say
  // little about the audit.
  ASSERT_EQ(record.journal.size(), 6u);
  auto proof = audit_runbook_journal(record, fixture.original_proof, fixture.grant_view());
  ASSERT_TRUE(proof) << message(proof);
  // Compares the dumped text, so the audit must hand back the retained proof itself and not merely
  // an equivalent verdict.
  EXPECT_EQ(proof->dump(), run.outcome.process_proof.dump());
}

// Checks the signature with a program outside this code base, so a mistake shared by the signing
// and verifying code here would still show. The openssl program must be available to the test.
TEST_F(RunbookAuditFlow, OpensslVerifiesTheProcessOutcomeSignature) {
  const Json& proof = run.outcome.process_proof;
  const auto outcome = terminal_identity::canonical_json_bounded(proof["outcome"], 32'768);
  ASSERT_TRUE(outcome) << message(outcome);
  // The signature is stored as base64url text, while openssl reads raw bytes from the file. An
  // Ed25519 signature has 64 of them.
  const auto signature = base64url_decode(proof["signature"].get<std::string>());
  ASSERT_TRUE(signature && signature->size() == 64);
  // SubjectPublicKeyInfo of an Ed25519 key: the fixed prefix, then the key.
  const std::array<std::uint8_t, 12> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The prefix of 12 bytes and the key of 32 make a file of 44 bytes.
  std::string der(prefix.begin(), prefix.end());
  der.append(fixture.key.public_key().begin(), fixture.key.public_key().end());
  const auto dir = temp.path();
  write_file(dir / "device.der", der);
  write_file(dir / "outcome.txt",
             std::string(terminal_runbook_outcome::kProcessOutcomeTag) + "\n" + *outcome);
  write_file(dir / "outcome.sig", std::string(signature->begin(), signature->end()));
  // Key and signature files stay the same and the message file varies, so the two calls below
  // differ in the message alone.
  const auto verify = [&](const std::string& message_file) {
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The key
    // file holds a public key in DER form, which -pubin and -keyform announce.
    return test_support::run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                      (dir / "device.der").string(), "-keyform", "DER", "-rawin",
                                      "-in", (dir / message_file).string(), "-sigfile",
                                      (dir / "outcome.sig").string()});
  };
  const test_support::ProcessOutput verified = verify("outcome.txt");
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Signature Verified Successfully"), std::string::npos)
      << verified.out;

  // One byte more of the outcome and openssl refuses it too.
  write_file(dir / "changed.txt",
             std::string(terminal_runbook_outcome::kProcessOutcomeTag) + "\n" + *outcome + " ");
  // Shows that the success above depends on the message: a single trailing space is enough to
  // fail.
  EXPECT_NE(verify("changed.txt").exit_code, 0);
}

TEST_F(RunbookAuditFlow, RefusesTheFirstFiveEventsAndAChangedHash) {
  RetainedProcessRecord five = run.record();
  // Drops the finish. The five events left still form an unbroken chain, so the refusal is the
  // audit's own sentence and not one from the journal check.
  five.journal.erase(five.journal.end() - 1);
  EXPECT_EQ(audit(five), kRefusal);
  RetainedProcessRecord changed = run.record();
  // The new hash has the right length and letters but does not fit the event, so the journal's
  // continuity sentence comes through the audit unchanged.
  changed.journal[4]["hash"] = std::string(64, 'a');
  EXPECT_EQ(audit(changed), "Command journal continuity invalid.");
}

TEST_F(RunbookAuditFlow, RefusesOneChangeOfTheRecordOrTheOriginalProof) {
  // The change gets a copy of the record and one of the original proof and may edit either.
  struct Case {
    const char* name;
    std::function<void(RetainedProcessRecord&, Json& original)> change;
    std::string expected;
  };
  // The lambdas below capture these pointers to reach the key and signed_by. Both outlive the
  // cases, which end with the test body.
  const test_support::RunbookGrantFixture* f = &fixture;
  const AuditedRun* self = this;
  // An added member beside request and signature is refused. A changed issue time inside the
  // request gives the general refusal and not the signature sentence, so the request is compared
  // with what is expected before its signature is verified.
  const std::vector<Case> cases = {
      {"grant digest in upper case",
       [](auto& r, auto&) {
         // The digest keeps its value and changes its spelling, and that is enough for a refusal.
         std::transform(r.grant_digest.begin(), r.grant_digest.end(), r.grant_digest.begin(),
                        [](char c) { return static_cast<char>(std::toupper(c)); });
       },
       kRefusal},
      {"original proof with a third member",
       [](auto&, auto& original) { original["issued_at"] = test_support::kRunbookAt; }, kRefusal},
      {"original request issued at another time",
       [](auto&, auto& original) { original["request"]["issued_at"] = test_support::kRunbookAt; },
       kRefusal},
      {"original request members in another order",
       [](auto&, auto& original) {
         // Rebuilds the request from its last member to its first. The old signature still holds
         // because it covers the canonical bytes, in which the order of members makes no
         // difference.
         Json reordered = Json::object();
         const Json& request = original["request"];
         for (auto it = request.rbegin(); it != request.rend(); ++it) reordered[it.key()] = *it;
         original["request"] = reordered;
       },
       "ok"},
      {"original signature with padding",
       [](auto&, Json& original) {
         // 64 bytes take 86 base64url characters, and "==" would fill them up to 88. The padded
         // form stands for the same bytes but is refused.
         original["signature"] = original["signature"].get<std::string>() + "==";
       },
       kRefusal},
      {"original signature in the standard alphabet",
       [](auto&, Json& original) {
         // Base64url writes '-' where the standard alphabet has '+'. The general refusal answers,
         // so the text is turned down as an encoding before it is tried as a signature.
         std::string s = original["signature"];
         s[0] = '+';
         original["signature"] = s;
       },
       kRefusal},
      {"original signature of 63 bytes",
       [](auto&, auto& original) {
         // The encoding is sound here and the length is not: one byte less than a signature has.
         const std::vector<std::uint8_t> bytes(63, 7);
         original["signature"] = base64url_encode(bytes);
       },
       kRefusal},
      {"original request signed over another tag",
       [self, f](auto&, auto& original) {
         // Right key and right request, but the tag is part of the signed text, so a signature
         // made for one purpose does not verify for another.
         original["signature"] =
             self->signed_by(*f, "varex-runbook-command-request-v1", original["request"]);
       },
       std::string(kRunbookDeviceSignatureUnavailable)},
      {"process proof signed over another tag",
       [self, f](auto& r, auto&) {
         // The same for the process proof, which has its own sentence, so a reader can tell which
         // of the two signatures failed.
         r.process_proof["signature"] =
             self->signed_by(*f, "varex-native-runbook-request-v1", r.process_proof["outcome"]);
       },
       std::string(kProcessSignatureUnavailable)},
  };
  for (const Case& c : cases) {
    // Both copies are taken again for each case, so the changes do not add up.
    RetainedProcessRecord record = run.record();
    Json original = fixture.original_proof;
    c.change(record, original);
    EXPECT_EQ(audit(record, original), c.expected) << c.name;
  }
}

TEST_F(RunbookAuditFlow, TheKeyIsAlwaysTheJournalsOwn) {
  // The device key in the journal's runbook context in upper case: never a
  // key (the journal check refuses the context first).
  RetainedProcessRecord upper = run.record();
  // The context is repeated in each journal entry, so all of them are changed alike and still
  // agree with one another.
  for (Json& entry : upper.journal) {
    std::string hex = entry["runbook"]["device_public_hex"];
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    entry["runbook"]["device_public_hex"] = hex;
  }
  // Asserts that the record is refused and leaves open which sentence says so.
  EXPECT_NE(audit(upper), "ok");

  // The decoder is called directly here: upper case is refused at the right length, and lower case
  // at 63 characters.
  EXPECT_EQ(message(decode_device_public_hex(std::string(64, 'A'))), kRefusal);
  EXPECT_EQ(message(decode_device_public_hex(std::string(63, 'a'))), kRefusal);
  EXPECT_EQ(message(decode_device_public_hex(fixture.device_hex)), "ok");
}

TEST_F(RunbookAuditFlow, AProofSignedByAnotherKeyFailsEvenWhenTheRequestVerified) {
  // Another device signs the same outcome: the request still verifies with
  // the journal's key, the process proof does not.
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same second key in each run.
  seed.fill(9);
  auto other = terminal_identity::DeviceKey::from_seed(seed);
  ASSERT_TRUE(other);
  RetainedProcessRecord record = run.record();
  // Built the way the device builds it, with the right tag and the canonical outcome, so the key
  // is the one thing that differs.
  const std::string text =
      std::string(terminal_runbook_outcome::kProcessOutcomeTag) + "\n" +
      terminal_identity::canonical_json_bounded(record.process_proof["outcome"], 32'768).value();
  record.process_proof["signature"] = other->sign_text(text).value();
  EXPECT_EQ(audit(record), kProcessSignatureUnavailable);

  // And a request signed by the other key fails as the request.
  auto request =
      terminal_runbook_authorization::sign_native_runbook_request(fixture.grant_request, *other);
  ASSERT_TRUE(request);
  // The record is untouched here and its process proof sound, so the refusal names the request's
  // signature.
  EXPECT_EQ(audit(run.record(), *request), kRunbookDeviceSignatureUnavailable);
}

TEST(RunbookAuditSentence, DeviceSignature) {
  // Wrapped in a Result so that message can read the error as it does for the audit.
  EXPECT_EQ(message(Result<void>(runbook_device_signature_error())),
            "Original runbook device signature unavailable.");
}

}  // namespace audit_test
}  // namespace
}  // namespace tessaline::terminal_runbook_audit
