// Google sign-in: the attempt, the loopback callback (judged requests and
// the real listener loop), the authorization URL check, and the whole flow
// against the HTTPS stand-in with the test opener playing browser and
// Google.
#include "src/desktop_google/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/unique_fd.h"
#include "src/desktop_api/pkce.h"
#include "src/desktop_google/attempt.h"
#include "src/desktop_google/callback.h"
#include "tests/support/sign_in_fixture.h"

namespace tessaline::sign_in_test {
namespace {
namespace sign_in_test {

using namespace desktop_google;
using namespace std::chrono_literals;

// Forty-three characters is the length of 32 bytes in unpadded base64url, and the organization
// tests expect the same size of a generated state. The "other state" case below keeps this length
// and differs in the last character alone, so a length or prefix comparison would not catch it.
const std::string kState(43, 's');

// Stands in for the account and attempt generations that an attempt is checked against. make()
// reads both values and also hands over the shared counters, so a later fetch_add on either one
// turns an attempt made earlier stale.
struct Counters {
  std::shared_ptr<std::atomic<std::uint64_t>> account =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> attempt =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The deadline is taken from the steady clock at the call, so a lifetime of 0ms gives an attempt
  // whose deadline has been reached by the time it is checked.
  GoogleSignInAttempt make(std::chrono::milliseconds lifetime = 20s) const {
    return {account->load(), attempt->load(), account, attempt,
            std::chrono::steady_clock::now() + lifetime};
  }
};

// Sends raw bytes to the listener and reads its whole answer.
std::string talk_to_listener(std::uint16_t port, const std::string& bytes,
                             bool send_nothing = false) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A failed connection returns an empty string, which a caller cannot tell from a listener that
  // closed without answering. Tests that care compare the text.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // end the whole test process. With send_nothing the connection stays open and silent, which is
  // what the read timeout test needs.
  if (!send_nothing) (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // The six seconds bound each recv, not the whole exchange. They must stay longer than the time
  // the listener gives a silent connection, or the client would give up before the 400 arrives.
  const timeval limit{6, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buffer[1024];
  // An orderly close gives 0, and a timeout or error gives -1. Both end the loop with whatever has
  // been gathered, so the full answer depends on the listener closing the connection after it.
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// The query goes in exactly as given, so a caller writes its own percent escapes. Host lines that
// are passed in need their own CRLF and may number more than one; an empty string means the one
// correct line for the port.
std::string callback_request(std::uint16_t port, const std::string& query,
                             std::string host_lines = {}) {
  if (host_lines.empty()) host_lines = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  return "GET /google/callback?" + query + " HTTP/1.1\r\n" + host_lines + "\r\n";
}

TEST(GoogleSignInAttempt, Checks) {
  Counters c;
  // Neither counter has moved here, so the deadline alone decides the message.
  EXPECT_EQ(check_google_sign_in_attempt(c.make(0ms)).error().message, kAttemptExpired);
  auto attempt = c.make();
  EXPECT_TRUE(check_google_sign_in_attempt(attempt));
  // The attempt captured 0 and the live counter is now 1. Any difference means cancelled, though
  // most of the 20 seconds remain.
  c.attempt->fetch_add(1);
  EXPECT_EQ(check_google_sign_in_attempt(attempt).error().message, kAttemptCancelled);
  // This attempt captures attempt generation 1 and account generation 0 and is expired from the
  // start. Moving the account to 1 then makes it stale as well, so the message shows which check
  // runs first.
  auto both = c.make(0ms);
  c.account->fetch_add(1);
  EXPECT_EQ(check_google_sign_in_attempt(both).error().message, kAttemptCancelled)
      << "the generations come first";
}

// No socket is involved: the judge receives the raw request text, the port that the Host line must
// name and the expected state.
TEST(GoogleSignInCallback, Judging) {
  const std::uint16_t p = 40'000;
  const std::string host = "Host: 127.0.0.1:40000\r\n";
  const std::string good = "state=" + kState + "&code=4/abc";
  struct Case {
    std::string request;
    bool accepted;
    const char* label;
  };
  // The rules come in pairs around their edges. A code of 4096 characters passes and one of 4097
  // does not; an issuer may be left out but must be Google's when present, compared after
  // decoding; unknown pairs such as scope are tolerated, yet an error pair refuses the request
  // even beside a good code. The header name ignores case and its value is trimmed, while the
  // method is matched exactly.
  const std::vector<Case> cases{
      {callback_request(p, good), true, "valid"},
      {callback_request(p, good + "&iss=https%3A%2F%2Faccounts.google.com"), true, "issuer"},
      {callback_request(p, good + "&iss=https://evil.example"), false, "other issuer"},
      {callback_request(p, good + "&scope=email"), true, "other pairs"},
      {callback_request(p, good, "Host: localhost:40000\r\n"), false, "host by name"},
      {callback_request(p, good, "Host: 127.0.0.1\r\n"), false, "no port"},
      {callback_request(p, good, "Host: 127.0.0.1:40001\r\n"), false, "other port"},
      {callback_request(p, good, host + host), false, "two hosts"},
      {callback_request(p, good, "HOST:   127.0.0.1:40000  \r\n"), true, "spaces, capitals"},
      {"get /google/callback?" + good + " HTTP/1.1\r\n" + host + "\r\n", false, "lower method"},
      {"POST /google/callback?" + good + " HTTP/1.1\r\n" + host + "\r\n", false, "POST"},
      {"GET /google/callback?" + good + " HTTP/1.0\r\n" + host + "\r\n", false, "version"},
      {"GET  /google/callback?" + good + " HTTP/1.1\r\n" + host + "\r\n", false, "two spaces"},
      {"GET /google/callback HTTP/1.1\r\n" + host + "\r\n", false, "no query"},
      {"GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n", false, "other path"},
      {callback_request(p, "state=" + kState + "&code=a+b"), false, "plus is a space"},
      {callback_request(p, "state=" + kState + "&code=%61bc"), true, "escaped letter"},
      {callback_request(p, "state=" + kState + "&code=" + std::string(4'097, 'c')), false,
       "long code"},
      {callback_request(p, "state=" + kState + "&code=" + std::string(4'096, 'c')), true,
       "code of 4096"},
      {callback_request(p, good + "&error=denied"), false, "error"},
      {callback_request(p, good + "&state=" + kState), false, "repeated state"},
      {callback_request(p, "state=" + std::string(42, 's') + "t&code=x"), false, "other state"},
      {callback_request(p, "code=x"), false, "no state"},
      {"GET /google/callback?" + good + " HTTP/1.1\r\n\r\nHost: 127.0.0.1:40000\r\n" + host, false,
       "Host lines after the head count"},
      {std::string("\xff") + callback_request(p, good), false, "not UTF-8"},
  };
  for (const Case& c : cases) {
    auto code = judge_google_callback(c.request, p, kState);
    EXPECT_EQ(code.has_value(), c.accepted) << c.label;
  }
  // The table looks only at acceptance. This shows that the returned code is the decoded one: %61
  // is "a", so "%61bc" comes back as "abc".
  EXPECT_EQ(judge_google_callback(callback_request(p, "state=" + kState + "&code=%61bc"), p, kState)
                ->view(),
            "abc");
}

// The listener is bound while the fixture is built, so a test knows the port before it starts its
// browser thread. Members initialize in declaration order, which is why port has to stand after
// listener.
struct GoogleSignInCallbackLoop : ::testing::Test {
  Counters counters;
  CallbackListener listener = bind_google_callback_listener().value();
  std::uint16_t port = listener.port;
  // Moves the listener out of the fixture, so a test can call this once. A second run in the same
  // test binds its own listener. The generations are captured here, at the call.
  Result<SecretString> serve(std::chrono::milliseconds lifetime = 20s) {
    return serve_google_callback(std::move(listener), SecretString(kState),
                                 counters.make(lifetime));
  }
};

TEST_F(GoogleSignInCallbackLoop, AcceptsTheCallbackAfterSurvivableRejections) {
  std::string favicon, accepted;
  std::thread browser([&] {
    // One thread sends both requests in turn, so the rejected one is fully answered before the
    // valid one connects. Receiving an answer to the second shows that the loop went on.
    favicon = talk_to_listener(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    accepted = talk_to_listener(port, callback_request(port, "state=" + kState + "&code=the-code"));
  });
  auto code = serve();
  // The thread writes both strings, so they may be read only after the join.
  browser.join();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->view(), "the-code");
  // The client reads until the connection closes, so equality covers the entire answer, with
  // nothing before or after it. The Content-Length values must follow the sentences: 44 bytes for
  // this one and 38 for the one below.
  EXPECT_EQ(favicon,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
            "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: "
            "44\r\n\r\nThis sign-in callback could not be accepted.");
  EXPECT_EQ(accepted,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
            "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: "
            "38\r\n\r\nReturn to Tessaline to finish sign-in.");
}

TEST_F(GoogleSignInCallbackLoop, TheEighthRejectionEndsIt) {
  std::thread browser([&] {
    // The seven rejections before the last must leave the loop running, since the eighth client
    // still has to be served. The error then differs from the expiry text, which shows that the
    // count ended the wait and not the 20 second lifetime.
    for (int i = 0; i < 8; ++i) talk_to_listener(port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  });
  EXPECT_EQ(serve().error().message, kPreservedAccount);
  browser.join();
}

TEST_F(GoogleSignInCallbackLoop, ASilentConnectionIsRejectedAfterTheReadTimeout) {
  std::string silent;
  std::thread browser([&] {
    // This call returns only when the listener has answered or closed, so the valid callback on
    // the next line is sent after the silent connection has been dealt with.
    silent = talk_to_listener(port, {}, /*send_nothing=*/true);
    talk_to_listener(port, callback_request(port, "state=" + kState + "&code=c"));
  });
  // Taken before serve() starts, so the read timeout lies wholly inside the measured span and the
  // lower bound below holds even if the browser connected earlier.
  const auto began = std::chrono::steady_clock::now();
  auto code = serve();
  browser.join();
  ASSERT_TRUE(code);
  EXPECT_TRUE(silent.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
}

TEST_F(GoogleSignInCallbackLoop, CancellationAndExpiryWhileWaiting) {
  // The pause lets serve() capture the generation first. Were the counter moved before that, the
  // attempt would carry the new value, count as current and wait out its whole lifetime.
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    counters.attempt->fetch_add(1);
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(serve().error().message, kAttemptCancelled);
  // Under one second out of a 20 second lifetime, and with no client connecting, so the loop has
  // to look at the generation while it waits for a connection.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  cancel.join();

  // The first listener was moved into serve(). The attempt made for this one captures the already
  // advanced counter, so it is current and only its 150ms can end it.
  CallbackListener second = bind_google_callback_listener().value();
  EXPECT_EQ(serve_google_callback(std::move(second), SecretString(kState), counters.make(150ms))
                .error()
                .message,
            kAttemptExpired);
}

TEST(GoogleSignInUrl, Verification) {
  const std::string redirect = "http://127.0.0.1:5555/google/callback";
  const std::string challenge = desktop_api::pkce_s256_challenge("verifier");
  // Positions matter to the cases below: 0 is client_id, 7 is prompt and 8 is code_challenge. The
  // scope is written already escaped because build() joins names and values without escaping them.
  std::vector<std::pair<std::string, std::string>> params{{"client_id", kGoogleClientId},
                                                          {"redirect_uri", redirect},
                                                          {"response_type", "code"},
                                                          {"scope", "openid%20email%20profile"},
                                                          {"state", "st"},
                                                          {"nonce", "no"},
                                                          {"code_challenge_method", "S256"},
                                                          {"prompt", "select_account"},
                                                          {"code_challenge", challenge}};
  auto build = [](const std::vector<std::pair<std::string, std::string>>& ps,
                  std::string base = "https://accounts.google.com/o/oauth2/v2/auth") {
    for (std::size_t i = 0; i < ps.size(); ++i)
      base += (i ? "&" : "?") + ps[i].first + "=" + ps[i].second;
    return Json{{"authorization_url", base}};
  };
  // The verifier is passed rather than the challenge, so the check has to derive the challenge
  // itself and compare it with the one in the URL.
  auto verify = [&](const Json& v) {
    return verify_google_authorization_url(v, kGoogleClientId, redirect, "st", "no", "verifier");
  };
  EXPECT_TRUE(verify(build(params)));
  // 443 is the default port for https, so naming it leaves the origin unchanged. Port 8443 in the
  // refused list is a different origin.
  EXPECT_TRUE(verify(build(params, "https://accounts.google.com:443/o/oauth2/v2/auth")));
  auto reversed = params;
  std::ranges::reverse(reversed);
  EXPECT_TRUE(verify(build(reversed)));
  // Each change works on its own copy of params, so a refusal comes from that one change and the
  // cases do not add up.
  auto changed = [&](std::function<void(std::vector<std::pair<std::string, std::string>>&)> f) {
    auto ps = params;
    f(ps);
    return build(ps);
  };
  for (const Json& refused :
       {changed([](auto& ps) {
          // A tenth pair. An unknown name is refused here, whereas the loopback callback tolerates
          // one.
          ps.push_back({"hd", "x"});
        }),
        changed([](auto& ps) {
          // There are still nine pairs, but state now appears twice and client_id is gone.
          // Counting pairs would not notice this.
          ps[0] = {"state", "st"};
        }),
        changed([](auto& ps) { ps[7].second = "consent"; }),
        changed([&](auto& ps) { ps[8].second = desktop_api::pkce_s256_challenge("other"); }),
        build(params, "https://accounts.google.com:8443/o/oauth2/v2/auth"),
        build(params, "https://user@accounts.google.com/o/oauth2/v2/auth"),
        build(params, "http://accounts.google.com/o/oauth2/v2/auth"),
        build(params, "https://accounts.google.com.evil.example/o/oauth2/v2/auth"),
        build(params, "https://accounts.google.com/o/oauth2/auth"),
        Json{{"authorization_url", build(params)["authorization_url"].get<std::string>() + "#x"}},
        Json{{"authorization_url", build(params)["authorization_url"]}, {"more", 1}}}) {
    EXPECT_EQ(verify(refused).error().message, kPreservedAccount) << refused.dump();
  }
}

TEST(GoogleSignInUrl, ClientIds) {
  // The suffix alone is enough, and up to 228 characters may stand before it; the next line but
  // one adds a single character more and is refused. A missing id is refused like one with another
  // ending.
  EXPECT_TRUE(checked_google_client_id(std::string(kClientIdSuffix)));
  EXPECT_TRUE(checked_google_client_id(std::string(228, 'a') + std::string(kClientIdSuffix)));
  EXPECT_FALSE(checked_google_client_id(std::string(229, 'a') + std::string(kClientIdSuffix)));
  EXPECT_FALSE(checked_google_client_id("1234.apps.example.com"));
  EXPECT_FALSE(checked_google_client_id(std::nullopt));
}

// Google as the test opener plays it: codes bound to a state and challenge.
struct FakeGoogle {
  std::mutex mutex;  // guards codes
  std::map<std::string, test_support::hosted_api::IssuedCode> codes;
  std::string issue(const std::string& state, const std::string& challenge) {
    std::lock_guard<std::mutex> hold(mutex);
    // The number is the count of codes not yet redeemed. The first code is "4/g-0", and once it
    // has been redeemed the next sign-in gets "4/g-0" again.
    const std::string code = "4/g-" + std::to_string(codes.size());
    codes[code] = {state, challenge};
    return code;
  }
  // A code works once: the entry is copied out before erase invalidates the iterator, and a second
  // try with the same code finds nothing.
  std::optional<test_support::hosted_api::IssuedCode> redeem(const std::string& code) {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = codes.find(code);
    if (it == codes.end()) return std::nullopt;
    auto issued = it->second;
    codes.erase(it);
    return issued;
  }
};

struct GoogleSignIn : SignInTest {
  FakeGoogle google;
  void configure(test_support::hosted_api::NativeSignInOptions& options) override {
    options.redeem_google = [this](const std::string& code) { return google.redeem(code); };
  }
  Result<Json> run(Action action) { return google_sign_in(*client, action); }
  Result<Json> start(std::string intent = "login", std::optional<std::string> password = {}) {
    // The password starts out absent and is set only when one is given, so a login without a
    // password and a link with an empty one remain different actions.
    ActionStart action{std::move(intent), {}};
    if (password) action.password = SecretString(*password);
    return run(Action(std::move(action)));
  }
  // The browser: Google consents and redirects to the loopback listener.
  void consent_in_browser() {
    // A failed ASSERT leaves only this lambda. No callback is then sent, and the sign-in that is
    // waiting ends by its own deadline.
    opener->on_open = [this](const std::string& text) {
      auto url = url::parse(text);
      ASSERT_TRUE(url);
      EXPECT_EQ(url->origin(), "https://accounts.google.com");
      EXPECT_EQ(url->pathname(), "/o/oauth2/v2/auth");
      std::map<std::string, std::string> q;
      // Parsing decodes the values, so the redirect address and the state can be used as plain
      // text below.
      for (auto& [k, v] : url::parse_form_urlencoded(*url->query)) q[k] = v;
      auto redirect = url::parse(q["redirect_uri"]);
      // The listener's port is not known to the test in advance, so it is read from redirect_uri,
      // as a real browser would follow it.
      ASSERT_TRUE(redirect && redirect->port);
      const std::string code = google.issue(q["state"], q["code_challenge"]);
      talk_to_listener(*redirect->port,
                       callback_request(*redirect->port, "state=" + q["state"] + "&code=" + code +
                                                             "&iss=https://accounts.google.com"));
    };
  }
};

TEST_F(GoogleSignIn, FullSignInThenLink) {
  client = make_client({.google = true});
  consent_in_browser();
  auto signed_in = start();
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->dump(), R"({"completed":true,"linked":false})");
  ASSERT_TRUE(session());
  EXPECT_TRUE(store.read(kSavedEntry).value());
  EXPECT_FALSE(client->google_in_progress()->load());
  ASSERT_EQ(native->completions().size(), 1u);
  const auto start_request = peer->requests();
  // The first browser run is finished before the link below makes the opener start another.
  opener->join();

  const auto before = session();
  auto linked = start("link", "pw-ada");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->dump(), R"({"completed":true,"linked":true})");
  // Linking adds an identity to the signed-in account and must leave the session as it was.
  EXPECT_EQ(session(), before);
  // A start body carries the password member, null for none.
  std::size_t null_passwords = 0;
  for (const auto& request : peer->requests()) {
    if (request.path != "/api/auth/google/native/start") continue;
    // Indexing a JSON object by an absent name also yields null, so null does not prove that the
    // member was sent. The size is therefore taken from a second, untouched parse. The login adds
    // 1 to the count and the link with its password adds 0.
    null_passwords += Json::parse(request.body)["password"].is_null();
    EXPECT_EQ(Json::parse(request.body).size(), 7u);
  }
  EXPECT_EQ(null_passwords, 1u);
}

TEST_F(GoogleSignIn, ListenerTimesOut) {
  // No on_open is set, so nobody calls the listener back and the 1.5 seconds run out.
  client = make_client({.google = true, .google_lifetime = 1'500ms});
  EXPECT_EQ(start().error().message, kAttemptExpired);
  EXPECT_FALSE(session());
  EXPECT_TRUE(native->completions().empty());
}

TEST_F(GoogleSignIn, CancelWhileWaiting) {
  client = make_client({.google = true});
  std::thread cancel([&] {
    // Waits up to 5 seconds (500 times 10ms) for the opener to be given a URL, which means the
    // start request is done. The extra 50ms lets the main thread get into its wait for the
    // callback.
    for (int i = 0; i < 500 && opener->urls().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run(Action(ActionCancel{}))->dump(), R"({"cancelled":true})");
  });
  EXPECT_EQ(start().error().message, kAttemptCancelled);
  cancel.join();
}

TEST_F(GoogleSignIn, BrowserOpenerFailures) {
  client = make_client({.google = true});
  // A launch that cannot begin has its own sentence. One that begins and then reports failure, set
  // up below, gives the general one, and neither waits for the deadline or exchanges a code.
  opener->refuse_start = true;
  EXPECT_EQ(start().error().message, "Unable to open your system browser.");
  opener->refuse_start = false;
  opener->exit_state = platform::OpenerLaunch::State::failed;
  EXPECT_EQ(start().error().message, kPreservedAccount);
  EXPECT_TRUE(native->completions().empty());
}

TEST_F(GoogleSignIn, StatusInThisBuild) {
  struct Case {
    Json reply;
    std::string answer;  // or the sentence
  };
  // The client here was made without the google option, so enabled comes out false whatever the
  // server says. The reply's linked member counts only when enabled is the boolean true, and it
  // must then be a boolean too; any other reply reads as not enabled and not linked.
  const std::vector<Case> cases{
      {Json{{"enabled", true}, {"linked", true}}, R"({"enabled":false,"linked":true})"},
      {Json{{"enabled", true}}, kPreservedAccount},
      {Json{{"enabled", true}, {"linked", "yes"}}, kPreservedAccount},
      {Json{{"enabled", "true"}, {"linked", true}}, R"({"enabled":false,"linked":false})"},
      {Json::array(), R"({"enabled":false,"linked":false})"},
      {Json::object(), R"({"enabled":false,"linked":false})"},
  };
  for (const Case& c : cases) {
    native->set_google_status(c.reply);
    auto answer = run(Action(ActionStatus{}));
    EXPECT_EQ(answer ? answer->dump() : answer.error().message, c.answer) << c.reply.dump();
  }
  EXPECT_EQ(start().error().message, "Google desktop sign-in is currently available on Mac.");
  // The start is refused before anything is sent to the server.
  EXPECT_EQ(requests_to("/api/auth/google/native/start"), 0u);
}

TEST_F(GoogleSignIn, UnlinkAndCancel) {
  const auto generation = client->google_attempt_generation();
  // Nothing is waiting, yet the cancel succeeds and still advances the generation.
  EXPECT_EQ(run(Action(ActionCancel{}))->dump(), R"({"cancelled":true})");
  EXPECT_EQ(client->google_attempt_generation(), generation + 1);
  // A password of 0 or 1025 bytes is refused without a request. The one of 1024 below gets past
  // that check and fails with a different sentence.
  for (std::size_t length : {0u, 1'025u}) {
    EXPECT_EQ(run(Action(ActionUnlink{SecretString(std::string(length, 'p'))})).error().message,
              kPreservedAccount);
  }
  EXPECT_EQ(requests_to("/api/"), 0u);
  EXPECT_EQ(run(Action(ActionUnlink{SecretString(std::string(1'024, 'p'))})).error().message,
            "Google sign-in could not be verified. Try again or check your linked identity in "
            "Account security after your existing sign-in.");
  EXPECT_EQ(run(Action(ActionUnlink{SecretString("pw-ada")}))->dump(), R"({"linked":false})");
  // The cancel accounts for the first step, and the four unlink calls together add just one more.
  EXPECT_EQ(client->google_attempt_generation(), generation + 2);
}

TEST_F(GoogleSignIn, BlankBuildBaseHasNoFallback) {
  desktop_api::ClientOptions options;
  options.api_base_url = kApiBase;
  // Two spaces are a value that is set but blank. It must give an error, although api_base_url
  // above holds a usable address it could have fallen back to.
  options.sign_in.google_api_base_url = "  ";
  auto blank = desktop_api::DesktopApiClient::make(std::move(options)).value();
  EXPECT_EQ(google_sign_in(*blank, Action(ActionStatus{})).error().message,
            "Google sign-in API origin invalid.");
  EXPECT_EQ(google_sign_in(*blank, Action(ActionUnlink{SecretString("pw")})).error().message,
            "Google sign-in API origin invalid.");
}

}  // namespace sign_in_test
}  // namespace
}  // namespace tessaline::sign_in_test
