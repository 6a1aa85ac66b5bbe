/*
 * Drives the desktop API bridge end to end against an in-process peer and checks which requests
 * reach that peer and what the caller gets back. The tests share one fixture under several alias
 * names; it supplies the client, the peer and helpers such as send() and login(). They mostly sign
 * in, change how the peer behaves, send a request, then compare the reply with the last recorded
 * request, the in-memory session, the saved sign-in and the account generation. Port 8787 on
 * loopback is fixed, so a test that puts its own listener there must stop the peer first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "src/desktop_api/metadata.h"
#include "src/http_client.h"
#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/support/trickle_peer.h"

namespace tessaline::desktop_api {
namespace {
namespace bridge_test {

using BridgeExecutor = HostedApiTest;

// A sign-in reply hands its cookie to the client and not to the caller: set-cookie is missing from
// the returned headers, while the session is held in memory and saved. That one change moves the
// account generation from 0 to 1.
TEST_F(BridgeExecutor, CookieRoundTrip) {
  auto signed_in = login();
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->status, 200);
  EXPECT_FALSE(signed_in->headers.contains("set-cookie"));
  ASSERT_TRUE(session());
  EXPECT_TRUE(session()->starts_with("quarrymint_session=s"));
  EXPECT_TRUE(saved_present());
  EXPECT_EQ(client->account_generation(), 1u);

  auto me = send("GET", "/api/auth/me");
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(Json::parse(me->body)["user"]["email"], "ada@example.test");
  // The header count matters as well as the value, because a cookie sent twice would still match
  // on value alone.
  const auto seen = peer.requests().back();
  EXPECT_EQ(seen.header_count("cookie"), 1u);
  EXPECT_EQ(seen.header("cookie"), *session());
}

TEST_F(BridgeExecutor, UnauthorizedReplyClearsSession) {
  ASSERT_TRUE(login());
  // The client still holds its cookie here, so the next request carries it and the 401 is an
  // answer about this session.
  peer.revoke_all_sessions();
  auto me = send("GET", "/api/auth/me");
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->status, 401);
  EXPECT_NE(me->body.find("unauthenticated"), std::string::npos);
  EXPECT_FALSE(session());
  EXPECT_FALSE(saved_present());
  // Signing in made the generation 1 and dropping the session made it 2, so a clear counts as an
  // account change just as a sign-in does.
  EXPECT_EQ(client->account_generation(), 2u);
}

TEST_F(BridgeExecutor, FailedPasswordSignInSetsNothing) {
  auto refused = login("ada@example.test", "wrong");
  // A wrong password is still a completed HTTP exchange, so the result holds a value with status
  // 401 and not an error.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(session());
  EXPECT_FALSE(saved_present());
}

TEST_F(BridgeExecutor, AccountChangeDuringCallDropsReply) {
  ASSERT_TRUE(login());
  // The hook runs while the peer handles the request, after the client has sent it under the old
  // account. It passes the current generation, so the change is accepted and the pending reply
  // then belongs to an outdated generation.
  peer.set_request_hook([&](const httplib::Request& request) {
    if (request.path == "/api/test/echo") {
      // Another task signs in as someone else while this call is in flight.
      ASSERT_TRUE(client->apply_session_change(SecretString("quarrymint_session=other"), true,
                                               client->account_generation()));
    }
  });
  auto reply = send("GET", "/api/test/echo");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Account session changed during this request.");
  // The dropped reply must not undo the newer sign-in, so the other account's cookie has to
  // survive.
  EXPECT_EQ(session(), "quarrymint_session=other");
}

TEST_F(BridgeExecutor, LogoutSignsOutFirstEvenWhenUnreachable) {
  ASSERT_TRUE(login());
  ASSERT_TRUE(saved_present());
  // Stopping the peer before the logout makes the POST fail in transport. Both the memory and the
  // saved copy must be empty afterwards, so clearing them can't depend on an answer.
  peer.stop();
  auto reply = send("POST", "/api/auth/logout");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("Unable to reach the API: "))
      << reply.error().message;
  EXPECT_EQ(reply.error().kind, Error::Kind::api_unreachable);
  EXPECT_FALSE(session());
  EXPECT_FALSE(saved_present());
}

TEST_F(BridgeExecutor, LogoutCarriesTheOldCookieAndGetLogoutIsOrdinary) {
  ASSERT_TRUE(login());
  // Copied by value because the POST below empties the session, and the copy is what its recorded
  // request is compared with.
  const std::string cookie = *session();
  auto get = send("GET", "/api/auth/logout");
  ASSERT_TRUE(get);
  EXPECT_EQ(session(), cookie);  // not a sign-out
  auto post = send("POST", "/api/auth/logout");
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_EQ(post->status, 200);
  // The session is gone by the time the call returns, yet the request still carried the old
  // cookie, so the peer can tell which session to end.
  EXPECT_EQ(peer.requests().back().header("cookie"), cookie);
  EXPECT_FALSE(session());
}

TEST_F(BridgeExecutor, RedirectIsAnsweredAsIs) {
  auto reply = send("GET", "/api/test/status/302?location=/api/auth/me");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->headers.at("location"), "/api/auth/me");
  // Nobody signs in here, so a count of one means the client did not follow the location to
  // /api/auth/me by itself.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(BridgeExecutor, SessionCookieStaysWithTheApiOrigin) {
  ASSERT_TRUE(login());
  const std::string cookie = *session();
  // Another allowed origin gets no cookie ...
  auto elsewhere =
      send("GET", "/api/test/echo", {}, std::nullopt, std::nullopt, kOtherAllowedOrigin);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ(peer.requests().back().header_count("cookie"), 0u);
  // ... and cannot replace or clear the session.
  for (const char* set_cookie : {"quarrymint_session%3Devil", "quarrymint_session%3D"}) {
    // %3D is an encoded equals sign, so the two rounds offer quarrymint_session=evil and then
    // quarrymint_session with an empty value, one trying to replace the session and the other to
    // clear it.
    auto reply = send("GET", std::string("/api/test/status/200?set_cookie=") + set_cookie, {},
                      std::nullopt, std::nullopt, kOtherAllowedOrigin);
    ASSERT_TRUE(reply);
    EXPECT_EQ(session(), cookie);
  }
  // A password sign-in there is not taken over either.
  ASSERT_TRUE(login("bob@example.test", "pw-bob", kOtherAllowedOrigin));
  EXPECT_EQ(session(), cookie);
  // The API origin itself may replace it.
  ASSERT_TRUE(send("GET", "/api/test/status/200?set_cookie=quarrymint_session%3Dnew"));
  EXPECT_EQ(session(), "quarrymint_session=new");
}

using BridgeCookieScope = HostedApiTest;

// The cookie goes only to the API origin, so a 401 from another allowed
// origin (or from the API before any sign-in) says nothing about the
// session: it is that request's own answer, status, headers and body.
TEST_F(BridgeCookieScope, UnauthorizedWithoutTheCookieKeepsTheSession) {
  ASSERT_TRUE(login());
  const std::string cookie = *session();
  // Kept so the checks below can show that the foreign 401 leaves the generation alone and that
  // the later one, answered to the cookie, raises it by exactly one.
  const std::uint64_t generation = client->account_generation();
  auto elsewhere = send("GET", "/api/auth/me", {}, std::nullopt, std::nullopt, kOtherAllowedOrigin);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ(peer.requests().back().header_count("cookie"), 0u);
  EXPECT_EQ(elsewhere->status, 401);
  EXPECT_NE(elsewhere->body.find("unauthenticated"), std::string::npos);
  EXPECT_EQ(elsewhere->headers.at("content-type"), "application/json");
  EXPECT_EQ(session(), cookie);
  EXPECT_TRUE(saved_present());
  EXPECT_EQ(client->account_generation(), generation);
  // The metadata path says so too, and the session is still good.
  auto metadata = terminal_metadata_request(*client, kOtherAllowedOrigin, "/api/auth/me",
                                            std::nullopt, std::size_t{65'536});
  // Unlike send(), which returns a 401 as a reply, the metadata call turns it into an error.
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().message, "Terminal metadata request denied (401).");
  auto me = send("GET", "/api/auth/me");
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(client->account_generation(), generation);

  // The same answer to a request that carried the cookie ends the session.
  auto carried = send("GET", "/api/test/status/401");
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->status, 401);
  EXPECT_FALSE(session());
  EXPECT_FALSE(saved_present());
  EXPECT_EQ(client->account_generation(), generation + 1);
}

TEST_F(BridgeCookieScope, UnauthorizedBeforeSignInLeavesTheSavedSignIn) {
  ASSERT_TRUE(login());
  // A new process: the sign-in is saved, nothing is held in memory yet.
  auto fresh = new_client();
  ASSERT_TRUE(saved_present());
  auto refused =
      send("GET", "/api/test/status/401", {}, std::nullopt, std::nullopt, kApiBase, fresh.get());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(saved_present());
  // Still 0 in the new client: the refusal carried no cookie, so it neither cleared the saved
  // sign-in nor counted as an account change.
  EXPECT_EQ(fresh->account_generation(), 0u);
  // The first identity check restores it and is answered under it.
  auto me = send("GET", "/api/auth/me", {}, std::nullopt, std::nullopt, kApiBase, fresh.get());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
}

using RequestHeaders = HostedApiTest;

// Builds distinct names, x-h0 up to x-h(count - 1), so that none can be merged or dropped as a
// duplicate.
std::vector<std::pair<std::string, std::string>> numbered_headers(std::size_t count) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::size_t i = 0; i < count; ++i) headers.emplace_back("x-h" + std::to_string(i), "v");
  return headers;
}

// The status line the peer answers to a GET with `count` headers of its
// own, sent over a plain socket past the desktop's client and its bound.
std::string raw_status_line(std::size_t count) {
  // The Host line comes on top of the count numbered headers.
  std::string request = "GET /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t i = 0; i < count; ++i) request += "x-h" + std::to_string(i) + ": v\r\n";
  request += "\r\n";
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8787);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connect or a short write leaves the answer empty, so the caller's comparison with a
  // status line fails.
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write(sock, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    // One read may return only part of the status line, so reading goes on until the first line
    // break, the end of the stream or an error.
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t n = read(sock, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(sock);
  // If no line break ever arrived, find returns npos and substr keeps everything received.
  return answer.substr(0, answer.find("\r\n"));
}

// The bound counts every header the bridge sends, its cookie included; the
// peer takes that many, and one more is refused before anything is sent.
TEST_F(RequestHeaders, TheBoundIsCarriedAndOneMoreIsRefused) {
  ASSERT_TRUE(login());
  // Drops the sign-in request from the record, so the counts below cover only this test's own
  // calls.
  peer.clear_requests();
  const std::size_t bound = http_client::kMaxRequestHeaders;
  // The session cookie takes the last place: bound - 1 numbered headers plus the cookie make
  // exactly the bound. With a bound of 10000 the names run from x-h0 to x-h9998, which is why the
  // last one is looked up below.
  auto carried = send("GET", "/api/test/echo", numbered_headers(bound - 1));
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(carried->status, 200);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests().back().header("x-h9998"), "v");
  EXPECT_EQ(peer.requests().back().header_count("cookie"), 1u);

  auto refused = send("GET", "/api/test/echo", numbered_headers(bound));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The desktop API request has too many headers.");
  // Still the one request from before, so the refused call never reached the peer.
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(session());

  // Shows that the peer's own limit sits at the same place, so a request the client lets through
  // is not then turned away with a 431.
  EXPECT_EQ(raw_status_line(bound), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw_status_line(bound + 1), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(BridgeExecutor, StalledApiEndsTheCall) {
  peer.set_stall(std::chrono::seconds(20));
  const auto started = std::chrono::steady_clock::now();
  auto reply = send("GET", "/api/test/echo");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("Unable to reach the API: "))
      << reply.error().message;
  EXPECT_EQ(reply.error().kind, Error::Kind::api_unreachable);
  // The peer would hold the answer for 20 seconds, so ending in under 15 shows that the client
  // gave up on its own.
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  peer.set_stall(std::chrono::milliseconds(0));
}

// A request without a whole-request limit, and the account check with its
// response limit, end with their transport-failure sentence when the API
// trickles two bytes a second, in the head or in the body (the client's
// low-speed window is a second here, a minute in the program).
TEST_F(BridgeExecutor, ATricklingApiEndsTheCall) {
  // Frees port 8787 for the trickling peer started in each round.
  peer.stop();
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 40\r\n\r\n";
  // Matches the Content-Length of 40. At two bytes a second the body alone takes 20 seconds, and
  // the 71-byte head adds over 35 more, so a call that ends within 12 seconds was cut off and did
  // not finish.
  const std::string body(40, ' ');
  const struct {
    const char* name;
    std::string at_once;
    std::string trickled;
    std::optional<std::size_t> limit;
    std::string sentence;
  } cases[] = {
      {"head, unbounded", "", head + body, std::nullopt, "Unable to reach the API: "},
      {"body, unbounded", head, body, std::nullopt, "Unable to read the API response: "},
      {"head, account check", "", head + body, 65'536, "Unable to reach the API: "},
      {"body, account check", head, body, 65'536, "Unable to read the API response: "},
  };
  for (const auto& c : cases) {
    // Lives for one round only, since each case listens on the same port.
    test_support::TricklePeer trickle(c.at_once, c.trickled);
    ASSERT_TRUE(trickle.start(8787)) << "port 8787 busy";
    const auto started = std::chrono::steady_clock::now();
    auto reply = send("GET", "/api/auth/me", {}, std::nullopt, c.limit);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().message.starts_with(c.sentence))
        << c.name << ": " << reply.error().message;
    // The sentence tells whether the head or the body failed, but the kind is the same for both,
    // even after a 200 head has arrived.
    EXPECT_EQ(reply.error().kind, Error::Kind::api_unreachable) << c.name;
    EXPECT_LT(elapsed, std::chrono::seconds(12)) << c.name;
  }
}

TEST_F(BridgeExecutor, MethodAndHeaderChecks) {
  EXPECT_EQ(send("GE T", "/api/test/echo").error().message,
            "The desktop API request method is invalid.");
  EXPECT_EQ(send("", "/api/test/echo").error().message,
            "The desktop API request method is invalid.");
  EXPECT_EQ(send("GET", "/api/test/echo", {{"x-bad", "a\nb"}}).error().message,
            "The desktop API request contains an invalid header.");
  EXPECT_EQ(send("GET", "/api/test/echo", {{"bad name", "x"}}).error().message,
            "The desktop API request contains an invalid header.");
  // Must come before the sign-in, which would itself be recorded. An empty record shows that all
  // four bad requests were stopped in the client.
  EXPECT_TRUE(peer.requests().empty());

  ASSERT_TRUE(login());
  // Mixes headers the bridge sets itself with ordinary ones. The forged Cookie and Host must give
  // way to the session's cookie and the real address, while the UTF-8 bytes in X-Name and both
  // spellings of X-Twice must arrive unchanged.
  auto reply = send("GET", "/api/test/echo",
                    {{"Cookie", "quarrymint_session=forged"},
                     {"Host", "evil"},
                     {"Content-Length", "5"},
                     {"X-Name", "caf\xc3\xa9"},
                     {"X-Twice", "1"},
                     {"x-twice", "2"}});
  ASSERT_TRUE(reply) << reply.error().message;
  const auto seen = peer.requests().back();
  EXPECT_EQ(seen.header_count("cookie"), 1u);
  EXPECT_EQ(seen.header("cookie"), *session());
  EXPECT_EQ(seen.header("host"), "127.0.0.1:8787");
  EXPECT_EQ(seen.header("x-name"), "caf\xc3\xa9");
  EXPECT_EQ(seen.header_count("x-twice"), 2u);
}

// Covers how the text encoding is chosen. Byte e9 under iso-8859-1 becomes the two UTF-8 bytes c3
// a9. A byte order mark beats the declared charset: fffe4100e900 is read as little-endian UTF-16
// although the type says utf-8. The mark itself is dropped from the text. With an unknown label
// the bytes are read as UTF-8, where a lone e9 is malformed and turns into the replacement
// character.
TEST_F(BridgeExecutor, CharsetDecoding) {
  // The expected text for 41ff42 is split into two literals because B is a hex digit: written
  // together, the escape would swallow it.
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"hex=e9&type=text/plain%3B%20charset%3Diso-8859-1", "\xc3\xa9"},
      {"hex=80&type=text/plain%3Bcharset%3D%22windows-1252%22", "\xe2\x82\xac"},
      {"hex=fffe4100e900&type=text/plain%3Bcharset%3Dutf-8", "A\xc3\xa9"},
      {"hex=feff0041", "A"},
      {"hex=efbbbf41", "A"},
      {"hex=41ff42",
       "A\xef\xbf\xbd"
       "B"},
      {"hex=e9&type=text/plain%3Bcharset%3Dno-such-label", "\xef\xbf\xbd"},
      {"hex=e9&type=text/plain%3Bcharset%3Dlatin2", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto reply = send("GET", "/api/test/raw?" + c.query);
    ASSERT_TRUE(reply) << c.query << ": " << reply.error().message;
    EXPECT_EQ(reply->body, c.body) << c.query;
  }
}

TEST_F(BridgeExecutor, BoundedModeLimits) {
  // The limit is inclusive: 10 bytes pass under a limit of 10 and 11 do not. The chunked variants
  // declare no length up front, so there the limit has to be applied to the bytes as they arrive.
  EXPECT_EQ(send("GET", "/api/test/bytes?n=10", {}, std::nullopt, 10)->body, std::string(10, 'a'));
  EXPECT_EQ(send("GET", "/api/test/bytes?n=11", {}, std::nullopt, 10).error().message,
            "Terminal metadata response exceeds memory limit.");
  EXPECT_EQ(send("GET", "/api/test/bytes?n=11&chunked=1", {}, std::nullopt, 10).error().message,
            "Terminal metadata response exceeds memory limit.");
  EXPECT_EQ(send("GET", "/api/test/bytes?n=10&chunked=1", {}, std::nullopt, 10)->body.size(), 10u);
  // Two bytes fit the limit, so this refusal is about the malformed ff. Without a limit the same
  // byte is replaced, as CharsetDecoding shows.
  EXPECT_EQ(send("GET", "/api/test/raw?hex=41ff", {}, std::nullopt, 10).error().message,
            "Invalid terminal metadata response.");
}

TEST_F(BridgeExecutor, MultipartForms) {
  DesktopBodyMultipart form;
  form.fields.push_back(DesktopMultipartText{"note", "hello"});
  form.fields.push_back(DesktopMultipartFile{"upload", "a\"b.txt", {'x', 'y'}, std::nullopt});
  form.fields.push_back(DesktopMultipartFile{"typed", "c.bin", {0, 1}, "Application/Octet-Stream"});
  // The text/plain header passed here must lose to the form's own type, since the receiver can't
  // split the parts without the boundary it names.
  auto reply = send("POST", "/api/test/echo", {{"content-type", "text/plain"}}, form);
  ASSERT_TRUE(reply) << reply.error().message;
  const Json echoed = Json::parse(reply->body);
  const std::string content_type = echoed["content_type"];
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
  const Json& files = echoed["files"];
  EXPECT_EQ(files["note"]["content"], "hello");
  // A bare quote would end the quoted filename early, so it travels as %22.
  EXPECT_EQ(files["upload"]["filename"], "a%22b.txt");
  EXPECT_EQ(files["upload"]["content"], "xy");
  // A file without a type gets none made up for it, while a given type is sent in lower case.
  EXPECT_EQ(files["upload"]["content_type"], "");
  EXPECT_EQ(files["typed"]["content_type"], "application/octet-stream");
  // The explicit length is needed because the content starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(files["typed"]["content"], std::string("\0\1", 2));

  DesktopBodyMultipart bad;
  bad.fields.push_back(DesktopMultipartFile{"f", "f", {}, "noslash"});
  EXPECT_EQ(send("POST", "/api/test/echo", {}, bad).error().message,
            "The desktop upload content type is invalid.");
  // A form without fields is still a valid upload and gets an answer.
  auto empty = send("POST", "/api/test/echo", {}, DesktopBodyMultipart{});
  ASSERT_TRUE(empty);
}

TEST_F(BridgeExecutor, GarbageAnswers) {
  peer.set_garbage(true);
  auto reply = send("GET", "/api/test/echo");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);  // the body is decoded, never refused, without a limit
  // The garbage is refused for its encoding, not its size: the message differs from the one for
  // exceeding the limit.
  EXPECT_EQ(send("GET", "/api/test/echo", {}, std::nullopt, 4096).error().message,
            "Invalid terminal metadata response.");
}

TEST_F(BridgeExecutor, CommandReadsChecksAndAnswersJson) {
  // The argument itself is read by the command table (its texts are the
  // table's tests); the body starts from the read request.
  auto answer = [&](Json args) -> Result<std::string> {
    // TRY leaves the lambda early with the reader's error, so a malformed request and a refused
    // command come back through the same Result.
    const DesktopApiRequest request = TRY(read_desktop_api_request(args["request"]));
    return desktop_api_request_command(*client, request);
  };
  // Well formed and addressed to the API origin, so it is the path that gets this request refused,
  // and likewise the next one.
  EXPECT_EQ(answer({{"request",
                     {{"url", "http://127.0.0.1:8787/api/auth/oidc/x"},
                      {"method", "GET"},
                      {"headers", Json::object()}}}})
                .error()
                .message,
            "Organization sign-in is owned by the native process.");
  EXPECT_EQ(answer({{"request",
                     {{"url", "http://127.0.0.1:8787/api/t/providers/consents/x/consume"},
                      {"method", "POST"},
                      {"headers", Json::object()}}}})
                .error()
                .message,
            "Original local analysis is owned by the native broker.");
  // Here the request is a plain array in the order url, method, headers, with null last, where the
  // cases above use named keys. The reader accepts both forms.
  auto ok = answer({{"request",
                     {"http://127.0.0.1:8787/api/test/status/200?body=%7B%7D", "GET",
                      Json::object(), nullptr}}});
  ASSERT_TRUE(ok) << ok.error().message;
  const Json written = Json::parse(*ok);
  // Key order is part of the answer: sorted keys would put body first.
  EXPECT_EQ(written.begin().key(), "status");
  EXPECT_EQ(written["status"], 200);
  EXPECT_EQ(written["headers"]["content-type"], "application/json");
  EXPECT_EQ(written["body"], "{}");
  EXPECT_EQ(written.dump(), *ok);  // compact
}

}  // namespace bridge_test
}  // namespace
}  // namespace tessaline::desktop_api
