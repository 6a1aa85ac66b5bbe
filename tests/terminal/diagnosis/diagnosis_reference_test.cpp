// The command review request of a completed diagnosis, on a candidate and
// an acknowledgement written by hand: each case changes one input of a
// matching pair and names the one sentence that must follow.
#include "src/terminal/diagnosis/diagnosis_reference.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::testing {
namespace {
namespace diagnosis_reference_test {

using tessaline::test_support::message;

// Each test assembles a full set of inputs, hands it to build_native_diagnosis_reference through
// build(), and reads either the JSON request or the refusal sentence. The hand-written parts agree
// because they share the authority() binding and repeat the same values, such as generation 3 and
// the digest of sixty-four '5' characters. A value that appears on both sides has to be changed on
// both, or the accepted cases stop being accepted. Inputs is built afresh for each test and table
// row, so no change carries over. The time is passed in as a number of seconds, so the window
// checks do not depend on when the tests run.
constexpr std::uint64_t kIssued = 1'700'000'000;
// Thirty seconds into an acknowledgement that lasts 120, so neither end of the window is near. The
// time cases replace this value or move the expiry.
constexpr std::uint64_t kNow = kIssued + 30;
constexpr std::string_view kReview =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kRevision = "7b1f9d6e-3c42-4a51-9e0f-2d5b8c1a6e73";

// The one identity all parties quote: candidate() stores it whole, while acknowledgement() and
// documents() copy single fields out under their own keys, for example owner_id as actor_id. The
// closing 4 is the account generation, which neither JSON document repeats.
session::Binding authority() {
  return {"https://api.example.test",
          "tenant-1",
          "workspace-1",
          "owner-1",
          "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a",
          "1a2b3c4d-5e6f-4708-9a1b-2c3d4e5f6a7b",
          4};
}

// The index counts from zero but the source name counts from one, so citation(0) cites source:1
// and citation(2) cites source:3. The quote must be as long as its byte range: "failed" has 6
// bytes and 16 - 10 is 6.
BoundCitation citation(std::size_t index) {
  BoundCitation c;
  c.quote = "failed";
  c.request_start_byte = 10;
  c.request_end_byte = 16;
  c.original.context_id = "context-1";
  // The closing 40 comes back in the finished request as request_projection_bytes.
  c.original.source = {"source:" + std::to_string(index + 1),
                       index,
                       std::string(64, '1'),
                       std::string(64, '2'),
                       std::string(64, '3'),
                       40};
  return c;
}

// A completed diagnosis that is accepted as it stands. The fields not set here matter too:
// upstream_verified, dispatch_authorized, the copy-only suggestions and the render contract stay
// at their defaults, because turning on any one of them leads to a refusal in the table below.
BoundDiagnosisCandidate candidate() {
  BoundDiagnosisCandidate c;
  c.schema_version = 1;
  c.review_id = std::string(kReview);
  c.runtime_generation = 3;
  c.context_id = "context-1";
  c.binding = authority();
  c.source_content_digest = std::string(64, '4');
  c.payload_digest = std::string(64, '5');
  terminal_provider::Profile profile{1, "local", "ollama", "Local", "http://127.0.0.1:11435/v1",
                                     {}};
  // The 7 must equal registry_generation in the acknowledgement. The profile's "local" and the
  // model name are likewise repeated there, under operation.
  c.destination = {profile, 7, "json"};
  c.requested_model = "model-0";
  c.reported_model = "model-0";
  c.proposal_draft = BoundDraft{"VAREX_REVIEW_OK", "the build step failed", {citation(0)}};
  c.citation_basis = "request_projection";
  c.source_check_state = "authenticated_sources_rechecked";
  c.proposal_state = "draft_only_not_staged";
  return c;
}

// The counterpart of candidate(). The expiry lies exactly 120 seconds after the issue, the longest
// span accepted, so adding a single second here would turn the accepted cases into refusals.
Json acknowledgement() {
  const session::Binding b = authority();
  return Json{{"expires_at", kIssued + 120},
              {"issued_at", kIssued},
              {"review_id", kReview},
              {"review_generation", 3},
              {"context_id", "context-1"},
              {"payload_digest", std::string(64, '5')},
              {"registry_generation", 7},
              {"device_id", b.device_id},
              {"session_id", b.session_id},
              {"actor_id", b.owner_id},
              {"tenant_id", b.tenant_id},
              {"workspace_id", b.workspace_id},
              {"operation", {{"provider_id", "local"}, {"model_id", "model-0"}}},
              {"consent_id", "c0a80101-0000-4000-8000-000000000001"},
              {"wire_digest", std::string(64, '6')},
              {"wire_bytes", 812}};
}

// The two documents the request refers to besides the diagnosis. The builder wants a target whose
// status is "current" and a published policy that has a generation; the table breaks each of these
// once.
ProposalReferenceDocuments documents() {
  const session::Binding b = authority();
  Json target = {{"status", "current"},
                 {"target", {{"accepted", true}, {"revision_id", kRevision}}},
                 {"binding",
                  {{"tenant_id", b.tenant_id},
                   {"workspace_id", b.workspace_id},
                   {"device_id", b.device_id},
                   {"session_id", b.session_id},
                   {"owner_id", b.owner_id},
                   {"binding_id", kRevision},
                   {"accepted_revision_id", "5d4c3b2a-1f0e-4d9c-8b7a-695847362514"}}}};
  // The braces with an explicit type make the JSON library store an unsigned number, where a bare
  // 2 would be stored as a signed one.
  Json policies = {{"published",
                    {{"revision_id", "9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a"},
                     {"generation", std::uint64_t{2}},
                     {"digest", std::string(64, '7')}}}};
  return {std::move(target), std::move(policies)};
}

// Everything one build takes except the random source, with defaults that are accepted together. A
// test alters members in place and then calls build(), so a refusal can be traced to the altered
// member alone.
struct Inputs {
  BoundDiagnosisCandidate completed = candidate();
  Json ack = acknowledgement();
  ipc::HumanSelection selection{"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", 30, 4096};
  ProposalReferenceDocuments references = documents();
  std::string digest = std::string(64, '8');
  std::uint64_t now = kNow;
};

// The random source is created inside the call, so no result depends on how much an earlier build
// drew from it.
Result<Json> build(const Inputs& in) {
  tessaline::test_support::ConstantRandom random;
  return build_native_diagnosis_reference(in.completed, in.ack, in.selection, in.references,
                                          in.digest, in.now, random);
}

TEST(DiagnosisReference, TheRequestCarriesTheDevicesReference) {
  const auto request = build(Inputs{});
  ASSERT_TRUE(request) << message(request);
  EXPECT_EQ((*request)["kind"], "printf_proposal_request");
  EXPECT_EQ((*request)["selection"]["literal"], "VAREX_REVIEW_OK");
  EXPECT_EQ((*request)["selection"]["proposal_id"], "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  // The request is stamped with the present second, kIssued + 30, while the reference inside it
  // keeps the acknowledgement's own expiry, kIssued + 120.
  EXPECT_EQ((*request)["issued_at"], kNow);
  const Json& reference = (*request)["diagnosis"];
  std::vector<std::string> names;
  for (const auto& [name, value] : reference.items()) names.push_back(name);
  // This compares order as well as presence. The expected names are not alphabetical, so the check
  // holds only while the JSON type keeps insertion order and the builder adds the keys in this
  // sequence.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "kind", "basis", "review_id", "review_generation", "context_id",
                       "source_content_digest", "payload_digest", "response_digest", "draft_digest",
                       "consent_id", "wire_digest", "wire_bytes", "provider_id", "model_id",
                       "registry_generation", "expires_at", "citations"}));
  EXPECT_EQ(reference["basis"], "device_asserted_not_independent_inference_attestation");
  // The first digest covers the whole candidate, the next one only its draft. Both are computed
  // from a second candidate(), which works because that helper returns equal contents on each
  // call.
  EXPECT_EQ(reference["response_digest"], *diagnosis_candidate_digest(candidate()));
  EXPECT_EQ(reference["draft_digest"], *diagnosis_draft_digest(*candidate().proposal_draft));
  EXPECT_EQ(reference["provider_id"], "local");
  EXPECT_EQ(reference["expires_at"], kIssued + 120);
  // An assertion that ends the test, since indexing element 0 of an empty array below would be
  // undefined.
  ASSERT_EQ(reference["citations"].size(), 1u);
  EXPECT_EQ(reference["citations"][0]["source_id"], "source:1");
  EXPECT_EQ(reference["citations"][0]["request_projection_bytes"], 40);
}

TEST(DiagnosisReference, EachMismatchNamesItsSentence) {
  constexpr std::string_view kMatches = "Completed diagnosis acknowledgement no longer matches.";
  constexpr std::string_view kFinite = "Only a finite public diagnostic draft can be staged.";
  constexpr std::string_view kSelection = "Diagnostic selection invalid.";
  constexpr std::string_view kCopyOnly = "Copy-only live diagnosis cannot be staged.";
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    std::string_view sentence;
  };
  // Several rows sit on both sides of a limit. With now at kIssued + 30, an expiry at +121 can
  // only fail on the length of the span, not on the present time. The issue second is inside the
  // window and the expiry second outside: +0 and +119 pass, -1 and +120 do not. Eight citations
  // pass while none or nine fail, and a timeout of 300 passes while 301 fails. A missing or
  // negative expiry has its own sentence, distinct from the one for a mismatch.
  const std::vector<Case> cases = {
      {"121 s from issue to expiry, now inside",
       [](Inputs& in) { in.ack["expires_at"] = kIssued + 121; }, kMatches},
      {"120 s from issue to expiry", [](Inputs& in) { in.now = kIssued + 119; }, "ok"},
      {"the second of expiry", [](Inputs& in) { in.now = kIssued + 120; }, kMatches},
      {"before the issue", [](Inputs& in) { in.now = kIssued - 1; }, kMatches},
      {"the second of issue", [](Inputs& in) { in.now = kIssued; }, "ok"},
      {"expiry missing", [](Inputs& in) { in.ack.erase("expires_at"); },
       "Original acknowledgement expiry unavailable."},
      {"expiry negative", [](Inputs& in) { in.ack["expires_at"] = -1; },
       "Original acknowledgement expiry unavailable."},
      {"issue a text", [](Inputs& in) { in.ack["issued_at"] = "1700000000"; },
       "Original acknowledgement time unavailable."},
      {"another generation", [](Inputs& in) { in.ack["review_generation"] = 4; }, kMatches},
      {"another actor", [](Inputs& in) { in.ack["actor_id"] = "owner-2"; }, kMatches},
      {"registry generation a text", [](Inputs& in) { in.ack["registry_generation"] = "7"; },
       kMatches},
      {"upstream verified", [](Inputs& in) { in.completed.upstream_verified = true; }, kMatches},
      {"dispatch authorized", [](Inputs& in) { in.completed.dispatch_authorized = true; },
       kMatches},
      {"staged", [](Inputs& in) { in.completed.proposal_state = "staged"; }, kMatches},
      {"not rechecked", [](Inputs& in) { in.completed.source_check_state = "not_rechecked"; },
       kMatches},
      {"copy-only suggestions", [](Inputs& in) { in.completed.copy_only_suggestions.emplace(); },
       kCopyOnly},
      {"render contract", [](Inputs& in) { in.completed.render_contract.emplace("terminal"); },
       kCopyOnly},
      {"schema version 2", [](Inputs& in) { in.completed.schema_version = 2; }, kCopyOnly},
      {"no draft", [](Inputs& in) { in.completed.proposal_draft.reset(); },
       "No finite diagnostic draft was returned."},
      {"literal in other case",
       [](Inputs& in) { in.completed.proposal_draft->literal = "Varex works"; }, kFinite},
      {"no citations", [](Inputs& in) { in.completed.proposal_draft->citations.clear(); }, kFinite},
      {"nine citations",
       [](Inputs& in) { in.completed.proposal_draft->citations.assign(9, citation(0)); }, kFinite},
      {"eight citations",
       [](Inputs& in) { in.completed.proposal_draft->citations.assign(8, citation(0)); }, "ok"},
      {"item 2 as source:3",
       [](Inputs& in) { in.completed.proposal_draft->citations = {citation(2)}; }, "ok"},
      {"item 2 as source:2",
       [](Inputs& in) {
         // citation(2) alone is valid, as the row before shows. Renaming its source to source:2
         // while the index stays 2 breaks the rule that the name is the index plus one.
         in.completed.proposal_draft->citations = {citation(2)};
         in.completed.proposal_draft->citations[0].original.source.source_id = "source:2";
       },
       "Diagnosis citation reference invalid."},
      {"quote longer than its range",
       [](Inputs& in) { in.completed.proposal_draft->citations[0].quote = "failed!"; },
       "Diagnosis citation reference invalid."},
      {"another provider", [](Inputs& in) { in.ack["operation"]["provider_id"] = "cloud"; },
       "Original diagnosis destination changed."},
      {"another model", [](Inputs& in) { in.ack["operation"]["model_id"] = "model-1"; },
       "Original diagnosis destination changed."},
      {"timeout 300", [](Inputs& in) { in.selection.timeout_seconds = 300; }, "ok"},
      {"timeout 301", [](Inputs& in) { in.selection.timeout_seconds = 301; }, kSelection},
      {"output 1,048,576", [](Inputs& in) { in.selection.output_limit_bytes = 1'048'576; }, "ok"},
      {"output 0", [](Inputs& in) { in.selection.output_limit_bytes = 0; }, kSelection},
      {"proposal id not a UUID", [](Inputs& in) { in.selection.proposal_id = "proposal-1"; },
       kSelection},
      {"target not current", [](Inputs& in) { in.references.session_target["status"] = "revoked"; },
       "A current accepted session target is required."},
      {"no published generation",
       [](Inputs& in) { in.references.policies["published"].erase("generation"); },
       "A published policy reference is required."},
  };
  for (const Case& c : cases) {
    // A new Inputs for each row keeps one row's change out of the next. The comparison does not
    // stop the loop, so one run reports every row that fails, by name.
    Inputs in;
    c.change(in);
    EXPECT_EQ(message(build(in)), c.sentence) << c.name;
  }
}

// Absent consent_id and wire_bytes are tolerated, unlike an absent expires_at, which refuses the
// request. The keys stay in the reference with a null value instead of vanishing, and wire_digest,
// still present, is carried over regardless of its missing neighbours.
TEST(DiagnosisReference, AnAcknowledgementWithoutConsentIdYieldsNull) {
  Inputs in;
  in.ack.erase("consent_id");
  in.ack.erase("wire_bytes");
  const auto request = build(in);
  ASSERT_TRUE(request) << message(request);
  EXPECT_TRUE((*request)["diagnosis"]["consent_id"].is_null());
  EXPECT_TRUE((*request)["diagnosis"]["wire_bytes"].is_null());
  EXPECT_EQ((*request)["diagnosis"]["wire_digest"], std::string(64, '6'));
}

}  // namespace diagnosis_reference_test
}  // namespace
}  // namespace tessaline::terminal::testing
