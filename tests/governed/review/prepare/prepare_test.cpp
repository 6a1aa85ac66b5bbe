// The runbook step command preparation against the hosted API peer with a
// signed-in account and an enrolled device: this platform's end at the
// absent printf adapter for both commands, the reads and their order, the
// refusals before the adapter, and past it (with the adapter's test double)
// a request the device key signed.
#include "src/governed/review/prepare.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "src/governed/runbook/projections.h"
#include "src/records/canonical_json.h"
#include "src/terminal_identity/enrollment.h"
#include "tests/governed/runbook/step_fixture.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_runbook {
namespace {
namespace prepare_test {

using terminal_identity::kScope;
using test_support::message;

constexpr const char* kActor = "user-1";
// Written in lower case because the argument check refuses the same id in upper case.
constexpr const char* kSession = "9d6b8f0c-1a2d-4e4f-9a5b-6c7d8e9f0a1b";
constexpr const char* kGrant = "3e0b2f4d-5a6c-4d8e-9f9a-0b1c2d3e4f5a";
const std::string kRefusal(kRunbookSourceRefusal);
// Getting this sentence is itself a result: the preparation asks the adapter after its reads, so
// the checks before it have passed.
const std::string kNoAdapter = "The printf diagnostic adapter is unavailable on this platform.";
// Ten seconds after the step conditions were observed. The clock is fixed, so the issue time in
// the signed request can be compared exactly.
constexpr std::uint64_t kNow = test_support::kStepObservedAt + 10;

// A printf double that runs `during` while it inspects.
class InspectionWith final : public platform::PrintfDiagnostic {
 public:
  explicit InspectionWith(std::function<void()> during) : during_(std::move(during)) {}
  Result<std::string> inspect() const override {
    // Runs before the digest is returned, so the change happens in the middle of a preparation,
    // which then goes on with a valid inspection result.
    during_();
    return std::string(test_support::kPrintfExecutableDigest);
  }

 private:
  std::function<void()> during_;
};

// A signed-in account with an enrolled device, and a peer that serves a consistent set of
// documents for step 1. A test replaces a single document or argument and looks at the sentence
// returned and the routes read.
struct RunbookPrepare : terminal_identity::IdentityTest {
  test_support::SettableClock clock{kNow};
  // Reports the expected executable digest, so preparation can go past the adapter on this
  // platform, and counts its inspections.
  test_support::FixedPrintfDiagnostic adapter{std::string(test_support::kPrintfExecutableDigest)};
  std::string device_id;
  Json entry = test_support::step_revision(kScope, kActor);
  // Built from entry, as is the snapshot below. Members are initialized in the order of
  // declaration, so entry has to stay above both.
  Json source = test_support::step_source(entry);
  Json snapshot = test_support::step_conditions_snapshot(entry, kActor);
  std::string revision_path;
  std::string command_path;
  // The number of requests the peer had seen before the part under test. A test that prepares more
  // than once sets it again, so that reads() covers just the latest preparation.
  std::size_t baseline = 0;

  void SetUp() override {
    IdentityTest::SetUp();
    // Signing in comes before enrolment, and enrolment before the session target, which names the
    // device id that enrolment returns.
    sign_in();
    device_id = terminal_identity::enroll_device(services(), desktop_api::kApiBase, kScope)
                    .value()
                    .device_id;
    // Routes are kept relative to the workspace, the same form in which reads() returns them.
    revision_path = "runbooks/" + source["runbook_id"].get<std::string>() + "/revisions/1";
    command_path = revision_path + "/steps/step-1/commands/0";
    peer.set_runbook_document(revision_path, {{"entry", entry}});
    peer.set_runbook_document(revision_path + "/conditions",
                              test_support::conditions_response(snapshot));
    peer.set_runbook_document(command_path + "/preparation", {{"preparation", preparation()}});
    peer.set_session_target(kSession,
                            test_support::step_session_target(kScope, kActor, device_id, kSession));
    // Taken last, so that the requests of signing in and enrolling are not counted as reads of the
    // preparation.
    baseline = peer.requests().size();
  }

  Json preparation() const {
    // The preparation carries a digest of the conditions in the snapshot for step 1. A test that
    // changes the entry or the snapshot must publish this document again, or the two will
    // disagree.
    return test_support::step_preparation(
        entry, source,
        test_support::procedure_conditions_digest(entry, snapshot, "step-1", kScope, kActor),
        kScope, kActor);
  }
  // A valid request for step 1. The empty last member means that no compensation is asked for,
  // which selects the plain preparation route.
  PrepareRequest request() const {
    return {
        desktop_api::kApiBase, kScope, device_id, kSession, test_support::step_selection(source),
        std::nullopt};
  }
  Result<Json> prepare(const platform::PrintfDiagnostic& inspection,
                       const PrepareRequest& r) const {
    // The helper is const but the fixture's services() is not, hence the cast. The services get
    // the settable clock in place of the real one.
    return prepare_runbook_command(
        PrepareServices{const_cast<RunbookPrepare*>(this)->services(clock), &inspection}, r);
  }
  Result<Json> prepare(const platform::PrintfDiagnostic& inspection) const {
    return prepare(inspection, request());
  }
  // The workspace routes read since the set-up, below "{base}/".
  std::vector<std::string> reads() const {
    const std::string base = "/api/terminal/tenants/tenant-1/workspaces/workspace-1/";
    std::vector<std::string> paths;
    const auto seen = peer.requests();
    // Skips the requests up to the baseline and those outside the workspace, such as a login, and
    // cuts the common prefix from the rest. The order of the requests is kept, because the tests
    // compare it.
    for (std::size_t i = baseline; i < seen.size(); ++i)
      if (seen[i].path.starts_with(base)) paths.push_back(seen[i].path.substr(base.size()));
    return paths;
  }
  // The expected order for a step without dependencies. The compensation test replaces the entry
  // at index 2, so the position of the preparation matters.
  std::vector<std::string> step_reads() const {
    return {"devices",
            revision_path,
            command_path + "/preparation",
            revision_path + "/conditions",
            "sessions/" + std::string(kSession) + "/target",
            "policies"};
  }
};

TEST_F(RunbookPrepare, TheProductPathEndsAtThePrintfAdapterAfterEveryRead) {
  EXPECT_EQ(message(prepare(platform::system_printf_diagnostic())), kNoAdapter);
  // The refusal alone would not show when the adapter was asked. The six reads in order prove that
  // it comes last.
  EXPECT_EQ(reads(), step_reads());
}

TEST_F(RunbookPrepare, TheCompensationProductPathEndsAtThePrintfAdapterToo) {
  const std::string digest(64, '3');
  // The route names both the grant and the receipt digest, and the snapshot in the answer repeats
  // them. The shape test below shows what happens when they differ.
  const std::string path = command_path + "/compensation/" + kGrant + "/" + digest;
  peer.set_runbook_document(
      path, {{"preparation", preparation()},
             {"compensation",
              {{"snapshot", {{"compensation", {{"grant_id", kGrant}, {"receipt_digest", digest}}}}},
               {"digest", std::string(64, '0')}}}});
  PrepareRequest r = request();
  r.compensation = CompensationSelection{kGrant, digest};
  EXPECT_EQ(message(prepare(platform::system_printf_diagnostic(), r)), kNoAdapter);
  std::vector<std::string> expected = step_reads();
  // A compensation changes just the third read; the routes before and after it stay the same.
  expected[2] = path;
  EXPECT_EQ(reads(), expected);
}

TEST_F(RunbookPrepare, PastTheAdapterTheDeviceKeySignsTheRebuiltRequest) {
  const Result<Json> reply = prepare(adapter);
  ASSERT_TRUE(reply) << message(reply);
  // The reply holds the request and its signature and nothing else.
  ASSERT_EQ(reply->size(), 2u);
  const Json& request = (*reply)["request"];
  EXPECT_EQ(request["schema_version"], 1);
  // The request is put together by the preparation from what it has read, so it is compared with
  // the source that the fixture derived from the entry.
  EXPECT_EQ(request["source"], source);
  EXPECT_EQ(request["diagnostic"]["device_id"], device_id);
  EXPECT_EQ(request["diagnostic"]["issued_at"], kNow);

  const std::string signature = (*reply)["signature"];
  // 64 signature bytes are 512 bits, which need 86 characters of 6 bits without padding. The 32
  // key bytes below need 43 in the same way.
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_EQ(signature.find_first_of("=+/"), std::string::npos);
  // Takes the key the peer received at enrolment, so the signature is checked against what the
  // service knows and not against local state.
  const std::string key_text = peer.enrolled_devices().at(0)["public_key"];
  EXPECT_EQ(key_text.size(), 43u);
  const auto key = base64url_decode(key_text);
  const auto bytes = base64url_decode(signature);
  // Both must have decoded before their data is viewed as spans of 32 and 64 bytes.
  ASSERT_TRUE(key && bytes);
  // The signed text is a fixed first line followed by the canonical JSON of the request. The first
  // line binds the signature to this purpose, and the canonical form gives signer and verifier the
  // same bytes whatever the member order.
  const std::string text = "varex-runbook-command-request-v1\n" +
                           terminal_identity::canonical_json_bounded(request, 65'536).value();
  EXPECT_TRUE(crypto::ed25519_verify_strict(
      std::span<const std::uint8_t, 32>(key->data(), 32),
      std::span<const std::uint8_t, 64>(bytes->data(), 64),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST_F(RunbookPrepare, AnAccountChangeDuringThePreparationIsNeverSigned) {
  // The adapter is asked after the reads, so this login falls between the last read and the
  // signing. The login itself succeeds, and the preparation is still refused because the account
  // state is not the one it began with.
  const InspectionWith relogin([this] { ASSERT_EQ(login().value().status, 200); });
  EXPECT_EQ(message(prepare(relogin)), kRefusal);
}

TEST_F(RunbookPrepare, TheArgumentsAreCheckedBeforeAnyRead) {
  const std::vector<std::tuple<const char*, std::function<void(PrepareRequest&)>, std::string>>
      cases = {
          {"a session id in upper case",
           [](auto& r) { r.session_id = "9D6B8F0C-1A2D-4E4F-9A5B-6C7D8E9F0A1B"; }, kRefusal},
          {"a device id that is no UUID", [](auto& r) { r.device_id = "device-1"; }, kRefusal},
          {"an invalid scope before a bad device id",
           [](auto& r) {
             // Two arguments are wrong at once, so the sentence tells which check ran first: the
             // scope is judged before the device id.
             r.scope.workspace_id = "a/b";
             r.device_id = "device-1";
           },
           "Invalid terminal scope."},
          {"a timeout of 31 s", [](auto& r) { r.selection.timeout_seconds = 31; }, kRefusal},
      };
  for (const auto& [name, change, expected] : cases) {
    PrepareRequest r = request();
    change(r);
    EXPECT_EQ(message(prepare(adapter, r)), expected) << name;
  }
  // The compensation's identifiers come first, even before an invalid scope.
  const std::string digest(64, '3');
  // The grant id must be lower case and the digest exactly 64 lower-case hex digits. 63 and 65
  // miss the length from both sides, and 63 plus "A" has the right length but the wrong case.
  for (const CompensationSelection& compensation :
       {CompensationSelection{"3E0B2F4D-5A6C-4D8E-9F9A-0B1C2D3E4F5A", digest},
        CompensationSelection{kGrant, std::string(63, '3')},
        CompensationSelection{kGrant, std::string(65, '3')},
        CompensationSelection{kGrant, std::string(63, '3') + "A"}}) {
    PrepareRequest r = request();
    // The scope is made invalid in these cases too. Getting the general refusal and not "Invalid
    // terminal scope." proves the order of the two checks.
    r.scope.workspace_id = "a/b";
    r.compensation = compensation;
    EXPECT_EQ(message(prepare(adapter, r)), kRefusal)
        << compensation.grant_id << " " << compensation.receipt_digest;
  }
  // Covers both loops above: bad arguments cost no request and no inspection.
  EXPECT_TRUE(reads().empty());
  EXPECT_EQ(adapter.inspections, 0);
}

TEST_F(RunbookPrepare, TheShapesOfTheResponsesAreChecked) {
  // Each case: the change, then the reads made up to the refusal.
  peer.set_runbook_document(revision_path, {{"entry", entry}, {"extra", 1}});
  EXPECT_EQ(message(prepare(adapter)), kRefusal);
  EXPECT_EQ(reads(), (std::vector<std::string>{"devices", revision_path}));

  // Restores the good revision first, so that the next refusal comes from the preparation
  // document.
  peer.set_runbook_document(revision_path, {{"entry", entry}});
  peer.set_runbook_document(command_path + "/preparation",
                            {{"preparation", preparation()}, {"compensation", nullptr}});
  baseline = peer.requests().size();
  EXPECT_EQ(message(prepare(adapter)), kRefusal);
  // The devices, the revision and the preparation were read. A plain preparation may not carry a
  // compensation member, even a null one, since its presence already changes the shape.
  EXPECT_EQ(reads().size(), 3u);

  // A compensation response naming another grant is refused before the
  // conditions are read.
  const std::string digest(64, '3');
  const std::string path = command_path + "/compensation/" + kGrant + "/" + digest;
  // The first names another grant with the right digest, and the second leaves the receipt digest
  // out. Both are refused at the same point.
  for (const Json& named :
       {Json{{"grant_id", "4f1c3a5e-6b7d-4e9f-8a0b-1c2d3e4f5a6b"}, {"receipt_digest", digest}},
        Json{{"grant_id", kGrant}}}) {
    peer.set_runbook_document(path, {{"preparation", preparation()},
                                     {"compensation", {{"snapshot", {{"compensation", named}}}}}});
    PrepareRequest r = request();
    r.compensation = CompensationSelection{kGrant, digest};
    baseline = peer.requests().size();
    EXPECT_EQ(message(prepare(adapter, r)), kRefusal) << named.dump();
    EXPECT_EQ(reads(), (std::vector<std::string>{"devices", revision_path, path}));
  }
}

TEST_F(RunbookPrepare, DependenciesAreReadOnlyForAStepThatListsThem) {
  // Step 2 lists step 1: its dependencies are read after the conditions and
  // before the session target.
  Json step2 = test_support::step_source(entry, "step-2");
  // Sets the digest of the step command over the one that step_source gave, so the selection made
  // from it names this command.
  step2["source_command_digest"] = test_support::sha256_text(test_support::kStepCommand);
  PrepareRequest r = request();
  r.selection = test_support::step_selection(step2);
  const std::string step2_path = revision_path + "/steps/step-2/commands/0";
  // This is still the preparation of step 1, and the dependencies snapshot is null. Neither stops
  // the run before the adapter is asked, so the case shows the order of the reads and not a
  // judgement of their content.
  peer.set_runbook_document(step2_path + "/preparation", {{"preparation", preparation()}});
  peer.set_runbook_document(step2_path + "/dependencies", {{"snapshot", nullptr}});
  EXPECT_EQ(message(prepare(platform::system_printf_diagnostic(), r)), kNoAdapter);
  EXPECT_EQ(reads(), (std::vector<std::string>{
                         "devices", revision_path, step2_path + "/preparation",
                         revision_path + "/conditions", step2_path + "/dependencies",
                         "sessions/" + std::string(kSession) + "/target", "policies"}));

  // A step the manifest does not hold is refused after the conditions read.
  Json missing = source;
  missing["step_id"] = "step-9";
  r.selection = test_support::step_selection(missing);
  const std::string missing_path = revision_path + "/steps/step-9/commands/0";
  // The route for the unknown step is given an answer, so the refusal comes from looking the step
  // up and not from a failed read.
  peer.set_runbook_document(missing_path + "/preparation", {{"preparation", preparation()}});
  baseline = peer.requests().size();
  EXPECT_EQ(message(prepare(adapter, r)), kRefusal);
  // The list ends at the conditions: neither dependencies nor a session target are read for the
  // unknown step.
  EXPECT_EQ(reads(),
            (std::vector<std::string>{"devices", revision_path, missing_path + "/preparation",
                                      revision_path + "/conditions"}));
}

TEST_F(RunbookPrepare, AFailedReadEndsThePreparationWithItsSentence) {
  peer.set_runbook_failure(revision_path + "/conditions", 503);
  // The sentence carries the HTTP status of the failed read and is not replaced by the general
  // refusal.
  EXPECT_EQ(message(prepare(adapter)), "Terminal metadata request denied (503).");
  EXPECT_EQ(adapter.inspections, 0);
}

TEST_F(RunbookPrepare, AnotherDeviceKeyIsRefused) {
  // Edits the peer's answer as it is sent. The device stays enrolled and its local key is intact,
  // but the service now lists it as revoked.
  peer.set_answer_editor([](const std::string& kind, nlohmann::json& answer) {
    if (kind == "devices") answer["devices"][0]["status"] = "revoked";
  });
  EXPECT_EQ(message(prepare(adapter)), kRefusal);
  // The device list is read first, so a device that is not usable stops the preparation before a
  // runbook document is requested.
  EXPECT_EQ(reads(), (std::vector<std::string>{"devices"}));
}

}  // namespace prepare_test
}  // namespace
}  // namespace tessaline::terminal_runbook
