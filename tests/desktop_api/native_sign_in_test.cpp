// The native sign-in requests against the HTTPS stand-in: the operation
// table, the request each operation sends, and the strict checks of the
// reply (status, type, length, cookie, UTF-8) in both families.
#include "src/desktop_api/native_sign_in.h"

#include "tests/support/sign_in_fixture.h"

namespace tessaline::sign_in_test {
namespace {
namespace native_sign_in_test {

using desktop_api::post_native_google_sign_in;
using desktop_api::post_native_sign_in;

constexpr char kInvalid[] = "Organization sign-in response invalid.";
// The Google calls give this one sentence for many different causes, so a test that expects it
// can't tell which check refused the reply.
constexpr char kGoogleUnverified[] =
    "Google sign-in could not be verified. Try again or check your linked identity in Account "
    "security after your existing sign-in.";

// Pairs the two families so that one canned reply can be tried on both: org() and google() differ
// only in the function they call.
struct NativeSignIn : SignInTest {
  // Answers every native operation of both families with `handler`.
  void answer_with(test_support::hosted_api::Peer::Handler handler) {
    // Installs the handler on four routes, two families by two methods. A test may call this
    // again, and the newest handler then has to answer. Whatever a handler captures by reference
    // must live until its last request is done.
    for (const char* family : {"oidc", "google"}) {
      for (const char* method : {"GET", "POST"}) {
        peer->route(method, std::string("/api/auth/") + family + "/native/.*", handler);
      }
    }
  }
  // The default "{}" suits the POST operations. A "status" call must pass nullopt, because that
  // operation takes no body.
  Result<desktop_api::NativeSignInReply> org(std::string_view operation,
                                             std::optional<std::string_view> body = "{}") {
    return post_native_sign_in(*client, kApiBase, operation, body);
  }
  Result<desktop_api::NativeSignInReply> google(std::string_view operation,
                                                std::optional<std::string_view> body = "{}") {
    return post_native_google_sign_in(*client, kApiBase, operation, body);
  }
};

TEST_F(NativeSignIn, OperationTableIsCheckedBeforeAnyRequest) {
  // One byte over the largest body allowed and exactly that size: 8,193 is refused without a
  // request, 8,192 is sent.
  const std::string big(8'193, ' ');
  const std::string limit(8'192, ' ');
  struct Case {
    std::string_view operation;
    std::optional<std::string_view> body;
  };
  // The cases are a body where none is allowed, three operations lacking their body, a name in the
  // wrong case, an unknown name and a body that is too long.
  for (const Case& c : std::vector<Case>{{"status", "{}"},
                                         {"start", std::nullopt},
                                         {"complete", std::nullopt},
                                         {"unlink", std::nullopt},
                                         {"Status", std::nullopt},
                                         {"link", "{}"},
                                         {"start", big}}) {
    EXPECT_EQ(org(c.operation, c.body).error().message,
              "Invalid native organization sign-in operation.")
        << c.operation;
    EXPECT_EQ(google(c.operation, c.body).error().message, "Invalid Google sign-in operation.")
        << c.operation;
  }
  // Counts every API path, so it covers both families at once and must come before the call that
  // is sent.
  EXPECT_EQ(requests_to("/api/"), 0u);
  // 8,192 bytes are sent (the stand-in refuses the body as JSON, which is
  // the server's business).
  EXPECT_EQ(org("start", limit).error().message,
            "Organization sign-in could not be verified. Check your linked identity and try "
            "again.");
  // Exactly one request shows that the refusal above came from the server's reply and that it was
  // not tried again.
  EXPECT_EQ(requests_to("/api/auth/oidc/native/start"), 1u);
}

TEST_F(NativeSignIn, RefusedApiBase) {
  // A base made of blanks is refused by both families. Only the Google one has its sentence
  // checked.
  EXPECT_FALSE(post_native_sign_in(*client, "   ", "status", std::nullopt));
  EXPECT_EQ(post_native_google_sign_in(*client, "   ", "status", std::nullopt).error().message,
            "Google sign-in API origin invalid.");
  // A well-formed HTTPS address is not enough: the origin must also be one the client allows.
  EXPECT_EQ(post_native_google_sign_in(*client, "https://example.com", "status", std::nullopt)
                .error()
                .message,
            "Google sign-in API origin invalid.");
}

TEST_F(NativeSignIn, RequestsCarryMethodHeadersAndHeldCookie) {
  // Sent before a session is held, so this first request must carry no Cookie header.
  ASSERT_TRUE(org("status", std::nullopt));
  ASSERT_TRUE(client->apply_session_change(SecretString("quarrymint_session=abc"), false, 0));
  ASSERT_TRUE(org("unlink", "{}"));
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The status request has no body and so no Content-Type; the unlink request below has both.
  EXPECT_EQ(requests[0].header_count("Content-Type"), 0u);
  EXPECT_EQ(requests[0].header_count("Cookie"), 0u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Cookie"), "quarrymint_session=abc");
  EXPECT_EQ(requests[1].body, "{}");
  for (const auto& request : requests) EXPECT_EQ(request.header("Accept"), "application/json");
}

// Each case changes the head of the reply around a fixed "{}" body and runs it through both
// families, so a result depends on status, type, cookies and operation alone.
TEST_F(NativeSignIn, ReplyHeadChecks) {
  struct Case {
    int status;
    std::string type;  // empty: none
    std::vector<std::string> cookies;
    std::string operation;
    std::string org;     // "" = accepted
    std::string google;  // "" = accepted
  };
  const std::string good_cookie = "quarrymint_session=v1; Path=/; Secure; HttpOnly; SameSite=Lax";
  const std::string org_unverified =
      "Organization sign-in could not be verified. Check your linked identity and try again.";
  // The type must be lower-case "application/json" right up to any semicolon, so a blank before it
  // is refused. A cookie is accepted only on "complete", alone, with a value and the required
  // attributes, whose letter case does not matter. In the last case the name and equals sign take
  // 19 bytes and the value 4,078, which makes 4,097, one more than 4,096.
  const std::vector<Case> cases{
      {200, "application/json", {}, "unlink", "", ""},
      {200, "application/json;charset=utf-8", {}, "unlink", "", ""},
      {200, "application/json ;charset=utf-8", {}, "unlink", kInvalid, kGoogleUnverified},
      {200, "APPLICATION/JSON", {}, "unlink", kInvalid, kGoogleUnverified},
      {200, "text/plain", {}, "unlink", kInvalid, kGoogleUnverified},
      {200, "", {}, "unlink", kInvalid, kGoogleUnverified},
      {204, "application/json", {}, "unlink", kInvalid, kGoogleUnverified},
      {302, "application/json", {}, "unlink", org_unverified, kGoogleUnverified},
      {403, "application/json", {}, "complete", org_unverified, kGoogleUnverified},
      {429,
       "application/json",
       {},
       "unlink",
       "Too many sign-in attempts. Wait a few minutes and try again.",
       "Too many sign-in attempts. Wait a few minutes and try again."},
      {503,
       "application/json",
       {},
       "unlink",
       "Organization sign-in is unavailable. You can use your password.",
       "Google sign-in is unavailable. Check your connection and try again."},
      {500, "application/json", {}, "unlink", org_unverified, kGoogleUnverified},
      {200, "application/json", {good_cookie}, "complete", "", ""},
      {200,
       "application/json",
       {"quarrymint_session=v1; path=/; secure; httponly; samesite=lax; Max-Age=60"},
       "complete",
       "",
       ""},
      {200, "application/json", {good_cookie}, "unlink", kInvalid, kGoogleUnverified},
      {200, "application/json", {good_cookie, "other=1"}, "complete", kInvalid, kGoogleUnverified},
      {200, "application/json", {"other=1"}, "complete", kInvalid, kGoogleUnverified},
      {200,
       "application/json",
       {"quarrymint_session=; Path=/; Secure; HttpOnly; SameSite=Lax"},
       "complete",
       kInvalid,
       kGoogleUnverified},
      {200,
       "application/json",
       {"quarrymint_session=v1; Path=/; Secure; HttpOnly; SameSite=Strict"},
       "complete",
       kInvalid,
       kGoogleUnverified},
      {200,
       "application/json",
       {"quarrymint_session=v1; Path=/; HttpOnly; SameSite=Lax"},
       "complete",
       kInvalid,
       kGoogleUnverified},
      {200,
       "application/json",
       {"quarrymint_session=v1; Path=/api; Secure; HttpOnly; SameSite=Lax"},
       "complete",
       kInvalid,
       kGoogleUnverified},
      {200,
       "application/json",
       {"quarrymint_session=v 1; Path=/; Secure; HttpOnly; SameSite=Lax"},
       "complete",
       kInvalid,
       kGoogleUnverified},
      {200,
       "application/json",
       {"quarrymint_session=" + std::string(4'078, 'a') +
        "; Path=/; Secure; HttpOnly; SameSite=Lax"},
       "complete",
       kInvalid,
       kGoogleUnverified},
  };
  for (const Case& c : cases) {
    // Capturing c by reference is sound because it refers to an element of cases, which outlives
    // the requests made in this pass.
    answer_with([&c](const httplib::Request&, httplib::Response& response) {
      response.status = c.status;
      // The header map keeps repeated names, so two cookies go out as two Set-Cookie headers.
      for (const auto& cookie : c.cookies) response.headers.emplace("Set-Cookie", cookie);
      if (c.type.empty()) {
        // Setting the body directly leaves out the Content-Type header, which set_content would
        // add.
        response.body = "{}";
      } else {
        response.set_content("{}", c.type);
      }
    });
    auto o = org(c.operation);
    auto g = google(c.operation);
    const std::string label = std::to_string(c.status) + " " + c.type + " " + c.operation +
                              (c.cookies.empty() ? "" : " " + c.cookies[0].substr(0, 40));
    EXPECT_EQ(o ? "" : o.error().message, c.org) << label;
    EXPECT_EQ(g ? "" : g.error().message, c.google) << label;
    if (o && !c.cookies.empty()) {
      // Only the name and value are handed on; the attributes are checked and then dropped.
      EXPECT_EQ(o->session_cookie->view(), "quarrymint_session=v1");
    } else if (o) {
      // A reply without a cookie is still a success, so callers must test session_cookie before
      // using it.
      EXPECT_FALSE(o->session_cookie);
    }
  }
  // An accepted cookie is only returned in the reply. Storing it is a separate step for the
  // caller, so even the accepted "complete" cases leave the client signed out.
  EXPECT_FALSE(session()) << "the held session is never changed";
}

TEST_F(NativeSignIn, BodySizeAndEncoding) {
  // The handler reads body and chunked by reference, so each assignment below sets the next reply
  // without a new route.
  std::string body;
  bool chunked = false;
  answer_with([&](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    if (chunked) {
      // A chunked reply declares no length, so the client can find out that it is too long only
      // while reading it.
      response.set_chunked_content_provider(
          "application/json", [&body](size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
              sink.done();
              return true;
            }
            // Sends at most 4,096 bytes a time; the provider is called again with the new offset
            // until the whole body is out.
            return sink.write(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
          });
    } else {
      response.set_content(body, "application/json");
    }
  });
  // Two quotes and 65,534 letters make 65,536 bytes, the largest reply accepted here.
  body = "\"" + std::string(65'534, 'a') + "\"";
  auto limit = org("unlink");
  ASSERT_TRUE(limit) << limit.error().message;
  EXPECT_EQ(limit->body.size(), 65'536u);
  body += " ";
  // The same 65,537 bytes give two different messages: a declared length is refused as invalid,
  // while the chunked form below runs over the limit during the read.
  EXPECT_EQ(org("unlink").error().message, kInvalid) << "declared 65,537 bytes";
  chunked = true;
  EXPECT_EQ(org("unlink").error().message, "Organization sign-in response exceeds limit.");
  EXPECT_EQ(google("unlink").error().message, kGoogleUnverified);
  chunked = false;
  // Neither byte can occur in UTF-8, so the reply is refused although its status, type and length
  // are fine.
  body = "\xff\xfe";
  EXPECT_EQ(org("unlink").error().message, kInvalid);
  // An empty body passes the request's own checks and is refused only by the JSON parser, so
  // callers must not take a successful reply for one that can be parsed.
  body = "";
  auto empty = org("unlink");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());
  EXPECT_FALSE(desktop_api::parse_org_sign_in_response(empty->body.view()));
}

TEST_F(NativeSignIn, GoogleAccountCheckOnComplete) {
  std::string type = "application/json";
  std::string body = R"({"error":"google_account_missing"})";
  // The status stays 403 throughout; the type and the body are changed between the calls below.
  answer_with([&](const httplib::Request&, httplib::Response& response) {
    response.status = 403;
    response.set_content(body, type);
  });
  const char kMissing[] =
      "No account is linked to this Google identity. Choose Create account to get started, or "
      "use your existing sign-in and link Google in Account security.";
  // The special sentence needs all of it together: the Google family, the "complete" operation, a
  // JSON type and this error code in a body of modest size. The calls that follow break one
  // condition each and fall back to the general sentence.
  EXPECT_EQ(google("complete").error().message, kMissing);
  EXPECT_EQ(google("start").error().message, kGoogleUnverified);
  EXPECT_EQ(org("complete").error().message,
            "Organization sign-in could not be verified. Check your linked identity and try "
            "again.");
  type = "text/plain";
  EXPECT_EQ(google("complete").error().message, kGoogleUnverified);
  type = "application/json";
  body = R"({"error":"other"})";
  EXPECT_EQ(google("complete").error().message, kGoogleUnverified);
  // Still valid JSON with the right code, but the padding alone is 4,096 bytes, so the whole body
  // is longer than that and the code is not acted on.
  body = R"({"error":"google_account_missing","pad":")" + std::string(4'096, 'x') + "\"}";
  EXPECT_EQ(google("complete").error().message, kGoogleUnverified);
}

TEST_F(NativeSignIn, UnreachablePeer) {
  // With the peer stopped the call ends without any HTTP status. The organization family has its
  // own sentence for this, the Google family does not.
  peer->stop();
  EXPECT_EQ(org("unlink").error().message,
            "Organization sign-in is unreachable. Try again or use your password.");
  EXPECT_EQ(google("unlink").error().message, kGoogleUnverified);
}

TEST(NativeSignInParse, OneJsonValueWithBlanks) {
  // Any single JSON value will do, a bare number or null included, with blanks, tabs and line ends
  // around it. A form feed is not JSON white space, and a second value or stray text after the
  // first is refused.
  EXPECT_TRUE(desktop_api::parse_org_sign_in_response(" {} \n"));
  EXPECT_TRUE(desktop_api::parse_org_sign_in_response("5"));
  EXPECT_TRUE(desktop_api::parse_org_sign_in_response("\t\r\nnull"));
  for (const char* refused : {"", "{}x", "{} {}", "\f{}"})
    EXPECT_EQ(desktop_api::parse_org_sign_in_response(refused).error().message, kInvalid)
        << refused;
  // Blanks around each part are removed and the whole part is lower-cased, the value as well, so
  // "a=B" becomes "a=b". The result suits comparing attributes but not reading the cookie's value.
  EXPECT_EQ(desktop_api::split_cookie_attributes("a=B; HttpOnly ;SameSite=Lax"),
            (std::vector<std::string>{"a=b", "httponly", "samesite=lax"}));
}

}  // namespace native_sign_in_test
}  // namespace
}  // namespace tessaline::sign_in_test
