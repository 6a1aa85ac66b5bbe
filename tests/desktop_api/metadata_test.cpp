/*
 * Sends terminal metadata requests to the local peer and checks both what the caller gets back and
 * what the peer saw. Routes, origins, limits and proof bodies are checked first, and an empty
 * peer.requests() shows that a refused call never reached the network. Calls that pass go out with
 * the fixture client's session, and their status, size and JSON then decide the result. Tests that
 * need a special reply install a route on the peer before making the call. The peer's request list
 * grows through a test, so the checks for an empty list have to come before the first call that is
 * sent.
 */
#include "src/desktop_api/metadata.h"

#include "tests/desktop_api/hosted_api_fixture.h"

namespace tessaline::desktop_api {
namespace {
namespace metadata_test {

using MetadataRequest = HostedApiTest;

// The proof and consent bodies below must name the same tenant t1 and workspace w1 as this path,
// or they are refused before sending.
const char kWorkspace[] = "/api/terminal/tenants/t1/workspaces/w1";

// A success gives an empty string, so comparing with an expected message also fails when a call
// succeeds by surprise.
std::string error_of(const Result<Json>& result) {
  return result ? "" : result.error().message;
}

TEST_F(MetadataRequest, RouteForms) {
  // The trailing slash alone makes this route invalid; "/api/auth/me" without it is accepted in
  // the tests below.
  EXPECT_EQ(error_of(terminal_metadata_request(*client, kApiBase, "/api/auth/me/", std::nullopt,
                                               std::nullopt)),
            "Invalid terminal metadata route.");
  EXPECT_EQ(error_of(terminal_metadata_request(*client, kApiBase, "/api/auth/login", Json::object(),
                                               std::nullopt)),
            "Invalid terminal metadata route.");
  EXPECT_EQ(error_of(terminal_metadata_request(*client, "http://localhost:9999", "/api/terminal/x",
                                               std::nullopt, std::nullopt)),
            "The desktop API origin is not allowed.");
  // Dots alone pass the scope check; the route they make names another
  // path once parsed, so it is never sent.
  for (const char* route : {"/api/terminal/tenants/../workspaces/w/devices",
                            "/api/terminal/tenants/t1/workspaces/%2e/devices",
                            "/api/terminal/tenants/t1/workspaces/w1/sessions/a\\..\\b"}) {
    // The three routes hide a dot segment in different ways: plainly, as the percent-encoded
    // "%2e", and between backslashes, which URL parsers treat as slashes in an http address.
    EXPECT_EQ(
        error_of(terminal_metadata_request(*client, kApiBase, route, std::nullopt, std::nullopt)),
        "Invalid terminal metadata route.")
        << route;
  }
  // Must stay ahead of the next call, which is sent and would fill the list.
  EXPECT_TRUE(peer.requests().empty());
  // "/api/terminal/" alone passes the route form and reaches the API.
  EXPECT_EQ(error_of(terminal_metadata_request(*client, kApiBase, "/api/terminal/", std::nullopt,
                                               std::nullopt)),
            "Terminal metadata request denied (404).");
}

TEST_F(MetadataRequest, SignedInReadAndRequestShape) {
  ASSERT_TRUE(login());
  // The base ends in two extra slashes, yet the path seen by the peer starts with a single one, so
  // they are dropped before the route is joined on.
  auto devices =
      terminal_metadata_request(*client, std::string(kApiBase) + "//",
                                std::string(kWorkspace) + "/devices", std::nullopt, std::nullopt);
  ASSERT_TRUE(devices) << devices.error().message;
  // The workspace's device list, which holds no device of w1 yet.
  EXPECT_EQ(devices->dump(), R"({"devices":[]})");
  const auto seen = peer.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, std::string(kWorkspace) + "/devices");
  // The content type is sent on this GET as well, although it has no body.
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_TRUE(seen.body.empty());

  auto me = terminal_metadata_request_limited(*client, kApiBase, "/api/auth/me", 4096);
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ((*me)["user"]["email"], "ada@example.test");
}

TEST_F(MetadataRequest, PostBodyIsCompactInValueOrder) {
  // The placeholder proofs are not signed: an echo stands in for the
  // command-grant routes, which would refuse them.
  peer.route("POST", std::string(kWorkspace) + "/command-grants.*",
             [](const httplib::Request& request, httplib::Response& response) {
               response.set_content(Json{{"echo", request.body}}.dump(), "application/json");
             });
  ASSERT_TRUE(login());
  // The keys are added out of alphabetical order on purpose: the body checked below must keep
  // "zeta" before "alpha" and "b" before "a", so a JSON type that sorts its keys would fail here.
  Json body = Json::object();
  body["zeta"] = 1;
  body["alpha"] = {{"b", true}, {"a", nullptr}};
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The kind goes with the route: a consume request is posted to ".../consume", while the bare
  // command-grants route takes a "command_grant_request" in a later test.
  Json proof = {
      {"request",
       {{"kind", "command_consume_request"}, {"tenant_id", "t1"}, {"workspace_id", "w1"}}},
      {"signature", "sig"}};
  auto reply = parse_native_command_proof_request(
      *client, kApiBase, std::string(kWorkspace) + "/command-grants/" + id + "/consume", proof);
  ASSERT_TRUE(reply) << reply.error().message;
  // The proof has to arrive byte for byte as dump() writes it, with no added blanks and no
  // reordered keys.
  EXPECT_EQ(peer.requests().back().body, proof.dump());
  // A body given to the general call turns the request into a POST; with nullopt the same call
  // sends a GET.
  auto plain = terminal_metadata_request(
      *client, kApiBase, std::string(kWorkspace) + "/command-grants", body, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(peer.requests().back().body, R"({"zeta":1,"alpha":{"b":true,"a":null}})");
  EXPECT_EQ(peer.requests().back().method, "POST");
}

TEST_F(MetadataRequest, StatusAndBodyOutcomes) {
  auto get = [&](const std::string& route, std::optional<std::size_t> limit = std::nullopt) {
    return terminal_metadata_request(*client, kApiBase, route, std::nullopt, limit);
  };
  // The peer's test routes sit under /api/test; reach them through a
  // terminal route that the peer does not know, then through the executor.
  EXPECT_EQ(error_of(get("/api/terminal/missing")), "Terminal metadata request denied (404).");
  ASSERT_TRUE(login());
  // The client still holds its cookie after this, but the peer no longer accepts it, so the next
  // call gets a 401 from the server and not a local refusal.
  peer.revoke_all_sessions();
  EXPECT_EQ(error_of(get(std::string(kWorkspace) + "/devices")),
            "Terminal metadata request denied (401).");
  EXPECT_FALSE(session());  // a 401 signs the desktop out
}

// Callers branch on the kind, never on the sentence: only a 404 is
// not_found, every other denial keeps the plain kind.
TEST_F(MetadataRequest, OnlyA404IsNotFound) {
  // The status comes from the last part of the path, so ".../status/410" answers 410. One route
  // serves the whole list below.
  peer.route("GET", "/api/terminal/status/(\\d+)",
             [](const httplib::Request& request, httplib::Response& response) {
               response.status = std::stoi(request.matches[1]);
               response.set_content(R"({"error":"status"})", "application/json");
             });
  for (const int status : {404, 400, 403, 410, 500}) {
    const auto reply = terminal_metadata_request(*client, kApiBase,
                                                 "/api/terminal/status/" + std::to_string(status),
                                                 std::nullopt, std::nullopt);
    ASSERT_FALSE(reply) << status;
    EXPECT_EQ(reply.error().message,
              "Terminal metadata request denied (" + std::to_string(status) + ").");
    EXPECT_EQ(reply.error().kind, status == 404 ? Error::Kind::not_found : Error::Kind::other)
        << status;
  }
}

TEST_F(MetadataRequest, LimitsAndBoundedChecksComeFirst) {
  // Zero and 2,097,153 are both refused, and 2,097,152 (2 MiB) is the largest limit accepted.
  EXPECT_EQ(error_of(terminal_metadata_request_limited(*client, kApiBase, "/api/auth/me", 0)),
            "Terminal metadata limit invalid.");
  EXPECT_EQ(
      error_of(terminal_metadata_request_limited(*client, kApiBase, "/api/auth/me", 2'097'153)),
      "Terminal metadata limit invalid.");
  // Neither limit above led to a request, so the limit is checked before anything is sent.
  EXPECT_TRUE(peer.requests().empty());
  // Nobody is signed in, so the 401 shows that this limit passed the check and the request went
  // out.
  EXPECT_EQ(
      error_of(terminal_metadata_request_limited(*client, kApiBase, "/api/auth/me", 2'097'152)),
      "Terminal metadata request denied (401).");
  // The reply is again a 401, but its body is longer than one byte: the size error comes before
  // the status error.
  EXPECT_EQ(error_of(terminal_metadata_request_limited(*client, kApiBase, "/api/auth/me", 1)),
            "Terminal metadata response exceeds memory limit.");
  peer.set_garbage(true);
  // The reply fits in 4096 bytes, so the failure is about its content. The call without a limit
  // below must report the same.
  EXPECT_EQ(error_of(terminal_metadata_request_limited(*client, kApiBase, "/api/auth/me", 4096)),
            "Invalid terminal metadata response.");
  EXPECT_EQ(error_of(terminal_metadata_request(*client, kApiBase, "/api/auth/me", std::nullopt,
                                               std::nullopt)),
            "Invalid terminal metadata response.");
}

TEST_F(MetadataRequest, EmptyAndNullBodies) {
  // Answers the status named in the path and sets no body, so 204 and 200 can both be tried with
  // nothing to parse.
  peer.route("GET", "/api/terminal/empty/(\\d+)",
             [](const httplib::Request& request, httplib::Response& response) {
               response.status = std::stoi(request.matches[1]);
             });
  peer.route("GET", "/api/terminal/null", [](const httplib::Request&, httplib::Response& response) {
    // The blanks around the value are legal JSON and must not make the reply invalid.
    response.set_content(" null ", "application/json");
  });
  peer.route("GET", "/api/terminal/big404",
             [](const httplib::Request&, httplib::Response& response) {
               response.status = 404;
               response.set_content(std::string(70'000, 'x'), "text/plain");
             });
  // An empty body is no JSON value, so even a success status gives an error and not a null result.
  EXPECT_EQ(error_of(terminal_metadata_request(*client, kApiBase, "/api/terminal/empty/204",
                                               std::nullopt, std::nullopt)),
            "Invalid terminal metadata response.");
  EXPECT_EQ(error_of(terminal_metadata_request(*client, kApiBase, "/api/terminal/empty/200",
                                               std::nullopt, std::nullopt)),
            "Invalid terminal metadata response.");
  auto null = terminal_metadata_request(*client, kApiBase, "/api/terminal/null", std::nullopt,
                                        std::nullopt);
  ASSERT_TRUE(null) << null.error().message;
  // A JSON null is a successful result that holds null, which callers must tell apart from an
  // error.
  EXPECT_TRUE(null->is_null());
  // The body has 70,000 bytes against a limit of 65,536, so the size is reported and the 404 is
  // not.
  EXPECT_EQ(error_of(terminal_metadata_request_limited(*client, kApiBase, "/api/terminal/big404",
                                                       65'536)),
            "Terminal metadata response exceeds memory limit.");
}

TEST_F(MetadataRequest, ProofAndConsentChecksBeforeSending) {
  const std::string grants = std::string(kWorkspace) + "/command-grants";
  Json proof = {
      {"request", {{"kind", "command_grant_request"}, {"tenant_id", "t1"}, {"workspace_id", "w1"}}},
      {"signature", "sig"}};
  // Each variant is a copy of the valid proof with one change, so a refusal can only come from
  // that change: an extra key, a signature that is no string, or a tenant other than the route's.
  Json third = proof;
  third["extra"] = true;
  Json numeric = proof;
  numeric["signature"] = 5;
  Json other_tenant = proof;
  other_tenant["request"]["tenant_id"] = "t2";
  // The same id in lower case is accepted in the compact-body test, so only the upper-case letters
  // make this route invalid.
  const std::string upper = grants + "/0F8FAD5B-D9CB-469F-A165-70867728950E/consume";
  for (auto [route, body] :
       {std::pair{grants, third}, std::pair{grants, numeric}, std::pair{grants, other_tenant},
        std::pair{upper, proof}, std::pair{grants + "/x", proof}}) {
    EXPECT_EQ(error_of(parse_native_command_proof_request(*client, kApiBase, route, body)),
              "Invalid native command proof request.")
        << route << " " << body.dump();
  }
  // The intent is an empty object, so it has no kind, tenant or workspace to match with the route.
  EXPECT_EQ(error_of(request_provider_consent_metadata(
                *client, kApiBase, std::string(kWorkspace) + "/providers/consents",
                Json{{"intent", Json::object()}, {"signature", "s"}})),
            "Invalid native provider consent metadata request.");
  // All the refusals above happened without a request. This has to be checked before login(),
  // which sends one.
  EXPECT_TRUE(peer.requests().empty());

  ASSERT_TRUE(login());
  // The peer's own consent route answers this one, so the intent carries the full set of fields;
  // the over-limit test gets by with three because its reply is canned.
  Json consent = {{"intent",
                   {{"kind", "provider_consent"},
                    {"tenant_id", "t1"},
                    {"workspace_id", "w1"},
                    {"consent_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                    {"issued_at", 1'700'000'000u},
                    {"operation", Json::object()}}},
                  {"signature", "s"}};
  auto accepted = request_provider_consent_metadata(
      *client, kApiBase, std::string(kWorkspace) + "/providers/consents", consent);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ((*accepted)["consent"]["state"], "recorded");
  // A proof that passes the checks is sent; the grant route refuses its
  // placeholder signature.
  EXPECT_EQ(error_of(parse_native_command_proof_request(*client, kApiBase, grants, proof)),
            "Terminal metadata request denied (403).");
  // The 403 alone could be mistaken for a local refusal; the recorded path proves that the proof
  // reached the peer.
  EXPECT_EQ(peer.requests().back().path, grants);
}

TEST_F(MetadataRequest, ConsentReplyOverLimitIsRefused) {
  ASSERT_TRUE(login());
  peer.route("POST", "/api/terminal/tenants/t2/workspaces/w2/providers/consents",
             [](const httplib::Request&, httplib::Response& response) {
               // 65,537 blanks are one byte more than 65,536. The caller passes no limit, so the
               // bound comes from the consent call itself. The expected message also shows that
               // size is judged before the blanks could fail as JSON.
               response.set_content(std::string(65'537, ' '), "application/json");
             });
  // Tenant and workspace match the route, t2 and w2, so the request passes the local checks and
  // the reply is what gets refused.
  Json consent = {
      {"intent", {{"kind", "provider_consent"}, {"tenant_id", "t2"}, {"workspace_id", "w2"}}},
      {"signature", "s"}};
  EXPECT_EQ(
      error_of(request_provider_consent_metadata(
          *client, kApiBase, "/api/terminal/tenants/t2/workspaces/w2/providers/consents", consent)),
      "Terminal metadata response exceeds memory limit.");
}

}  // namespace metadata_test
}  // namespace
}  // namespace tessaline::desktop_api
