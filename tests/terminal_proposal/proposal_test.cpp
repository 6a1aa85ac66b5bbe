// Command proposal preparation against the hosted API peer: the product
// path that ends at the printf inspection, the signed review request with a
// printf double, and the refusals of the documents it reads.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "src/records/canonical_json.h"
#include "src/terminal_proposal.h"
#include "tests/governed/command_broker/governed_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_proposal {
namespace {
namespace proposal_test {

using terminal_command_broker::kSessionId;
using test_support::message;

// Each helper builds on the one before: literal gives the selection, request wraps it with scope,
// device and session, and prepare sends it through with the inspection the test picks.
struct ProposalPrepare : terminal_command_broker::GovernedTest {
  // A first revision, so it carries no previous digest. The proposal id comes from the fixture's
  // entry, and the record checked later must repeat it.
  Selection literal() const {
    return {entry.record.proposal.proposal_id, 1, std::nullopt, "VAREX_REVIEW_OK", 30, 4096};
  }
  ProposalRequest request() const {
    return {desktop_api::kApiBase, terminal_identity::kScope, device_id, kSessionId, literal()};
  }
  // The inspection is a parameter so that the same request can run against the system adapter or
  // the fixture's printf double.
  Result<Json> prepare(const platform::PrintfDiagnostic& inspection) {
    return prepare_command_proposal(ProposalServices{services(), inspection}, request());
  }
  // Counts just the paths under the terminal API, so sign-in or other traffic in the log does not
  // change the number.
  std::size_t workspace_requests() const {
    std::size_t count = 0;
    for (const auto& seen : peer.requests())
      count += seen.path.starts_with("/api/terminal/") ? 1 : 0;
    return count;
  }
};

// The inspection comes last: the workspace documents have been fetched by the time the adapter
// refuses. An inspection moved ahead of them would give the same message but a count other than
// three.
TEST_F(ProposalPrepare, TheProductPathEndsAtTheInspectionAfterThreeWorkspaceRequests) {
  peer.clear_requests();
  EXPECT_EQ(message(prepare(platform::system_printf_diagnostic())),
            "The printf diagnostic adapter is unavailable on this platform.");
  EXPECT_EQ(workspace_requests(), 3u);
}

// Checks the reply's shape and member order, then rebuilds the signed text and verifies the
// signature with the key that the peer holds.
TEST_F(ProposalPrepare, TheReviewRequestIsSignedWithTheDeviceKey) {
  const Json reply = prepare(printf).value();
  ASSERT_EQ(reply.size(), 2u);
  const Json& record = reply["request"];
  std::vector<std::string> order;
  for (const auto& [name, value] : record.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"schema_version", "kind", "tenant_id", "workspace_id",
                                             "device_id", "session_id", "request_id", "selection",
                                             "accepted_revision_id", "target_binding_id",
                                             "policy_revision_id", "policy_generation",
                                             "policy_digest", "executable_digest", "issued_at"}));
  EXPECT_EQ(record["kind"], "printf_proposal_request");
  // Compared as text, so order counts as well. A first revision writes its previous digest as null
  // and does not leave the member out.
  EXPECT_EQ(
      record["selection"].dump(),
      R"({"proposal_id":")" + entry.record.proposal.proposal_id +
          R"(","revision":1,"previous_digest":null,"literal":"VAREX_REVIEW_OK","timeout_seconds":30,"output_limit_bytes":4096})");
  EXPECT_EQ(record["target_binding_id"], entry.record.target.binding_id);
  EXPECT_EQ(record["policy_revision_id"], test_support::PolicyService::publication_id(1));
  EXPECT_EQ(record["executable_digest"], test_support::kPrintfExecutableDigest);

  const std::string signature = reply["signature"];
  // A signature of 64 bytes is 512 bits. At 6 bits a character that takes 86 characters of
  // base64url without padding.
  EXPECT_EQ(signature.size(), 86u);
  // Taken from the peer's enrollment and not from the client, so the test fails if signing uses
  // any key but the enrolled one.
  const auto key = base64url_decode(peer.enrolled_devices().at(0)["public_key"].get<std::string>());
  const auto bytes = base64url_decode(signature);
  ASSERT_TRUE(key && bytes);
  // The signature covers the tag, a newline and the canonical JSON of the request, not the reply's
  // own member order. A change to any of the three must be made on the verifying side too.
  const std::string text = std::string(kReviewRequestTag) + "\n" +
                           terminal_identity::canonical_json_bounded(record, 65'536).value();
  EXPECT_TRUE(crypto::ed25519_verify_strict(
      std::span<const std::uint8_t, 32>(key->data(), 32),
      std::span<const std::uint8_t, 64>(bytes->data(), 64),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // A new request id every time, so a new signature.
  EXPECT_NE(prepare(printf).value()["request"]["request_id"], record["request_id"]);
}

TEST_F(ProposalPrepare, TheDocumentsItReadsAreChecked) {
  using Change = std::function<void(nlohmann::json&)>;
  // Each row spoils one fetched document and names the sentence that must come back. The
  // generation rows fix its range: 0, -1 and 2.5 are refused, 9007199254740991 (2^53-1) passes and
  // the next integer does not. Up to that limit a double holds each integer exactly.
  const struct {
    const char* name;
    const char* kind;  // the answer the change applies to
    Change change;
    std::string refusal;
  } cases[] = {
      {"revoked device", "devices", [](auto& d) { d["devices"][0]["status"] = "revoked"; },
       "The enrolled device key does not match this application."},
      {"another owner, not current", "target",
       [](auto& t) {
         // Both the owner and the status are wrong here, and the identity sentence is expected.
         // Ownership is therefore judged before the status.
         t["binding"]["owner_id"] = "user-2";
         t["status"] = "revoked";
       },
       "Proposal session identity mismatch."},
      {"not current", "target", [](auto& t) { t["status"] = "revoked"; },
       "A current accepted session target is required."},
      {"revision differs from binding", "target",
       [](auto& t) { t["target"]["revision_id"] = "other"; },
       "A current accepted session target is required."},
      {"both ids missing", "target",
       [](auto& t) {
         // With both ids gone the two sides no longer differ, so comparing them would not catch
         // it. This case has its own refusal, apart from the one for ids that disagree.
         t["target"].erase("revision_id");
         t["binding"].erase("binding_id");
       },
       "Proposal references unavailable."},
      {"generation 0", "policies", [](auto& p) { p["published"]["generation"] = 0; },
       "A published policy reference is required."},
      {"generation 2^53", "policies",
       [](auto& p) { p["published"]["generation"] = 9'007'199'254'740'992ULL; },
       "A published policy reference is required."},
      {"generation -1", "policies", [](auto& p) { p["published"]["generation"] = -1; },
       "A published policy reference is required."},
      {"generation 2.5", "policies", [](auto& p) { p["published"]["generation"] = 2.5; },
       "A published policy reference is required."},
      {"generation 2^53-1", "policies",
       [](auto& p) { p["published"]["generation"] = 9'007'199'254'740'991ULL; }, "ok"},
  };
  for (const auto& c : cases) {
    // The editor sees the answers by kind and touches just the one the row names. It holds the row
    // by reference, which stays valid because the table lives until the test ends.
    peer.set_answer_editor([&c](const std::string& kind, nlohmann::json& answer) {
      if (kind == c.kind) c.change(answer);
    });
    EXPECT_EQ(message(prepare(printf)), c.refusal) << c.name;
  }
}

// Scope, device, session and selection are judged from the arguments alone, so the log must still
// be empty after the four refusals.
TEST_F(ProposalPrepare, TheArgumentsAreCheckedBeforeAnyRequest) {
  peer.clear_requests();
  // Starts again from a good request before each change, so just one argument is wrong at a time.
  ProposalRequest bad = request();
  // Revision 2 needs the digest of the revision before it, and the selection carries none.
  bad.selection.revision = 2;
  EXPECT_EQ(message(prepare_command_proposal(ProposalServices{services(), printf}, bad)),
            "Only the finite public diagnostic proposal is supported.");
  bad = request();
  bad.device_id = "device-1";
  EXPECT_EQ(message(prepare_command_proposal(ProposalServices{services(), printf}, bad)),
            "Invalid device identity.");
  bad = request();
  bad.session_id = "session-1";
  EXPECT_EQ(message(prepare_command_proposal(ProposalServices{services(), printf}, bad)),
            "Invalid session identity.");
  bad = request();
  bad.scope.tenant_id = "bad tenant";
  EXPECT_EQ(message(prepare_command_proposal(ProposalServices{services(), printf}, bad)),
            "Invalid terminal scope.");
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace proposal_test
}  // namespace
}  // namespace tessaline::terminal_proposal
