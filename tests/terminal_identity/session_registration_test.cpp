/*
 * Drives register_session against an HTTP peer and judges both what it sends and which answers it
 * accepts. A test signs in first, then either enrolls a device and uses the peer's own sessions
 * route, or installs a route that echoes the posted binding with a chosen change. The sent body is
 * read from the peer's request log, whose last entry is the session request, so logs are cleared
 * where earlier traffic would blur the result. The remaining tests cover a clock before the epoch
 * and arguments refused before anything is sent.
 */
#include "src/terminal_identity/session_registration.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "src/records/canonical_json.h"
#include "src/terminal_identity/enrollment.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_identity {
namespace {
namespace session_registration_test {

struct SessionRegistrationTest : IdentityTest {
  // A sessions route that echoes the binding as a registered session, then
  // lets the test change it.
  void echo_sessions(std::function<void(nlohmann::json&)> change) {
    // The pattern takes any tenant and workspace. The handler holds its own copy of the change,
    // because it runs after this method has returned.
    peer.route("POST", R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/sessions)",
               [change](const httplib::Request& request, httplib::Response& response) {
                 // The handler looks at the binding alone, not at the signature or at whether the
                 // device is enrolled, so tests that use it may pass any well-formed device id.
                 const auto binding = nlohmann::json::parse(request.body)["binding"];
                 nlohmann::json answer = {{"session",
                                           {{"schema_version", 1},
                                            {"tenant_id", binding["tenant_id"]},
                                            {"workspace_id", binding["workspace_id"]},
                                            {"session_id", binding["session_id"]},
                                            {"device_id", binding["device_id"]},
                                            {"owner_id", binding["owner_id"]},
                                            {"label", "Other label"},
                                            {"state", "registered"},
                                            {"created_at", 7}}}};
                 // Runs on the finished answer just before it is sent, so a test may alter one
                 // member, erase the session or replace the whole document.
                 change(answer);
                 response.set_content(answer.dump(), "application/json");
               });
  }
};

// Goes through enrollment and registration with the peer's own routes, then inspects the body that
// was posted.
TEST_F(SessionRegistrationTest, RegistersASessionForTheEnrolledDevice) {
  sign_in();
  const Device device = enroll_device(services(), desktop_api::kApiBase, kScope).value();
  const Session session =
      register_session(services(), desktop_api::kApiBase, kScope, device.device_id).value();
  EXPECT_EQ(session.device_id, device.device_id);
  EXPECT_EQ(session.state, "registered");
  ASSERT_EQ(peer.registered_sessions().size(), 1u);  // the peer checked the signature

  const Json body = Json::parse(peer.requests().back().body);
  // The two members are the binding, which comes first, and the signature over it.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "binding");
  std::vector<std::string> order;
  for (const auto& [name, value] : body["binding"].items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"schema_version", "kind", "tenant_id", "workspace_id",
                                             "owner_id", "device_id", "session_id",
                                             "idempotency_key", "issued_at", "label"}));
  EXPECT_EQ(body["binding"]["session_id"], session.session_id);
  // The binding is sent in table order, but its canonical form sorts the names, so device_id comes
  // first there instead of schema_version.
  EXPECT_TRUE(
      canonical_json_bounded(body["binding"], 65'536).value().starts_with(R"({"device_id":)"));
}

TEST_F(SessionRegistrationTest, EachCallBindsFreshIdsSignedAfresh) {
  sign_in();
  // An empty change leaves the echo as built, which is an answer that registration accepts.
  echo_sessions([](nlohmann::json&) {});
  const std::string device_id = "0F8E1C52-5C59-4D43-9A0A-0C2F6D0B9E10";
  std::vector<Json> bodies;
  for (int i = 0; i < 2; ++i) {
    const Session session =
        register_session(services(), desktop_api::kApiBase, kScope, device_id).value();
    EXPECT_EQ(session.device_id, device_id);  // sent and echoed unchanged
    EXPECT_EQ(session.label, "Other label");  // label and created_at are not compared
    bodies.push_back(Json::parse(peer.requests().back().body));
  }
  EXPECT_NE(bodies[0]["binding"]["session_id"], bodies[1]["binding"]["session_id"]);
  EXPECT_NE(bodies[0]["binding"]["idempotency_key"], bodies[1]["binding"]["idempotency_key"]);
  // The two ids must also differ within one call, so one generated id cannot serve for both.
  EXPECT_NE(bodies[0]["binding"]["session_id"], bodies[0]["binding"]["idempotency_key"]);
  EXPECT_NE(bodies[0]["signature"], bodies[1]["signature"]);
  // In a hyphenated UUID index 14 is the version digit, after 8 digits, a hyphen, 4 digits and a
  // hyphen. A 4 marks a random UUID.
  EXPECT_EQ(bodies[0]["binding"]["session_id"].get<std::string>()[14], '4');
}

TEST_F(SessionRegistrationTest, AnswersThatDoNotEchoTheBindingAreRefused) {
  sign_in();
  // A braced id is a valid UUID and is sent as written. The second row answers with the same UUID
  // without braces and is refused, so ids are compared as text and not by value.
  const std::string device_id = "{0f8e1c52-5c59-4d43-9a0a-0c2f6d0b9e10}";
  // Two refusals are kept apart. A session that can be read but differs from the binding, or is
  // not registered, is a mismatch. One that cannot be read, through a missing member, a null label
  // or a list in place of the object, is invalid metadata. Version 2 reads well and so falls in
  // the first group.
  const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> cases{
      {[](nlohmann::json& a) { a["session"]["state"] = "pending"; }, "Session binding mismatch."},
      {[](nlohmann::json& a) {
         a["session"]["device_id"] = "0f8e1c52-5c59-4d43-9a0a-0c2f6d0b9e10";
       },
       "Session binding mismatch."},
      {[](nlohmann::json& a) { a["session"]["owner_id"] = "user-2"; }, "Session binding mismatch."},
      {[](nlohmann::json& a) { a["session"]["schema_version"] = 2; }, "Session binding mismatch."},
      {[](nlohmann::json& a) { a["session"]["tenant_id"] = "tenant-2"; },
       "Session binding mismatch."},
      {[](nlohmann::json& a) { a["session"]["workspace_id"] = "workspace-2"; },
       "Session binding mismatch."},
      {[](nlohmann::json& a) {
         a["session"]["session_id"] = "7d0e4c2a-9b1f-4e63-8a55-2f1c0b9d3e47";
       },
       "Session binding mismatch."},
      {[](nlohmann::json& a) { a.erase("session"); }, "Invalid session metadata."},
      {[](nlohmann::json& a) { a["session"]["label"] = nullptr; }, "Invalid session metadata."},
      {[](nlohmann::json& a) { a = nlohmann::json::array(); }, "Invalid session metadata."},
  };
  for (const auto& [change, expected] : cases) {
    // Set again for each row, so the answer carries that row's change.
    echo_sessions(change);
    auto session = register_session(services(), desktop_api::kApiBase, kScope, device_id);
    // Every row is judged, so that one accepted answer does not hide the rest.
    EXPECT_EQ(session ? std::string("registered") : session.error().message, expected);
  }
}

TEST_F(SessionRegistrationTest, UnixClockBeforeTheEpochIsInvalidSystemTime) {
  sign_in();
  // Enrollment uses the fixture's ordinary clock, so the clock set to -1 below affects
  // registration alone.
  const std::string device_id = enroll_device(services(), desktop_api::kApiBase, kScope)->device_id;
  const desktop_api::FixedClock before_epoch(-1);
  peer.clear_requests();
  EXPECT_EQ(register_session(services(before_epoch), desktop_api::kApiBase, kScope, device_id)
                .error()
                .message,
            "Invalid system time.");
  // Other requests may have gone out before the clock was read. What must not appear is one to the
  // sessions path, and the loop also holds when the log is empty.
  for (const auto& request : peer.requests()) EXPECT_FALSE(request.path.ends_with("/sessions"));
  // At the epoch the binding is built and sent with issued_at 0.
  const desktop_api::FixedClock epoch(0);
  peer.clear_requests();
  (void)register_session(services(epoch), desktop_api::kApiBase, kScope, device_id);
  // back() on an empty log would be undefined, so the test stops here if nothing was sent. The
  // registration's own result is dropped above because just the sent binding matters.
  ASSERT_FALSE(peer.requests().empty());
  const auto sent = nlohmann::json::parse(peer.requests().back().body);
  EXPECT_EQ(sent["binding"]["issued_at"], 0);
}

TEST_F(SessionRegistrationTest, BadDeviceIdsAndScopesFailBeforeAnyRequest) {
  sign_in();
  // Sign-in may leave requests behind, and the final check needs a log that starts empty.
  peer.clear_requests();
  // The ids are an empty text, one ending in the non-hex g, and one of 31 digits. The scope case
  // below uses 32 valid digits, so its refusal can come from nothing but the slash in the tenant.
  for (const char* id :
       {"", "0f8e1c52-5c59-4d43-9a0a-0c2f6d0b9e1g", "0f8e1c525c594d439a0a0c2f6d0b9e1"})
    EXPECT_EQ(register_session(services(), desktop_api::kApiBase, kScope, id).error().message,
              "Invalid device identity.");
  EXPECT_EQ(register_session(services(), desktop_api::kApiBase, {"t/1", "w"},
                             "0f8e1c525c594d439a0a0c2f6d0b9e10")
                .error()
                .message,
            "Invalid terminal scope.");
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace session_registration_test
}  // namespace
}  // namespace tessaline::terminal_identity
