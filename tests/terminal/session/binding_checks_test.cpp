// The session binding checks: the reference's shape, the online check
// against the peer's workspace, devices and sessions, and the recording
// check's offline fallback.
#include <fstream>

#include "common/url.h"
#include "tests/support/process.h"
#include "tests/terminal/session/terminal_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace binding_checks_test {

using BindingChecks = TerminalCommandTest;

// Returns the refusal's message, or an empty string for a pass, so both outcomes fit one
// comparison. The check takes the reference alone, without client or identity loader.
std::string shape_failure(const session::SessionReference& reference) {
  auto checked = binding::validate_binding_identity(reference);
  return checked ? "" : checked.error().message;
}

// The first fault in the order scope, device, session, origin decides the message. Cases with two
// faults show it: a bad tenant together with a bad device reports the scope.
TEST(BindingChecksShape, ScopeThenDeviceThenSessionThenOrigin) {
  const session::SessionReference valid = TerminalCommandTest::reference_record();
  // The unchanged record has to pass, or the cases below could be refused for a reason other than
  // their own.
  EXPECT_EQ(shape_failure(valid), "");
  // The bad device ends in g, which is no hex digit, and the bad session has 31 hex digits instead
  // of 32. Upper-case, braced and urn forms of a UUID pass here, although the online check may
  // still not find them. An origin must be the bare origin text, so a trailing slash is enough to
  // refuse it.
  const struct {
    const char* name;
    std::function<void(session::SessionReference&)> change;
    const char* expected;
  } cases[] = {
      {"scope before device",
       [](auto& r) {
         r.scope.tenant_id = "bad tenant";
         r.device_id = "not a device id";
       },
       "Invalid terminal scope."},
      {"empty workspace", [](auto& r) { r.scope.workspace_id = ""; }, "Invalid terminal scope."},
      {"129-byte tenant", [](auto& r) { r.scope.tenant_id.assign(129, 't'); },
       "Invalid terminal scope."},
      {"device before session",
       [](auto& r) {
         r.device_id = "6f1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f4g";
         r.session_id = "";
       },
       "Invalid device identity."},
      {"session", [](auto& r) { r.session_id = "9b2d7c1e5a4f4e3b8c6d1f0e2a3b4c5"; },
       "Invalid session identity."},
      {"upper-case device", [](auto& r) { r.device_id = "6F1C2F4E-3B7A-4D2E-9A51-0C8B7D6E5F40"; },
       ""},
      {"braced device", [](auto& r) { r.device_id = "{6f1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f40}"; },
       ""},
      {"urn session",
       [](auto& r) { r.session_id = "urn:uuid:9b2d7c1e-5a4f-4e3b-8c6d-1f0e2a3b4c5d"; }, ""},
      {"origin with slash", [](auto& r) { r.origin = "http://127.0.0.1:8787/"; },
       "Invalid API origin."},
  };
  for (const auto& c : cases) {
    // Every case changes its own new copy, so no fault carries over to the next.
    session::SessionReference changed = TerminalCommandTest::reference_record();
    c.change(changed);
    EXPECT_EQ(shape_failure(changed), c.expected) << c.name;
  }
}

// node's URL decides which origin texts are their own origin; the check
// must agree on every one (a host our parser refuses as an internationalised
// name is refused either way).
TEST(BindingChecksShape, OriginsAgreeWithNodesUrlOrigin) {
  std::ifstream file(
      tessaline::test_support::source_path("tests/fixtures/binding_origin/origins.json"));
  const Json entries = Json::parse(file);
  // Guards against a fixture that was cut short, where the loop would compare little or nothing.
  ASSERT_GT(entries.size(), 40u);
  for (const Json& entry : entries) {
    const std::string input = entry["input"];
    const bool node_accepts = entry.contains("origin") && entry["origin"] == input;
    // The rest of the record is valid, so only the origin can cause a refusal.
    session::SessionReference r = TerminalCommandTest::reference_record();
    r.origin = input;
    EXPECT_EQ(shape_failure(r), node_accepts ? "" : "Invalid API origin.") << input;
    auto parsed = url::parse(input);
    // Compared only where both sides give an origin, since our parser may refuse a name that node
    // takes.
    if (parsed && entry.contains("origin")) {
      EXPECT_EQ(parsed->origin(), entry["origin"]) << input;
    }
    // The other direction is strict: what node cannot parse, our parser must refuse too.
    if (!entry.contains("origin")) {
      EXPECT_FALSE(parsed) << input;
    }
  }
}

TEST_F(BindingChecks, ShapeFaultsSendNoRequest) {
  sign_in();
  // Signing in may leave requests in the log, and the check for an empty log below must count only
  // those of the binding check.
  peer.clear_requests();
  session::SessionReference r = reference_record();
  // A URL parser puts the scheme in lower case, so this text differs from its own origin.
  r.origin = "HTTP://127.0.0.1:8787";
  EXPECT_EQ(binding::check_session_device_binding(client(), kApp, services.load_identity, r, true)
                .error()
                .message,
            "Invalid API origin.");
  EXPECT_TRUE(peer.requests().empty());
  // The identity loader was not called either, so the shape check has to stay ahead of both the
  // loader and the requests.
  EXPECT_EQ(identity_loads, 0);
}

TEST_F(BindingChecks, VerifiedBindingIsRememberedForRecordings) {
  sign_in();
  const auto checked = binding::check_session_device_binding(client(), kApp, services.load_identity,
                                                             reference_record(), true);
  ASSERT_TRUE(checked) << checked.error().message;
  const session::Binding& b = checked->binding;
  EXPECT_EQ(b.origin, kOrigin);
  EXPECT_EQ(b.tenant_id, kTenant);
  EXPECT_EQ(b.workspace_id, kWorkspace);
  EXPECT_EQ(b.owner_id, "user-1");
  EXPECT_EQ(b.device_id, kDevice);
  EXPECT_EQ(b.session_id, kSession);
  // The binding carries the generation of the account session it was checked under, which is how a
  // later switch of account can be noticed.
  EXPECT_EQ(b.account_generation, client().account_generation());
  EXPECT_TRUE(checked->requester_access);
  // The sum covers the workspace, device list and session list, so repeating one of these requests
  // would show up here.
  EXPECT_EQ(
      requests_to("/workspaces/workspace-1") + requests_to("/devices") + requests_to("/sessions"),
      3u);
  // The passed check itself leaves this record in the client. The offline fallback of the
  // recording check depends on it.
  EXPECT_TRUE(
      client().check_offline_recording_authority(kOrigin, kTenant, kWorkspace, kDevice, kSession));
}

TEST_F(BindingChecks, RolesOtherThanOwnerAndRequesterAreReadOnly) {
  sign_in();
  // A role that is null or a number does not fail the check. It only gives no requester access,
  // like an unknown name.
  for (const Json& role : {Json("requester"), Json("viewer"), Json(nullptr), Json(1)}) {
    change_records([&](Json& w, Json&, Json&) { w["role"] = role; });
    const auto checked = binding::check_session_device_binding(
        client(), kApp, services.load_identity, reference_record(), true);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->requester_access, role == "requester") << role.dump();
  }
  // A missing role has to read like an unknown one: the check passes, without requester access.
  change_records([&](Json& w, Json&, Json&) { w.erase("role"); });
  EXPECT_FALSE(binding::check_session_device_binding(client(), kApp, services.load_identity,
                                                     reference_record(), true)
                   ->requester_access);
}

TEST_F(BindingChecks, RegistrationsAndMismatches) {
  sign_in();
  const char* kMismatch = "Terminal account, scope or device binding mismatch.";
  // The change gets the peer's workspace, device list and session list, in that order. An entry
  // that cannot be found by its id is "unavailable", while one that is found but disagrees is a
  // mismatch. Device edits use the first entry and session edits the last, so the records under
  // test must keep those places. Version 1.0 compares equal to 1 as a JSON number, so the check
  // must look at the type as well.
  const struct {
    const char* name;
    std::function<void(Json&, Json&, Json&)> change;
    const char* expected;
  } cases[] = {
      {"no devices", [](Json&, Json& d, Json&) { d = Json::array(); },
       "Registered device unavailable."},
      {"devices not a list", [](Json&, Json& d, Json&) { d = Json::object(); },
       "Registered device unavailable."},
      {"other device", [](Json&, Json& d, Json&) { d[0]["device_id"] = kSession; },
       "Registered device unavailable."},
      {"no sessions", [](Json&, Json&, Json& s) { s = Json::array(); },
       "Registered session unavailable."},
      {"revoked device", [](Json&, Json& d, Json&) { d[0]["status"] = "revoked"; }, kMismatch},
      {"device of another owner", [](Json&, Json& d, Json&) { d[0]["owner_id"] = "user-2"; },
       kMismatch},
      {"another key", [](Json&, Json& d, Json&) { d[0]["public_key"] = "other"; }, kMismatch},
      {"session on another device",
       [](Json&, Json&, Json& s) {
         s.back()["device_id"] = "6f1c2f4e-3b7a-4d2e-9a51-000000000000";
       },
       kMismatch},
      {"session of another owner", [](Json&, Json&, Json& s) { s.back()["owner_id"] = "user-2"; },
       kMismatch},
      {"closed session", [](Json&, Json&, Json& s) { s.back()["state"] = "closed"; }, kMismatch},
      {"workspace version 2", [](Json& w, Json&, Json&) { w["schema_version"] = 2; }, kMismatch},
      {"device version 1.0", [](Json&, Json& d, Json&) { d[0]["schema_version"] = 1.0; },
       kMismatch},
      {"session version text", [](Json&, Json&, Json& s) { s.back()["schema_version"] = "1"; },
       kMismatch},
      {"workspace of another tenant", [](Json& w, Json&, Json&) { w["tenant_id"] = "Tenant-1"; },
       kMismatch},
  };
  for (const auto& c : cases) {
    // Changes apply to the peer's current records, so without the reset the device list emptied by
    // the first case would stay empty and hide the later faults.
    reset_records();
    change_records(c.change);
    const auto checked = binding::check_session_device_binding(
        client(), kApp, services.load_identity, reference_record(), true);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, c.expected) << c.name;
  }
  // A shape that passes but is not the text the API lists.
  reset_records();
  session::SessionReference upper = reference_record();
  // The shape check takes a UUID in either case, but the lookup compares the text, so this device
  // is not found.
  upper.device_id = "6F1C2F4E-3B7A-4D2E-9A51-0C8B7D6E5F40";
  EXPECT_EQ(
      binding::check_session_device_binding(client(), kApp, services.load_identity, upper, true)
          .error()
          .message,
      "Registered device unavailable.");
}

TEST_F(BindingChecks, AccountSwitchDuringTheCheckIsAMismatch) {
  sign_in();
  const std::string other = peer.issue_session("user-2");
  auto& api = client();
  // The switch lands after the check read the generation and the signed-in
  // user, between its requests: every answer is well formed, and only the
  // generation tells.
  const binding::DeviceIdentityLoader switching =
      [&](desktop_api::DesktopApiClient& c, std::string_view application, std::string_view origin,
          const policy::Scope& scope, bool create) -> Result<terminal_identity::DeviceIdentity> {
    // The real loader runs while the first user is still signed in, so the identity it gives is
    // valid. The switch happens before it is handed back, and whatever the check does next runs
    // under user-2.
    auto identity = services.load_identity(c, application, origin, scope, create);
    (void)api.apply_session_change(SecretString("quarrymint_session=" + other), false, 0);
    return identity;
  };
  const auto checked =
      binding::check_session_device_binding(api, kApp, switching, reference_record(), true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Terminal account, scope or device binding mismatch.");
  // A check that ends in a mismatch must not leave an authority that a later recording could rest
  // on.
  EXPECT_FALSE(
      api.check_offline_recording_authority(kOrigin, kTenant, kWorkspace, kDevice, kSession));
  // A switch while a request is in flight is refused by the request itself,
  // and its sentence passes through unchanged.
  const std::string third = peer.issue_session("user-1");
  // The peer runs the hook when the sessions request arrives, so the account changes after that
  // request was sent and before its answer is read.
  peer.set_request_hook([&](const httplib::Request& request) {
    if (request.path.ends_with("/sessions")) {
      (void)api.apply_session_change(SecretString("quarrymint_session=" + third), false, 0);
    }
  });
  const auto during = binding::check_session_device_binding(api, kApp, services.load_identity,
                                                            reference_record(), true);
  // The hook refers to locals of this test, while the peer belongs to the fixture and outlives
  // them, so it is removed before the test ends.
  peer.set_request_hook({});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message, "Account session changed during this request.");
}

TEST_F(BindingChecks, RefusedRequestEndsTheCheckWithItsSentence) {
  sign_in();
  // A 404 is still an answer, so the API counts as reachable. The online check and the recording
  // check must both report the refusal as it is.
  peer.route("GET", R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+)/devices)",
             [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  EXPECT_EQ(binding::check_session_device_binding(client(), kApp, services.load_identity,
                                                  reference_record(), true)
                .error()
                .message,
            "Terminal metadata request denied (404).");
  // A refusal is never answered from a remembered binding.
  EXPECT_EQ(binding::verify_recording_authority(client(), kApp, services.load_identity,
                                                reference_record())
                .error()
                .message,
            "Terminal metadata request denied (404).");
}

TEST_F(BindingChecks, RecordingCheckFallsBackOnlyWhenTheApiIsUnreachable) {
  sign_in();
  // This online pass has two uses: it shows that a reachable API is asked, and it leaves the
  // remembered binding that the offline part needs.
  const auto online = binding::verify_recording_authority(client(), kApp, services.load_identity,
                                                          reference_record());
  ASSERT_TRUE(online) << online.error().message;
  EXPECT_FALSE(online->offline);
  // The API goes away: the identity fetch cannot reach it.
  peer.stop();
  const auto offline = binding::verify_recording_authority(client(), kApp, services.load_identity,
                                                           reference_record());
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_TRUE(offline->offline);
  // With the peer stopped, the owner can only come from the remembered binding.
  EXPECT_EQ(offline->binding.owner_id, "user-1");
  // This session was never checked online. The fallback is tried but finds no record, so the
  // message is about the missing authority and not about the connection.
  EXPECT_EQ(binding::verify_recording_authority(client(), kApp, services.load_identity,
                                                reference_record(session_uuid(3)))
                .error()
                .message,
            "No prior verified local recording authority for this session.");
}

TEST_F(BindingChecks, FallbackFollowsTheErrorKindNotItsWords) {
  sign_in();
  // Leaves a remembered binding, without which the unreachable case below would have nothing to
  // fall back on.
  ASSERT_TRUE(binding::verify_recording_authority(client(), kApp, services.load_identity,
                                                  reference_record()));
  // Builds a loader that ignores its arguments and fails with the given error. The error is
  // captured by value because the loader is called after this function has returned.
  const auto failing = [](Error error) -> binding::DeviceIdentityLoader {
    return [error](auto&&...) -> Result<terminal_identity::DeviceIdentity> { return fail(error); };
  };
  // An Error built from a message alone gets the default kind. Even with the wording of a
  // connection failure it is passed on unchanged, although a remembered binding exists.
  const auto same_words = binding::verify_recording_authority(
      client(), kApp, failing(Error{"Unable to reach the API: made up"}), reference_record());
  ASSERT_FALSE(same_words);
  EXPECT_EQ(same_words.error().message, "Unable to reach the API: made up");
  // The reverse case: the words say nothing, and the kind alone leads to the offline answer. A
  // check that searched the message text would fail one of these two.
  const auto unreachable = binding::verify_recording_authority(
      client(), kApp, failing(Error{"Any words.", Error::Kind::api_unreachable}),
      reference_record());
  ASSERT_TRUE(unreachable) << unreachable.error().message;
  EXPECT_TRUE(unreachable->offline);
}

}  // namespace binding_checks_test
}  // namespace
}  // namespace tessaline::terminal::testing
