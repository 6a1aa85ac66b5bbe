// The runbook grant preparation against the hosted API peer: the argument
// checks before any read, the reads in their order with the shapes each
// must have, the compensation route named by the prepared command itself,
// and this platform's end at the printf diagnostic adapter after every
// read, with nothing signed.
#include "src/governed/review/grant_prepare.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "src/terminal_identity/enrollment.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_grant_documents.h"
#include "tests/support/runbook_source.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_runbook_authorization {
namespace {
namespace grant_prepare_test {

using test_support::message;

// The sentence shows where a preparation stopped: this one covers bad arguments and most malformed
// answers, while the next appears here only for a compensation with an upper-case grant id.
const std::string kRefresh(terminal_runbook::kRefreshRunbookAuthority);
const std::string kConditions(terminal_runbook::kRunbookSourceRefusal);
// Serves as the success mark in these tests, since it is reached only once every read has passed.
const std::string kPrintfUnavailable =
    "The printf diagnostic adapter is unavailable on this platform.";
const std::string kProposal = "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
// The routes are written out in full, so a change in how paths are built shows up as a mismatch.
const std::string kBase = "/api/terminal/tenants/tenant-a/workspaces/workspace-1";
const std::string kRevision = kBase + "/runbooks/3f0c2a8e-5b1d-4c7e-9a2f-1e6d8b4c0a91/revisions/1";
const std::string kStep = kRevision + "/steps/step-1/commands/0";

// Each test starts signed in, with an enrolled device and a complete set of good documents, and
// then spoils one thing.
struct RunbookGrantPrepare : terminal_identity::IdentityTest {
  policy::Scope scope = test_support::kRunbookScope;
  std::string device_id;
  // Needs its values before serve() runs, because the served documents are built from it.
  terminal_runbook::GrantSelection selection{test_support::runbook_source(), kProposal,
                                             std::string(64, '2'), std::string(64, '3')};

  void SetUp() override {
    // The order matters: the base sets up the peer, enrolment needs the signed-in session, and the
    // device id must be known before any preparation.
    IdentityTest::SetUp();
    sign_in();
    auto device = terminal_identity::enroll_device(services(), desktop_api::kApiBase, scope);
    ASSERT_TRUE(device);
    device_id = device->device_id;
    // An empty function means that only the device list is trimmed.
    edit({});
    serve(test_support::prepared_command_request());
  }
  // The device list trimmed to the member the device check reads, and
  // `also` for the other kinds.
  void edit(std::function<void(const std::string&, nlohmann::json&)> also) {
    // The callback is captured by value because the editor runs after edit() has returned. It sees
    // the device list already trimmed.
    peer.set_answer_editor([also](const std::string& kind, nlohmann::json& answer) {
      if (kind == "devices") test_support::device_list_only(answer);
      if (also) also(kind, answer);
    });
  }
  void serve(const Json& command_request) {
    test_support::serve_runbook_grant_documents(peer, scope, "user-1", selection, command_request);
  }

  std::string prepare(std::string_view device = {}) {
    auto answer = runbook_grant_prepare(services(), platform::system_printf_diagnostic(),
                                        desktop_api::kApiBase, scope,
                                        device.empty() ? device_id : device, selection);
    return message(answer);
  }
  std::vector<std::string> paths() const { return test_support::request_paths(peer.requests()); }
};

TEST_F(RunbookGrantPrepare, ThisPlatformEndsAtThePrintfAdapterAfterEveryRead) {
  // Drops the requests made by sign-in and enrolment, which would otherwise head the list.
  peer.clear_requests();
  EXPECT_EQ(prepare(), kPrintfUnavailable);
  // The whole list is compared, so a swapped, repeated or additional request fails the test, and
  // nine reads are expected in just this order.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{
                "/api/auth/me", kBase + "/devices", kRevision + "/commands/" + kProposal, kRevision,
                kStep + "/preparation", kRevision + "/conditions",
                kBase + "/sessions/" + test_support::kRunbookGrantSessionId + "/target",
                kBase + "/policies", kRevision + "/commands/" + kProposal + "/approvals"}));
}

TEST_F(RunbookGrantPrepare, ArgumentsAreCheckedBeforeAnyRead) {
  peer.clear_requests();
  std::string upper = device_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same id in upper case is refused rather than folded to lower case.
  EXPECT_EQ(prepare(upper), kRefresh);
  scope.workspace_id = "work space";
  EXPECT_EQ(prepare(), "Invalid terminal scope.");
  // The selection is checked before the scope.
  selection.review_digest = std::string(63, '2');
  EXPECT_EQ(prepare(), kRefresh);
  // Covers all three calls above.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RunbookGrantPrepare, ResponseShapesTable) {
  struct Case {
    const char* name;
    // Receives the fixture, so that a case can replace one route, the answer editor or the whole
    // command request.
    std::function<void(RunbookGrantPrepare&)> change;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"command beside another member",
       [](RunbookGrantPrepare& t) {
         t.edit([](const std::string& kind, nlohmann::json& answer) {
           // A null value still makes it an extra member.
           if (kind == "runbook_command") answer["note"] = nullptr;
         });
       },
       kRefresh},
      {"revision beside another member",
       [](RunbookGrantPrepare& t) {
         test_support::serve_json(t.peer, test_support::runbook_revision_route(),
                                  {{"entry", test_support::fixture_revision()}, {"note", nullptr}});
       },
       kRefresh},
      {"upper-case session id",
       [](RunbookGrantPrepare& t) {
         t.serve(test_support::prepared_command_request(1, "7C9E6679-7425-40DE-944B-E07FC1F90AE7"));
       },
       kRefresh},
      {"schema 3",
       [](RunbookGrantPrepare& t) { t.serve(test_support::prepared_command_request(3)); },
       kRefresh},
      {"schema 2.0",
       [](RunbookGrantPrepare& t) {
         Json request = test_support::prepared_command_request();
         // The JSON library treats 2.0 and 2 as equal numbers, so only a check for an integer type
         // can refuse this.
         request["schema_version"] = 2.0;
         t.serve(request);
       },
       kRefresh},
      {"step preparation beside a compensation",
       [](RunbookGrantPrepare& t) {
         // For an ordinary command the second member is refused; for a compensation, as the last
         // test shows, both are required.
         test_support::serve_json(
             t.peer,
             test_support::runbook_revision_route("/steps/[^/]+/commands/[^/]+/preparation"),
             {{"preparation", Json::object()}, {"compensation", Json::object()}});
       },
       kRefresh},
      {"compensation of a grant id in upper case",
       [](RunbookGrantPrepare& t) {
         // The compensation has both members and only the letter case is wrong, which gives a
         // different sentence from the absent digest below.
         Json request = test_support::prepared_command_request(2);
         request["compensation"] = {{"grant_id", "9D4E3C2B-1A0F-4E9D-8C7B-6A5F4E3D2C1B"},
                                    {"receipt_digest", std::string(64, 'e')}};
         t.serve(request);
       },
       kConditions},
      {"compensation without its receipt digest",
       [](RunbookGrantPrepare& t) {
         Json request = test_support::prepared_command_request(2);
         request["compensation"] = {{"grant_id", "9d4e3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b"}};
         t.serve(request);
       },
       kRefresh},
      {"preparation over 32,768 bytes",
       [](RunbookGrantPrepare& t) {
         // The text alone fills 32,768 bytes, so the member name and punctuation push the body
         // over the limit.
         test_support::serve_json(
             t.peer,
             test_support::runbook_revision_route("/steps/[^/]+/commands/[^/]+/preparation"),
             {{"preparation", std::string(32'768, 'x')}});
       },
       "Terminal metadata response exceeds memory limit."},
  };
  for (const Case& c : cases) {
    // Restores the good editor and documents before each case, so one case's change does not leak
    // into the next. The change has to come afterwards or it would be overwritten.
    edit({});
    serve(test_support::prepared_command_request());
    c.change(*this);
    EXPECT_EQ(prepare(), c.sentence) << c.name;
  }
}

TEST_F(RunbookGrantPrepare, ACompensationReadsTheRouteItsOwnRequestNames) {
  Json request = test_support::prepared_command_request(2);
  const std::string grant = "9d4e3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b";
  const std::string receipt(64, 'e');
  request["compensation"] = {{"grant_id", grant}, {"receipt_digest", receipt}};
  serve(request);
  // Both ids come from the prepared command, not from the caller's selection.
  const std::string route = kStep + "/compensation/" + grant + "/" + receipt;
  // Only "preparation" is not a compensation answer.
  test_support::serve_json(
      peer, test_support::runbook_revision_route("/steps/[^/]+/commands/[^/]+/compensation/.*"),
      {{"preparation", Json::object()}});
  peer.clear_requests();
  EXPECT_EQ(prepare(), kRefresh);
  // The compensation route being last shows that the refusal ended the reads there, before the
  // conditions, target, policies and approvals.
  EXPECT_EQ(paths().back(), route);
  // With both members the reads go on to the printf adapter.
  test_support::serve_json(
      peer, test_support::runbook_revision_route("/steps/[^/]+/commands/[^/]+/compensation/.*"),
      {{"preparation", Json::object()}, {"compensation", Json::object()}});
  EXPECT_EQ(prepare(), kPrintfUnavailable);
}

}  // namespace grant_prepare_test
}  // namespace
}  // namespace tessaline::terminal_runbook_authorization
