// The personal assistant's HTTP transport: the chat bodies of each
// provider, the size estimate, the answer text, and, against the loopback
// AI provider (HTTPS under the real host names) and the local runtime, the
// response classes, the exchange budget, the re-checks of a silent send
// and the model listing.
#include "src/terminal/personal/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/lib/run.h"
#include "src/terminal/personal/cli.h"
#include "tests/lib/headless_app.h"
#include "tests/peers/ai_provider/ai_provider.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/support/personal_terminal.h"
#include "tests/support/test_pki.h"

namespace tessaline::personal_ai {
namespace {
namespace http_test {

using namespace std::chrono_literals;
using test_support::ai_peer::Reply;

constexpr char kCancelled[] = "AI request cancelled. Remote processing may have started.";
constexpr char kChanged[] = "Connection or terminal selection changed. Prepare a fresh preview.";
constexpr char kNoAnswer[] = "AI returned no usable plain text response.";
constexpr char kSizeLimit[] = "AI request or response exceeded its size limit.";
constexpr char kTimedOut[] = "AI request timed out. Remote processing may have started.";
constexpr char kRejected[] = "AI credentials were rejected. Save a valid key.";
constexpr char kOffline[] = "AI service is offline or unreachable.";
constexpr char kUnavailable[] =
    "The selected model is unavailable. Refresh models or enter an exact available model.";
constexpr char kApiKey[] = "sk-test-0123456789abcdef";

// Reduces a result to "ok" or its failure sentence, so that tables can compare plain strings. The
// value is dropped; a test that needs it keeps the result itself.
template <class T>
std::string outcome(const PersonalResult<T>& result) {
  return result ? std::string("ok") : std::string(result.error().message());
}

// An empty destination means the provider's own default base address. Tests pass the loopback
// runtime's endpoint explicitly, since its address is known once it has started.
ResolvedPersonalConnection connection(Provider provider, std::string model = "model-x",
                                      std::string destination = "") {
  if (destination.empty()) {
    switch (provider) {
      case Provider::openai:
        destination = kOpenaiBase;
        break;
      case Provider::anthropic:
        destination = kAnthropicBase;
        break;
      case Provider::xai:
        destination = kXaiBase;
        break;
      case Provider::lmstudio:
        destination = kLmstudioDefault;
        break;
      default:
        destination = kOllamaDefault;
        break;
    }
  }
  return {Configuration{provider, std::move(model), std::nullopt}, std::move(destination)};
}

// A failed build is recorded as a test failure and gives a null value, so the caller goes on
// without reading an absent body.
Json body_of(Provider provider, std::string_view content) {
  auto body = build_personal_chat_request(connection(provider), content);
  EXPECT_TRUE(body);
  return body ? Json::parse(body->view()) : Json();
}

TEST(PersonalHttpBody, EachProviderHasItsFixedMembers) {
  const std::string prompt(kAssistantInstructions);
  EXPECT_EQ(prompt.size(), 301u);
  const Json system = {{"role", "system"}, {"content", prompt}};
  const Json user = {{"role", "user"}, {"content", "User question: why?"}};
  struct Case {
    Provider provider;
    Json expected;
  };
  // The OpenAI-style bodies carry the instructions as a first message with the role system.
  // Anthropic takes them in a top-level "system" member, and its messages hold the user entry
  // alone.
  const Json two = Json::array({system, user});
  // OpenAI is the one provider here with max_completion_tokens instead of max_tokens, and
  // Anthropic the one without tool_choice. The position of "messages" differs too, and matters
  // because the serialized text is compared.
  const Case cases[] = {
      {Provider::openai,
       {{"model", "model-x"},
        {"messages", two},
        {"stream", false},
        {"tool_choice", "none"},
        {"max_completion_tokens", 8192}}},
      {Provider::anthropic,
       {{"model", "model-x"},
        {"max_tokens", 8192},
        {"stream", false},
        {"system", prompt},
        {"messages", Json::array({user})}}},
      {Provider::xai,
       {{"model", "model-x"},
        {"max_tokens", 8192},
        {"stream", false},
        {"tool_choice", "none"},
        {"messages", two}}},
      {Provider::ollama,
       {{"model", "model-x"},
        {"max_tokens", 8192},
        {"stream", false},
        {"tool_choice", "none"},
        {"messages", two}}},
      {Provider::lmstudio,
       {{"model", "model-x"},
        {"max_tokens", 8192},
        {"stream", false},
        {"tool_choice", "none"},
        {"messages", two}}},
  };
  for (const Case& c : cases) {
    auto body = build_personal_chat_request(connection(c.provider), "User question: why?");
    ASSERT_TRUE(body);
    // Compact, members in the written order: the bytes are the value's dump.
    EXPECT_EQ(body->view(), c.expected.dump()) << static_cast<int>(c.provider);
  }
  const Json openai = body_of(Provider::openai, "x");
  EXPECT_FALSE(openai.contains("max_tokens"));
  EXPECT_FALSE(body_of(Provider::anthropic, "x").contains("tool_choice"));
}

TEST(PersonalHttpBody, ContentIsEscapedAndTheBodyBounded) {
  // A round trip: the quote, backslash, newline and control byte must be escaped for the body to
  // parse at all, and must come back unchanged. Index 1 is the user entry, after the system
  // message.
  const Json escaped = body_of(Provider::xai, "quote \" slash \\ line\nend\x01");
  EXPECT_EQ(escaped["messages"][1]["content"], "quote \" slash \\ line\nend\x01");

  // The user content alone may not make the body pass 2 MiB.
  const std::string near(2'097'152 - 700, 'a');
  // The content is 2,096,452 bytes, which leaves 700 for the 301 bytes of instructions, the model
  // name and the JSON around them.
  EXPECT_EQ(outcome(build_personal_chat_request(connection(Provider::openai), near)), "ok");
  // Here the content alone fills the 2,097,152 bytes, so whatever is wrapped around it passes the
  // bound.
  const std::string over(2'097'152, 'a');
  EXPECT_EQ(outcome(build_personal_chat_request(connection(Provider::openai), over)), kSizeLimit);
}

TEST(PersonalHttpBody, SizeEstimateCountsBodyUrlAndHeaders) {
  http_client::Request request;
  request.url = "https://api.openai.com/v1/models";  // 32 bytes
  // The estimate starts from a fixed 256 bytes and adds the length of the URL: 288 here.
  EXPECT_EQ(estimate_request_size(request), 256u + 32u);
  request.headers.emplace_back("Accept", "application/json");  // 6 + 16 + 4
  request.headers.emplace_back("X", "");                       // 1 + 0 + 4
  // A header costs its name, its value and 4 more bytes, even when the value is empty: 26 and 5
  // bring the estimate to 319.
  EXPECT_EQ(estimate_request_size(request), 256u + 32u + 26u + 5u);
  const std::string body(1000, 'b');
  request.body_view = body;
  // The body is counted through body_view, byte for byte: 319 + 1,000 = 1,319.
  EXPECT_EQ(estimate_request_size(request), 256u + 32u + 26u + 5u + 1000u);
  // The path after the base address depends on the provider: "/messages" for Anthropic,
  // "/chat/completions" for the local runtime.
  EXPECT_EQ(personal_chat_url(connection(Provider::anthropic)),
            "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(personal_chat_url(connection(Provider::ollama)),
            "http://127.0.0.1:11434/v1/chat/completions");
}

// Builds a completion with one choice. A null role leaves the member out, which is how the "role
// absent" case is made, whereas null content stays in the message as a JSON null.
Json choice_reply(Json content, Json role = "assistant") {
  Json message = {{"content", std::move(content)}};
  if (!role.is_null()) message["role"] = std::move(role);
  return {{"choices", Json::array({{{"message", message}}})}};
}

TEST(PersonalHttpAnswer, CompletionAndMessageTexts) {
  struct Case {
    const char* what;
    bool anthropic;
    Json value;
    std::string expected;
  };
  // The longest answer accepted, 65,536 bytes; one byte more is a size failure, not a truncated
  // text.
  const std::string exact(65'536, 'a');
  // The trailing blank matters: "one " and "two" give "one two" because text blocks are joined
  // with nothing between them, and the tool_use block in the middle is skipped.
  const Json text_block = {{"type", "text"}, {"text", "one "}};
  // A role is refused only when it is a string other than "assistant". In the control case the
  // carriage return, 0x01, 0x7f and U+0085 vanish, while tab, newline and the no-break space
  // U+00A0 stay. Its literal is split because a hex escape would otherwise swallow the following c
  // or f as another digit. For Anthropic the joined length counts: 65,536 + 4 bytes is over the
  // limit though neither block is.
  const Case cases[] = {
      {"plain", false, choice_reply("Use df -h."), "Use df -h."},
      {"role absent", false, choice_reply("ok", nullptr), "ok"},
      {"role not a string", false, choice_reply("ok", 7), "ok"},
      {"role user", false, choice_reply("ok", "user"), kNoAnswer},
      {"two choices",
       false,
       {{"choices",
         Json::array({choice_reply("a")["choices"][0], choice_reply("b")["choices"][0]})}},
       kNoAnswer},
      {"no choices", false, {{"choices", Json::array()}}, kNoAnswer},
      {"content parts", false, choice_reply(Json::array({{{"type", "text"}, {"text", "x"}}})),
       kNoAnswer},
      {"content null", false, choice_reply(nullptr), kNoAnswer},
      {"only spaces and carriage returns", false, choice_reply("  \r\n \r "), kNoAnswer},
      {"controls removed", false,
       choice_reply("a\rb\x01\x7f"
                    "c\td\ne\xc2\x85"
                    "f\xc2\xa0g"),
       "abc\td\nef\xc2\xa0g"},
      {"exactly 65536 bytes", false, choice_reply(exact), exact},
      {"65537 bytes", false, choice_reply(exact + "a"), kSizeLimit},
      {"anthropic blocks",
       true,
       {{"type", "message"},
        {"role", "assistant"},
        {"content", Json::array({text_block,
                                 {{"type", "tool_use"}, {"id", "t"}},
                                 {{"type", "text"}, {"text", "two"}}})}},
       "one two"},
      {"anthropic text without text",
       true,
       {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "text"}}})}},
       kNoAnswer},
      {"anthropic wrong type",
       true,
       {{"type", "error"}, {"role", "assistant"}, {"content", Json::array({text_block})}},
       kNoAnswer},
      {"anthropic over the limit",
       true,
       {{"type", "message"},
        {"role", "assistant"},
        {"content", Json::array({{{"type", "text"}, {"text", exact}}, text_block})}},
       kSizeLimit},
      {"anthropic reply read as a completion",
       false,
       {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({text_block})}},
       kNoAnswer},
  };
  for (const Case& c : cases) {
    // The flag chooses the reader, not the shape of the value: in the last case a well-formed
    // Anthropic message read as a completion has no choices and gives no answer.
    auto text = parse_personal_chat_response(c.anthropic, c.value);
    EXPECT_EQ(text ? *text : std::string(text.error().message()), c.expected) << c.what;
  }
}

// The test CA and one leaf for the three provider hosts, made once.
struct ProviderPki {
  // Empty when the directory or the certificates could not be made. SetUp asserts on this before
  // any certificate path is used.
  std::filesystem::path dir;
  ProviderPki() {
    char pattern[] = "/tmp/tessaline-ai-pki-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array
    // and not a string constant.
    if (mkdtemp(pattern)) dir = pattern;
    const std::vector<std::string> hosts = {test_support::ai_provider::kOpenAiHost,
                                            test_support::ai_provider::kAnthropicHost,
                                            test_support::ai_provider::kXaiHost};
    if (dir.empty() || !test_support::make_test_pki(dir, hosts)) dir.clear();
  }
  // The check keeps remove_all from being called with an empty path.
  ~ProviderPki() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

const ProviderPki& provider_pki() {
  // A function-local static: the certificates are made on first use, shared by the tests of this
  // process and removed when it exits.
  static const ProviderPki made;
  return made;
}

// The selection's cancel token and the lease's current flag as the owner
// hands them out, and a preview check the test controls.
struct Flags {
  std::shared_ptr<terminal::personal_owner::CancelToken> token =
      std::make_shared<terminal::personal_owner::CancelToken>();
  // Its shared flag starts as true, meaning current. The checks are built on this lease whichever
  // provider a test sends to, so clearing the flag affects a send to any of them.
  PersonalConnectionLease lease{connection(Provider::openai), std::nullopt,
                                std::make_shared<std::atomic<bool>>(true)};
  std::atomic<bool> still_current{true};
  // The owner's save, between a poll's look at the cancel and its look at
  // the preview: the cancel first, then the preview let go.
  std::atomic<bool> cancel_in_check{false};
  // Owns the object that the reference returned by checks() points into. The next call of checks()
  // replaces it, so one Flags serves one send at a time.
  std::unique_ptr<PersonalTokenChecks> made;

  // Builds new checks over the present token and lease for each send. The lambda reads the flags
  // through this object when it is polled, so a change made by the test thread during a send is
  // seen at the next look.
  const PersonalExchangeChecks& checks() {
    made = std::make_unique<PersonalTokenChecks>(*token, lease, [this] {
      // The exchange lets this happen once. The token is cancelled before the check reports false,
      // so a sender that simply took false for a changed preview would give the wrong sentence;
      // the test expects the cancellation to win.
      if (cancel_in_check.exchange(false)) {
        token->cancel();
        return false;
      }
      return still_current.load();
    });
    return made->checks;
  }
  void cancel() { token->cancel(); }
  // Back to a state in which nothing has changed. The token is replaced, not reset, so this
  // belongs between sends, when no checks built on the old token are in use. It stores through
  // lease.current, which must not be null.
  void renew() {
    token = std::make_shared<terminal::personal_owner::CancelToken>();
    lease.current->store(true);
    still_current = true;
    cancel_in_check = false;
  }
};

struct PersonalHttpPeer : ::testing::Test {
  // A pointer because the peer needs its certificate paths when it is constructed, and those are
  // asserted only in SetUp.
  std::unique_ptr<test_support::ai_provider::Peer> provider;
  test_support::local_runtime::Peer runtime;
  Flags flags;
  SecretString key{kApiKey};

  void SetUp() override {
    ASSERT_FALSE(provider_pki().dir.empty());
    provider = std::make_unique<test_support::ai_provider::Peer>(
        (provider_pki().dir / "leaf.pem").string(), (provider_pki().dir / "leaf.key").string());
    ASSERT_TRUE(provider->start());
    ASSERT_TRUE(runtime.start());
  }
  void TearDown() override {
    provider->stop();
    runtime.stop();
  }

  // The test CA makes the client accept the peer's leaf certificate, and the connect-to setting
  // leads the providers' real host names to the loopback peer. Requests thus keep their production
  // URLs.
  http_client::Settings reach() const {
    http_client::Settings settings;
    settings.test_ca_file = (provider_pki().dir / "ca.pem").string();
    settings.test_connect_to = provider->connect_to();
    return settings;
  }

  ResolvedPersonalConnection local(Provider provider_kind = Provider::ollama) const {
    return connection(provider_kind, "qwen2.5:14b-instruct", runtime.endpoint());
  }

  // A member so that a test can stretch it and rule out the periodic re-check as the reason a send
  // ended.
  std::chrono::milliseconds tick = kPersonalRecheckTick;

  // Runs a whole exchange as one call: body, client, headers, then the send. The first step that
  // fails ends it with its own failure, so a body over its bound is reported before a client is
  // even built.
  PersonalResult<Json> send(const ResolvedPersonalConnection& to, std::string_view content,
                            std::chrono::milliseconds limit = 60s) {
    auto body = build_personal_chat_request(to, content);
    if (!body) return std::unexpected(body.error());
    auto client = build_personal_http_client(reach());
    if (!client) return std::unexpected(client.error());
    const bool local_runtime = to.configuration.provider == Provider::ollama ||
                               to.configuration.provider == Provider::lmstudio;
    // A local runtime gets a null key and therefore no credential header. For the hosted providers
    // a failure here is reported as a missing key.
    auto headers = terminal_provider::build_provider_request_headers(
        to.configuration.provider, local_runtime ? nullptr : &key);
    if (!headers) return std::unexpected(PersonalFailure::key_missing());
    // The deadline is taken now, after the preparation, on the real steady clock. The body is
    // moved into the request and cannot be used again.
    return send_personal_ai_http_request(
        flags.checks(),
        PersonalTimers{&system_clock(), std::chrono::steady_clock::now() + limit, tick},
        prepare_personal_request(*client, "POST", personal_chat_url(to), *headers,
                                 std::move(*body)));
  }

  // Send and parse share one failure type, so a transport failure and an unusable answer both
  // arrive as a sentence that outcome() can compare.
  PersonalResult<std::string> ask(const ResolvedPersonalConnection& to) {
    auto value = send(to, "User question: why?");
    if (!value) return std::unexpected(value.error());
    return parse_personal_chat_response(to.configuration.provider == Provider::anthropic, *value);
  }

  // Starts from a new script, so a setting such as silence or page size from an earlier one does
  // not carry over.
  void script_chat(Reply reply) {
    test_support::ai_provider::Script script;
    script.chat = std::move(reply);
    provider->set_script(script);
  }
};

TEST_F(PersonalHttpPeer, ChatRequestsReachEachProvider) {
  EXPECT_EQ(outcome(ask(connection(Provider::openai))), "ok");
  EXPECT_EQ(outcome(ask(connection(Provider::anthropic))), "ok");
  EXPECT_EQ(outcome(ask(connection(Provider::xai))), "ok");
  auto answer = ask(local());
  ASSERT_EQ(outcome(answer), "ok");
  EXPECT_EQ(*answer, "The disk is full; remove old logs under /var/log.");

  const auto logged = provider->requests();
  // Three, not four: the local question went to the runtime's own peer. The entries follow the
  // order of the asks above.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].host, "api.openai.com");
  EXPECT_EQ(logged[0].target, "/v1/chat/completions");
  EXPECT_EQ(logged[0].header("Authorization"), std::string("Bearer ") + kApiKey);
  EXPECT_EQ(logged[0].header("Accept-Encoding"), "identity");
  const Json openai = Json::parse(logged[0].body);
  EXPECT_EQ(openai["max_completion_tokens"], 8192);
  EXPECT_FALSE(openai.contains("max_tokens"));
  EXPECT_EQ(logged[1].host, "api.anthropic.com");
  EXPECT_EQ(logged[1].target, "/v1/messages");
  EXPECT_EQ(logged[1].header("x-api-key"), kApiKey);
  EXPECT_EQ(logged[1].header("anthropic-version"), "2023-06-01");
  // Anthropic takes the key in x-api-key, so the bearer header used for OpenAI must be absent.
  EXPECT_FALSE(logged[1].has_header("Authorization"));
  EXPECT_EQ(logged[2].host, "api.x.ai");
  EXPECT_EQ(Json::parse(logged[2].body)["max_tokens"], 8192);

  const auto local_logged = runtime.requests();
  ASSERT_EQ(local_logged.size(), 1u);
  EXPECT_EQ(local_logged[0].target, "/v1/chat/completions");
  // The fixture holds a key throughout, yet none may reach the local runtime.
  EXPECT_FALSE(local_logged[0].has_header("Authorization"));
  EXPECT_EQ(Json::parse(local_logged[0].body)["model"], "qwen2.5:14b-instruct");
}

TEST_F(PersonalHttpPeer, ResponseClasses) {
  const std::string good = choice_reply("fine").dump();
  struct Case {
    const char* what;
    Reply reply;
    std::string expected;
  };
  // The status decides first: 401 and 403 are bad credentials, 404 the model, 408 and 504 a
  // timeout, and a redirect is not followed but counts as offline. For a 200 the media type must
  // match in exact letter case, though a parameter may follow, and the only content encoding
  // accepted is identity. The last body fills the 2,097,152 bytes by itself, leaving no room for
  // the request.
  const Case cases[] = {
      {"charset parameter", {200, good, "application/json; charset=utf-8", {}}, "ok"},
      {"403", {403, R"({"error":"no"})", "application/json", {}}, kRejected},
      {"401", {401, "{}", "application/json", {}}, kRejected},
      {"404", {404, "{}", "application/json", {}}, kUnavailable},
      {"408", {408, "{}", "application/json", {}}, kTimedOut},
      {"504", {504, "{}", "application/json", {}}, kTimedOut},
      {"429",
       {429, "{}", "application/json", {}},
       "AI service rate limit reached. Retry explicitly later."},
      {"500", {500, "{}", "application/json", {}}, kOffline},
      {"302",
       {302, "{}", "application/json", {{"Location", "https://api.openai.com/other"}}},
       kOffline},
      {"another media type", {200, good, "text/plain", {}}, kNoAnswer},
      {"other letter case", {200, good, "Application/JSON", {}}, kNoAnswer},
      {"gzip", {200, good, "application/json", {{"Content-Encoding", "gzip"}}}, kNoAnswer},
      {"identity", {200, good, "application/json", {{"Content-Encoding", "identity"}}}, "ok"},
      {"not JSON", {200, "{\"choices\":", "application/json", {}}, kNoAnswer},
      {"announced over budget",
       {200, std::string(2'097'152, ' '), "application/json", {}},
       kSizeLimit},
  };
  for (const Case& c : cases) {
    script_chat(c.reply);
    EXPECT_EQ(outcome(ask(connection(Provider::openai))), c.expected) << c.what;
  }
  // No content type at all: a reply cpp-httplib sends without one.
  script_chat({200, good, "", {}});
  EXPECT_EQ(outcome(ask(connection(Provider::openai))), kNoAnswer);
}

TEST_F(PersonalHttpPeer, BudgetCountsRequestHeadAndBody) {
  // A body that fits by itself fails once the large request is counted.
  const std::string content(1'000'000, 'q');
  // The reply is a little over 1,150,000 bytes. With the short question it stays below 2,097,152;
  // with the 1,000,000-byte question the exchange comes to more than 2,150,000 and fails, although
  // request and reply would each fit alone.
  Json reply = choice_reply(std::string(60'000, 'a'));
  reply["padding"] = std::string(1'090'000, ' ');
  script_chat({200, reply.dump(), "application/json", {}});
  EXPECT_EQ(outcome(send(connection(Provider::openai), "short")), "ok");
  EXPECT_EQ(outcome(send(connection(Provider::openai), content)), kSizeLimit);
}

TEST_F(PersonalHttpPeer, UnreachableProviderIsOffline) {
  // The endpoint is read while the runtime is still listening. After the stop the same address
  // refuses connections, which must read as offline.
  ResolvedPersonalConnection closed = local();
  runtime.stop();
  EXPECT_EQ(outcome(ask(closed)), kOffline);
}

// A send that waits for a silent provider, ended by `change` once the
// provider holds it; its outcome and how long it took.
template <class F>
std::pair<std::string, std::chrono::steady_clock::duration> silent_send(PersonalHttpPeer& test,
                                                                        F change) {
  test_support::ai_provider::Script script;
  script.silent = true;
  test.provider->set_script(script);
  const auto start = std::chrono::steady_clock::now();
  // The launch policy forces a thread of its own. A deferred call would not start until get(), and
  // the wait for the held request below would have nothing to wait for.
  auto pending = std::async(std::launch::async,
                            [&] { return outcome(test.ask(connection(Provider::openai))); });
  // The change must come after the request has reached the provider. Made earlier, it would be
  // caught by the check before sending, which NothingIsSentOnceCancelled covers.
  EXPECT_TRUE(test.provider->wait_for_held());
  change();
  std::string result = pending.get();
  const auto took = std::chrono::steady_clock::now() - start;
  // Released only after the result is in, so the outcome cannot come from a late reply.
  test.provider->release();
  return {result, took};
}

TEST_F(PersonalHttpPeer, ChangesEndASilentSend) {
  struct Case {
    const char* what;
    std::function<void(Flags&)> change;
    std::string expected;
  };
  // A cancelled token gives the cancellation sentence; a cleared lease flag or a stale preview
  // gives the changed one. The last case has both at once, and cancellation takes precedence.
  const Case cases[] = {
      {"cancel", [](Flags& f) { f.cancel(); }, kCancelled},
      {"current flag cleared", [](Flags& f) { f.lease.current->store(false); }, kChanged},
      {"preview no longer current", [](Flags& f) { f.still_current = false; }, kChanged},
      {"a cancel made while the poll looks, the preview let go after it",
       [](Flags& f) { f.cancel_in_check = true; }, kCancelled},
  };
  for (const Case& c : cases) {
    // The previous case leaves its token cancelled or a flag cleared, which would stop the next
    // send before it reached the provider.
    flags.renew();
    auto [result, took] = silent_send(*this, [&] { c.change(flags); });
    EXPECT_EQ(result, c.expected) << c.what;
    // The send's own limit is a minute; the change ends it long before.
    EXPECT_LT(took, 20s) << c.what;
  }
}

TEST_F(PersonalHttpPeer, CancelWakesASilentSendAtOnce) {
  // No tick would end this wait within the test's life: only the token's
  // wake-up can reach the silent send before the client's own limit.
  tick = std::chrono::hours(1);
  auto [result, took] = silent_send(*this, [&] { flags.cancel(); });
  EXPECT_EQ(result, kCancelled);
  // 60 seconds is the default limit of send(), whose expiry would also show as the timeout
  // sentence instead of the cancellation.
  EXPECT_LT(took, 60s);
}

// A steady clock that a test moves forward by hand.
class SteppedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  // The offset is itself the time since the clock's epoch, so time stands still between calls of
  // advance().
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(offset_.load());
  }
  // Atomic durations have no addition of their own, so this is a load followed by a store. That is
  // enough while a single thread moves the clock; the sending thread only reads it.
  void advance(std::chrono::steady_clock::duration by) { offset_ = offset_.load() + by; }

 private:
  std::atomic<std::chrono::steady_clock::duration> offset_{std::chrono::hours(1)};
};

TEST_F(PersonalHttpPeer, OverallTimerEndsASilentSend) {
  SteppedClock clock;
  // Taken before the clock moves: it reads 3,600 s, so a 120-second limit ends at 3,720 s.
  // Advancing by exactly 120 s must already count as expired.
  const PersonalTimers timers = PersonalTimers::starting_now(120s, clock);
  test_support::ai_provider::Script script;
  script.silent = true;
  provider->set_script(script);
  auto body = build_personal_chat_request(connection(Provider::openai), "x");
  auto client = build_personal_http_client(reach());
  auto headers = terminal_provider::build_provider_request_headers(Provider::openai, &key);
  ASSERT_TRUE(body && client && headers);
  auto pending = std::async(std::launch::async, [&] {
    // Calls the sender directly because the fixture's send() always uses the system clock.
    return outcome(send_personal_ai_http_request(
        flags.checks(), timers,
        prepare_personal_request(*client, "POST", personal_chat_url(connection(Provider::openai)),
                                 *headers, std::move(*body))));
  });
  // Time moves only once the request is held, so it is the wait for the reply that runs out and
  // not the preparation.
  ASSERT_TRUE(provider->wait_for_held());
  clock.advance(120s);
  EXPECT_EQ(pending.get(), kTimedOut);
  provider->release();
}

TEST_F(PersonalHttpPeer, NothingIsSentOnceCancelled) {
  flags.cancel();
  EXPECT_EQ(outcome(ask(connection(Provider::openai))), kCancelled);
  flags.renew();
  flags.lease.current->store(false);
  EXPECT_EQ(outcome(ask(connection(Provider::openai))), kChanged);
  flags.renew();
  flags.lease.current.reset();  // a lease without a flag is never current
  // This case has to stay last: renew() stores through lease.current, which is null from here on.
  EXPECT_EQ(outcome(ask(connection(Provider::openai))), kChanged);
  // Covers the three refusals together: the checks run before anything is sent, so none of them
  // leaves a request behind.
  EXPECT_TRUE(provider->requests().empty());
}

// The key may be null, as for a local runtime. Only the destination of the connection is used, the
// default one if none is given, and "/models" is appended to it.
PersonalListingInput listing(Provider provider, const SecretString* key,
                             const http_client::Settings& reach, std::string destination = "") {
  const ResolvedPersonalConnection to = connection(provider, "m", std::move(destination));
  return {provider, key, to.destination + "/models", to.destination, reach};
}

// Keeps the order of the ids, so comparing the joined text also checks the sorting. A failure
// gives its sentence instead.
std::string joined(const PersonalResult<std::vector<std::string>>& ids) {
  if (!ids) return std::string(ids.error().message());
  std::string out;
  for (const auto& id : *ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

TEST_F(PersonalHttpPeer, ModelListings) {
  const auto list = [&](Provider kind, std::string destination = "") {
    return joined(list_personal_ai_models(flags.checks(), PersonalTimers::starting_now(30s),
                                          listing(kind, &key, reach(), std::move(destination))));
  };
  test_support::ai_provider::Script script;
  // Unsorted and with "b" twice on purpose. The result is in byte order without duplicates: "B"
  // comes before "b", and "gpt-4.1" before the longer name it begins.
  script.model_ids = {"gpt-4.1-mini", "b", "gpt-4.1", "b", "B"};
  script.openai_has_more = true;  // one page regardless
  provider->set_script(script);
  EXPECT_EQ(list(Provider::openai), "B,b,gpt-4.1,gpt-4.1-mini");
  ASSERT_EQ(provider->requests().size(), 1u);
  EXPECT_EQ(provider->requests()[0].target, "/v1/models");

  script.openai_has_more = false;
  // Pages of two are c,a then e,b then d. The cursor is the last id of the page as received,
  // claude-a and then claude-b, not the greatest one, and sorting happens after the pages are
  // joined.
  script.model_ids = {"claude-c", "claude-a", "claude-e", "claude-b", "claude-d"};
  script.page_size = 2;
  provider->set_script(script);
  EXPECT_EQ(list(Provider::anthropic), "claude-a,claude-b,claude-c,claude-d,claude-e");
  const auto logged = provider->requests();
  // One request from the OpenAI listing and three pages from this one.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[1].target, "/v1/models");
  EXPECT_EQ(logged[2].target, "/v1/models?after_id=claude-a");
  EXPECT_EQ(logged[3].target, "/v1/models?after_id=claude-b");
  EXPECT_EQ(logged[3].header("x-api-key"), kApiKey);

  script.endless_pages = true;
  provider->set_script(script);
  EXPECT_EQ(list(Provider::anthropic), kSizeLimit);
  // A provider that always announces another page is given up after 16 requests, and the ids
  // gathered so far are not returned.
  EXPECT_EQ(provider->requests().size(), 4u + 16u);

  EXPECT_EQ(list(Provider::ollama, runtime.endpoint()), "llama3.2:3b,qwen2.5:14b-instruct");
  // A hosted provider without a key is refused with the sentence about saving the connection,
  // whereas the local listings below pass null and succeed.
  EXPECT_EQ(joined(list_personal_ai_models(flags.checks(), PersonalTimers::starting_now(30s),
                                           listing(Provider::openai, nullptr, reach()))),
            "Save this provider connection and API key first.");
}

TEST_F(PersonalHttpPeer, ModelListingRefusesBadIds) {
  struct Case {
    const char* what;
    Json data;
    std::string expected;
  };
  // 256 bytes is the longest id accepted. The C1 case is U+009B, a control character that takes
  // two bytes in UTF-8, so looking for single control bytes would miss it.
  const Case cases[] = {
      {"256 bytes", Json::array({{{"id", std::string(256, 'm')}}}), std::string(256, 'm')},
      {"257 bytes", Json::array({{{"id", std::string(257, 'm')}}}), kNoAnswer},
      {"empty", Json::array({{{"id", ""}}}), kNoAnswer},
      {"control", Json::array({{{"id", "a\x1b"}}}), kNoAnswer},
      {"C1 control", Json::array({{{"id", "a\xc2\x9b"}}}), kNoAnswer},
      {"not a string", Json::array({{{"id", 7}}}), kNoAnswer},
      {"no data", nullptr, kNoAnswer},
  };
  for (const Case& c : cases) {
    test_support::local_runtime::Script script;
    Json page = {{"object", "list"}};
    // Null stands for leaving "data" out altogether, not for a member with the value null.
    if (!c.data.is_null()) page["data"] = c.data;
    script.models = Reply{200, page.dump(), "application/json", {}};
    runtime.set_script(script);
    EXPECT_EQ(joined(list_personal_ai_models(
                  flags.checks(), PersonalTimers::starting_now(30s),
                  listing(Provider::lmstudio, nullptr, reach(), runtime.endpoint()))),
              c.expected)
        << c.what;
  }
  test_support::local_runtime::Script many;
  many.model_ids.clear();
  // 4,097 distinct names, m0 to m4096. Too many models is a size failure here, while the Grok
  // listing reader answers the same count with the unusable answer sentence.
  for (int i = 0; i < 4097; ++i) many.model_ids.push_back("m" + std::to_string(i));
  runtime.set_script(many);
  EXPECT_EQ(joined(list_personal_ai_models(
                flags.checks(), PersonalTimers::starting_now(30s),
                listing(Provider::ollama, nullptr, reach(), runtime.endpoint()))),
            kSizeLimit);
}

TEST_F(PersonalHttpPeer, ListingThroughTheApplicationNeedsTheCallersSelection) {
  // Declared before the application because the client options keep its address; it is therefore
  // destroyed after the application.
  platform::MemoryCredentialStore saved;
  lib::StartupParts parts;
  parts.new_desktop_api_client = [&] {
    desktop_api::ClientOptions options;
    options.credential_store = &saved;
    options.api_base_url = "http://127.0.0.1:9";
    // With these settings a request sent by mistake would reach the fixture's provider and be
    // logged, which gives the empty log at the end its meaning.
    options.http = reach();
    return desktop_api::DesktopApiClient::make(std::move(options));
  };
  parts.create_generated_context = []() -> Result<shell::AppContext> {
    shell::AppContext context;
    context.identifier = "com.varexworks.desktop";
    return context;
  };
  tessaline::test_support::HeadlessApp app(std::move(parts));
  // The lease is current and the token below is not cancelled, so the missing selection is what
  // remains to stop the listing.
  const PersonalConnectionLease lease{connection(Provider::openai), SecretString(kApiKey),
                                      std::make_shared<std::atomic<bool>>(true)};
  // No terminal was ever selected: the listing stops before it sends.
  const terminal::personal_owner::PersonalSelection never_selected{
      {}, {}, "attachment-1", std::make_shared<terminal::personal_owner::CancelToken>(), 0, 0};
  auto ids = list_personal_ai_models(*never_selected.cancel, lease, app.handle(), never_selected,
                                     PersonalTimers::starting_now(30s),
                                     std::string(kOpenaiBase) + "/models");
  EXPECT_EQ(joined(ids), kChanged);
  EXPECT_TRUE(provider->requests().empty());
}

// A real shell selected in the owner of a headless application, and a
// local runtime the listing reaches.
class PersonalHttpOwned : public test_support::PersonalTerminalTest {
 protected:
  // The lease used by these tests carries no key.
  bool needs_keyring() const override { return false; }

  // The base fixture comes first because the terminal is started on what it sets up. TearDown goes
  // the other way and stops the runtime before the base.
  void SetUp() override {
    test_support::PersonalTerminalTest::SetUp();
    ASSERT_TRUE(runtime.start());
    start_terminal();
  }
  void TearDown() override {
    runtime.stop();
    test_support::PersonalTerminalTest::TearDown();
  }

  // The lease flag is made here and stays true, so a listing that ends early was ended through the
  // selection. The selection is held by reference and must outlive the call, also when it runs on
  // another thread.
  std::string list(const terminal::personal_owner::PersonalSelection& selection) {
    const PersonalConnectionLease lease{connection(Provider::ollama, "m", runtime.endpoint()),
                                        std::nullopt, std::make_shared<std::atomic<bool>>(true)};
    return joined(list_personal_ai_models(*selection.cancel, lease, handle(), selection,
                                          PersonalTimers::starting_now(30s),
                                          runtime.endpoint() + "/models"));
  }

  test_support::local_runtime::Peer runtime;
};

TEST_F(PersonalHttpOwned, ListingUnderTheOwnersSelection) {
  const auto selection = select();
  EXPECT_EQ(list(selection), "llama3.2:3b,qwen2.5:14b-instruct");

  // Cancelling the terminal's analysis wakes the listing the runtime holds.
  test_support::local_runtime::Script silent;
  silent.silent = true;
  runtime.set_script(silent);
  auto pending = std::async(std::launch::async, [&] { return list(selection); });
  // Once the runtime holds the request, the listing is past its first checks, and the cancellation
  // has to wake it while it waits.
  ASSERT_TRUE(runtime.wait_for_held());
  terminal::personal_owner::cancel_personal_analysis(owner(), binding, view);
  EXPECT_EQ(pending.get(), kCancelled);
  runtime.release();

  // That selection is stale now; a fresh one lists again.
  runtime.set_script({});
  // The runtime answers again, so this failure comes from the selection alone: its token stays
  // cancelled, and select() has to hand out a new one.
  EXPECT_EQ(list(selection), kCancelled);
  EXPECT_EQ(list(select()), "llama3.2:3b,qwen2.5:14b-instruct");
}

TEST_F(PersonalHttpOwned, ListingStopsWhenAnotherViewIsSelected) {
  const auto selection = select();
  test_support::local_runtime::Script silent;
  silent.silent = true;
  runtime.set_script(silent);
  auto pending = std::async(std::launch::async, [&] { return list(selection); });
  ASSERT_TRUE(runtime.wait_for_held());
  // Selecting another view cancels the token of the earlier selection, so the waiting listing
  // reports a cancellation and not a changed selection.
  terminal::personal_owner::select_personal_terminal(owner(), binding, "another-view");
  EXPECT_EQ(pending.get(), kCancelled);
  runtime.release();
}

}  // namespace http_test
}  // namespace
}  // namespace tessaline::personal_ai
