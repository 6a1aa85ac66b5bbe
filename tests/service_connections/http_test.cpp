// The service HTTP client and its reply reader: built replies fed to the
// reader as the HTTP layer would (statuses, sizes, event streams), and real
// requests to the loopback service peer under the services' host names.
#include "src/service_connections/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/service_connections/service_world.h"

namespace tessaline::service_connections {
namespace {
namespace http_test {

using test::sentence;
using test_support::services::Reply;

constexpr const char* kGitHub = "https://api.github.com";

// Builds the head of a reply. No type means no Content-Type header at all, and no length stands
// for a body whose size was not declared, so the reader can only find out by counting.
http_client::ResponseHead head(int status, std::optional<std::string> type = "application/json",
                               std::optional<std::uint64_t> length = std::nullopt) {
  http_client::ResponseHead built;
  built.status = status;
  if (type) built.headers.emplace_back("Content-Type", *type);
  built.content_length = length;
  return built;
}

// Gives a view and no copy, so the text must outlive the span. Here each span is used up within a
// single on_chunk call.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A reply fed whole or in the given chunks; "stopped" marks a reader that
// refused the head or a chunk.
struct Fed {
  bool head_accepted = false;
  std::size_t chunks_taken = 0;
  std::string outcome;
};

// Plays the HTTP layer's side of the reader: the head first, chunks only if the head was accepted,
// and finish at the end in either case. Passing false for complete stands for a body that broke
// off early.
Fed feed(const http_client::ResponseHead& built, const std::vector<std::string>& chunks,
         bool complete = true) {
  // A reader for each reply, because it carries the bytes and the verdict of one reply from call
  // to call.
  ServiceReplyReader reader;
  Fed fed;
  fed.head_accepted = reader.on_head(built);
  if (fed.head_accepted) {
    for (const std::string& chunk : chunks) {
      // A false return means that no more is wanted, either because the limit was crossed or
      // because an event stream already delivered its message. The chunk that caused it is not
      // counted, so a message found in the first chunk leaves the count at 0.
      if (!reader.on_chunk(bytes(chunk))) break;
      ++fed.chunks_taken;
    }
  }
  // Called even after a refused head, since finish is where the reason for the refusal comes out.
  auto value = reader.finish(complete);
  fed.outcome = value ? value->dump() : value.error().message;
  return fed;
}

// A JSON text of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  // The text is a JSON string of letters between two quotes; size 4 gives "aa" with its quotes.
  // Size must be at least 2. Nothing in it needs escaping, so parsing and dumping return the same
  // text and it can serve as body and expected outcome alike.
  std::string text(size, 'a');
  text.front() = '"';
  text.back() = '"';
  return text;
}

// Shows which faults are found at the head, before any body is read, and which only at the end.
TEST(ServiceReply, StatusesAndSizesOfBuiltReplies) {
  const std::string limit_body = json_of_size(kServiceReplyLimit);
  struct Case {
    const char* what;
    http_client::ResponseHead head;
    std::vector<std::string> chunks;
    bool head_accepted;
    std::string outcome;
  };
  // 199, 200, 299 and 300 mark both edges of the accepted statuses. A length one byte over the
  // limit is refused at the head, so its small body is never offered. A 204 passes the head as a
  // success, but its empty body is no JSON and ends as an unsupported reply.
  const Case cases[] = {
      {"200", head(200), {"{\"a\":1}"}, true, R"({"a":1})"},
      {"299", head(299), {"[1]"}, true, "[1]"},
      {"199", head(199), {"{}"}, false, service_status_sentence(199)},
      {"300", head(300), {"{}"}, false, service_status_sentence(300)},
      {"302", head(302), {}, false, service_status_sentence(302)},
      {"403", head(403), {"{}"}, false, service_status_sentence(403)},
      {"declared at the limit",
       head(200, "application/json", kServiceReplyLimit),
       {limit_body},
       true,
       limit_body},
      {"declared past the limit",
       head(200, "application/json", kServiceReplyLimit + 1),
       {"{}"},
       false,
       std::string(kServiceReplyTooLarge)},
      {"empty 204", head(204, std::nullopt, 0), {}, true, std::string(kServiceReplyUnsupported)},
      {"not JSON", head(200), {"<html>"}, true, std::string(kServiceReplyUnsupported)},
      {"white space around", head(200), {" \n{\"b\":2} \r\n"}, true, R"({"b":2})"},
  };
  for (const Case& c : cases) {
    const Fed fed = feed(c.head, c.chunks);
    EXPECT_EQ(fed.head_accepted, c.head_accepted) << c.what;
    EXPECT_EQ(fed.outcome, c.outcome) << c.what;
  }
  // The table takes its expected text from this same function and would not notice a change of
  // wording, so one sentence is spelled out.
  EXPECT_EQ(service_status_sentence(403),
            "Service authentication or access failed (HTTP 403). Check the credential's granted "
            "permissions.");
}

// With no declared length, the limit has to be enforced while the chunks arrive.
TEST(ServiceReply, UndeclaredBodyRefusedAtTheCrossingChunk) {
  // Four quarters fill the limit exactly only if it divides by four. With a remainder the one-byte
  // fifth chunk further down could still fit and would not cross.
  const std::string quarter(kServiceReplyLimit / 4, ' ');
  // Four chunks that fill the limit exactly and hold one JSON text.
  std::string first = quarter;
  // Brackets at the two ends with spaces between them make the full-size body one valid JSON text,
  // an empty array, so the expected outcome stays short.
  first.front() = '[';
  std::string last = quarter;
  last.back() = ']';
  std::vector<std::string> exact = {first, quarter, quarter, last};
  Fed fed = feed(head(200), exact);
  EXPECT_EQ(fed.chunks_taken, 4u);
  EXPECT_EQ(fed.outcome, "[]");

  // The four quarters are taken because reaching the limit is allowed. "1" is the first byte
  // beyond it and is refused, and "2" is never offered, since feed stops there.
  std::vector<std::string> over = {quarter, quarter, quarter, quarter, "1", "2"};
  fed = feed(head(200), over);
  EXPECT_EQ(fed.chunks_taken, 4u) << "the fifth chunk crosses the limit";
  EXPECT_EQ(fed.outcome, kServiceReplyTooLarge);

  // The cut text would not parse either, but the broken transfer is what gets reported, not the
  // unsupported content.
  fed = feed(head(200), {"{\"partial\":"}, false);
  EXPECT_EQ(fed.outcome, kServiceReplyUnavailable);
}

// The reader stops at the first usable message and does not wait for the server to end the stream.
TEST(ServiceReply, EventStreamsEndAtTheFirstMessageWithAnId) {
  // Neither data line is JSON alone; the text parses only when both are joined. The padding before
  // "id" and the CRLF line ends must do no harm.
  const std::string two_lines =
      "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\r\ndata:   \"id\":7,\"result\":{}}\r\n\r\n";
  // The first three events each miss one condition: a null id, the wrong version, no id in the
  // message. The "id: 9" line belongs to the event stream and must not be taken for the message's
  // own id. The fourth event, with id 4, is the first to qualify.
  const std::string skipped =
      "data: {\"jsonrpc\":\"2.0\",\"id\":null,\"result\":1}\n\n"
      "data: {\"jsonrpc\":\"1.0\",\"id\":3,\"result\":2}\n\n"
      ": comment\nid: 9\nretry: 10\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notify\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":3}\n\n";
  struct Case {
    const char* what;
    std::optional<std::string> type;
    std::vector<std::string> chunks;
    // Chunks taken before the reader stopped. 0 means that the first chunk already completed the
    // message; a count equal to the number of chunks means that the reader was still waiting when
    // the body ended.
    std::size_t chunks_taken;
    std::string outcome;
  };
  // The split row takes two chunks and stops at the third, whose blank line closes the event. In
  // the row with the invalid UTF-8 the first chunk is taken, because its event is skipped, and the
  // second one ends the reading. The type in capitals makes the reader treat the body as plain
  // JSON, which "data:" is not.
  const Case cases[] = {
      {"CRLF, event name, two data lines",
       "text/event-stream",
       {two_lines},
       0,
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"with a charset parameter",
       "text/event-stream; charset=utf-8",
       {two_lines},
       0,
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"null id, other version and notification skipped",
       "text/event-stream",
       {skipped},
       0,
       R"({"jsonrpc":"2.0","id":4,"result":3})"},
      {"a server request first is the message",
       "text/event-stream",
       {"data: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}\n\ndata: "
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n"},
       0,
       R"({"jsonrpc":"2.0","id":"s1","method":"ping"})"},
      {"message split over chunks, read when its event closes, rest unread",
       "text/event-stream",
       {"data: {\"jsonrpc\":\"2.0\",", "\"id\":1}", "\n\ndata: never read"},
       2,
       R"({"jsonrpc":"2.0","id":1})"},
      // An event is a message only once closed: a later data line of the
      // same event may still change it, however the stream was split.
      {"a later data line of the event makes it no message",
       "text/event-stream",
       {"data: {\"jsonrpc\":\"2.0\",\"id\":1}\n", "data: ,\n\n"},
       2,
       std::string(kServiceReplyUnsupported)},
      {"the same in one chunk",
       "text/event-stream",
       {"data: {\"jsonrpc\":\"2.0\",\"id\":1}\ndata: ,\n\n"},
       1,
       std::string(kServiceReplyUnsupported)},
      {"an event the body's end leaves unclosed counts",
       "text/event-stream",
       {"data: {\"jsonrpc\":\"2.0\",\"id\":3}"},
       1,
       R"({"jsonrpc":"2.0","id":3})"},
      {"an event that is not UTF-8 is skipped, the next one read",
       "text/event-stream",
       {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"s\":\"\xff\"}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":2}\n\n"},
       1,
       R"({"jsonrpc":"2.0","id":2})"},
      {"closes without a message",
       "text/event-stream",
       {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notify\"}\n\n"},
       1,
       std::string(kServiceReplyUnsupported)},
      {"capitals are not an event stream",
       "TEXT/EVENT-STREAM",
       {"data: {\"jsonrpc\":\"2.0\",\"id\":1}\n\n"},
       1,
       std::string(kServiceReplyUnsupported)},
      {"no content type reads plain JSON",
       std::nullopt,
       {"{\"jsonrpc\":\"2.0\",\"id\":1}"},
       1,
       R"({"jsonrpc":"2.0","id":1})"},
  };
  for (const Case& c : cases) {
    // The status stays at 200 and no length is declared, so the content type alone decides how the
    // body is read.
    const Fed fed = feed(head(200, c.type), c.chunks);
    EXPECT_EQ(fed.chunks_taken, c.chunks_taken) << c.what;
    EXPECT_EQ(fed.outcome, c.outcome) << c.what;
  }
}

// Calls the search directly, without the reader, to set the buffer and the end of the body
// independently of each other.
TEST(ServiceReply, FindEventStreamMessageTable) {
  // This character takes three bytes in UTF-8, so its first two bytes make a buffer that ends in
  // the middle of a character.
  const std::string snowman = "\u2603";
  struct Case {
    const char* what;
    std::string buffer;
    std::optional<std::string> message;
    // True means that no more bytes will come, and then an event without its closing blank line
    // counts. The rows that pass false stand for a body still arriving, where such an event has to
    // wait.
    bool ended = true;
  };
  // The same unclosed event appears twice and differs only in the flag: nothing is found while the
  // body arrives, the message is found once it has ended. An id of 0 is a real id, unlike a
  // missing one. With a lone CR the text stays one line, so the trailing "data: x" spoils the
  // JSON.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"unclosed last event waits while the body arrives", "data: {\"jsonrpc\":\"2.0\",\"id\":1}",
       std::nullopt, false},
      {"closed event while the body arrives", "data: {\"jsonrpc\":\"2.0\",\"id\":1}\r\n\r\n",
       R"({"jsonrpc":"2.0","id":1})", false},
      {"an event that is not UTF-8 is skipped",
       "data: \"\xff\"\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":5}\n\n", R"({"jsonrpc":"2.0","id":5})",
       false},
      {"unclosed last event counts once the body has ended", "data: {\"jsonrpc\":\"2.0\",\"id\":1}",
       R"({"jsonrpc":"2.0","id":1})"},
      {"ends inside a character",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"s\":\"" + snowman.substr(0, 2), std::nullopt},
      {"lone CR is no line end", "data: {\"jsonrpc\":\"2.0\",\"id\":1}\r\rdata: x", std::nullopt},
      {"tabs before the data", "data:\t\t{\"jsonrpc\":\"2.0\",\"id\":0}\n\n",
       R"({"jsonrpc":"2.0","id":0})"},
      {"id missing", "data: {\"jsonrpc\":\"2.0\",\"result\":1}\n\n", std::nullopt},
      {"a data line of 4 bytes is ignored", "data\ndata: {\"jsonrpc\":\"2.0\",\"id\":2}",
       R"({"jsonrpc":"2.0","id":2})"},
  };
  for (const Case& c : cases) {
    const std::optional<Json> found = find_event_stream_message(c.buffer, c.ended);
    EXPECT_EQ(found.has_value(), c.message.has_value()) << c.what;
    // Reads the values only if both exist; a mismatch is already reported by the check above and
    // must not lead to reading an empty optional.
    if (found && c.message) {
      EXPECT_EQ(found->dump(), *c.message) << c.what;
    }
  }
}

// Gives the shared world a name of its own, because gtest groups tests by their fixture's name.
struct ServiceHttpClient : test::ServiceWorld {};

// The credential's form depends on the source: ClickUp gets the bare key, Grafana the key behind
// "Bearer ". The default headers have to be the same for both.
TEST_F(ServiceHttpClient, CredentialHeadersAndClientDefaults) {
  const ServiceClient http = client();
  auto clickup =
      service_get_json(http, test::configuration(Source::clickup, "https://api.clickup.com/api/v2"),
                       "pk_1_ABC", "/team");
  ASSERT_TRUE(clickup) << clickup.error().message;
  auto grafana =
      service_get_json(http, test::configuration(Source::grafana, "https://grafana.example.test"),
                       "glsa_x", "/api/org");
  ASSERT_TRUE(grafana) << grafana.error().message;
  const auto requests = services->requests();
  // The checks below go by index and rely on the two calls having been made one after the other,
  // ClickUp first.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "pk_1_ABC");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer glsa_x");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "Tessaline/1.0");
    EXPECT_EQ(request.header("Accept"), "*/*");
  }
  // The route is appended to the endpoint's own path, so "/team" under "/api/v2" becomes
  // "/api/v2/team".
  EXPECT_EQ(requests[0].target, "/api/v2/team");
}

// A line feed or carriage return in a header value could start a new header, so such a credential
// must be stopped before anything goes out, not merely answered with an error.
TEST_F(ServiceHttpClient, ForbiddenCredentialBytesSendNothing) {
  const ServiceClient http = client();
  const Configuration github = test::configuration(Source::github, kGitHub);
  struct Case {
    std::string credential;
    bool sent;
  };
  // The zero byte needs the explicit length, because a string built from the bare literal would
  // end at "a". Tab and bytes above 0x7f are allowed, while 0x7f itself is not.
  const Case cases[] = {{"tok\nen", false}, {"tok\ren", false}, {std::string("a\0b", 3), false},
                        {"tok\x7f", false}, {"tok\ten", true},  {"tok\xc3\xa9", true}};
  for (const Case& c : cases) {
    // The good answer is set up for refused credentials too, so one sent by mistake would come
    // back as a success and fail both checks.
    services->script("GET", test_support::services::kGitHubHost, "/user",
                     Reply{200, R"({"id":1})", "application/json", {}});
    // The peer's log keeps growing over the loop, so each row compares with the count taken just
    // before its call.
    const std::size_t before = services->requests().size();
    auto reply = service_get_json(http, github, c.credential, "/user");
    EXPECT_EQ(services->requests().size(), before + (c.sent ? 1 : 0)) << c.credential;
    EXPECT_EQ(sentence(reply), c.sent ? "ok" : std::string(kInvalidCredential)) << c.credential;
  }
  // The last row is one that is sent, so the newest request shows that its two non-ASCII bytes
  // arrived unchanged.
  EXPECT_EQ(services->requests().back().header("Authorization"), "Bearer tok\xc3\xa9");
}

// Repeats the reader's rules over a real connection, where the client library decides how a body
// is divided into chunks.
TEST_F(ServiceHttpClient, RepliesOverTheNetwork) {
  const ServiceClient http = client();
  const Configuration github = test::configuration(Source::github, kGitHub);
  const std::string host = test_support::services::kGitHubHost;
  services->script("GET", host, "/redirect",
                   Reply{302, "{}", "application/json", {{"Location", "/user"}}});
  services->script("GET", host, "/declared",
                   Reply{200, json_of_size(kServiceReplyLimit + 1), "application/json", {}});
  // Same size as "/declared" and the same refusal; the extra true at the end makes the peer send
  // it the other way. The next route is one byte shorter and has to pass, so the limit itself is
  // allowed here too.
  services->script("GET", host, "/streamed",
                   Reply{200, json_of_size(kServiceReplyLimit + 1), "application/json", {}, true});
  services->script("GET", host, "/streamed-limit",
                   Reply{200, json_of_size(kServiceReplyLimit), "application/json", {}, true});
  services->script("GET", host, "/empty", Reply{204, "", "", {}});
  services->script("GET", host, "/array", Reply{200, "[1,2]", "application/json", {}});
  services->script("GET", host, "/unauthorized",
                   Reply{401, R"({"message":"Bad credentials"})", "application/json", {}});
  struct Case {
    const char* route;
    std::string outcome;
  };
  // The 401 row expects the sentence for its status, so the message in the peer's JSON body is not
  // what the user sees.
  const Case cases[] = {
      {"/redirect", service_status_sentence(302)},
      {"/declared", std::string(kServiceReplyTooLarge)},
      {"/streamed", std::string(kServiceReplyTooLarge)},
      {"/streamed-limit", "ok"},
      {"/empty", std::string(kServiceReplyUnsupported)},
      {"/array", "ok"},
      {"/unauthorized", service_status_sentence(401)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sentence(service_get_json(http, github, "t", c.route)), c.outcome) << c.route;
  // Looks at the peer's log as well, because the outcome alone would not show a request sent on to
  // the redirect's target.
  for (const auto& request : services->requests())
    EXPECT_NE(request.target, "/user") << "a redirect was followed";
}

TEST_F(ServiceHttpClient, UnreachableAndProxiesIgnored) {
  // A proxy in the environment is not used: the request still reaches the
  // peer directly.
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  // HTTP libraries differ in whether they read the upper-case or the lower-case name, so both are
  // set.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The client has to be built here, while the variables are set, or a library that reads them at
  // creation would never see them.
  auto direct =
      service_get_json(client(), test::configuration(Source::github, kGitHub), "t", "/user");
  // Removed before the first check, since the environment belongs to the whole process and would
  // reach the later requests and tests.
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(sentence(direct), "ok");

  // A name nobody maps, then a peer that went away.
  auto unmapped = service_get_json(
      client(), test::configuration(Source::grafana, "https://127.0.0.1:9"), "t", "/api/org");
  EXPECT_EQ(sentence(unmapped), kServiceUnreachable);
  // Has to come last in this test, as nothing after it can get an answer from the peer.
  services->stop();
  // Uses a newly built client, so no connection kept open from before can hide that the peer is
  // gone.
  auto gone =
      service_get_json(client(), test::configuration(Source::github, kGitHub), "t", "/user");
  EXPECT_EQ(sentence(gone), kServiceUnreachable);
}

// A certificate that cannot be verified gives the same sentence as a peer that is not there, and
// no reply is accepted.
TEST_F(ServiceHttpClient, UntrustedCertificateIsUnreachable) {
  ServiceReach untrusting = reach();
  // Clears the test authority in a local copy only. The peer's certificate is then signed by
  // nobody this client knows, while the fixture's own settings stay as they were.
  untrusting.test_ca_file.clear();
  auto refused = service_get_json(build_service_client(untrusting).value(),
                                  test::configuration(Source::github, kGitHub), "t", "/user");
  EXPECT_EQ(sentence(refused), kServiceUnreachable);
}

}  // namespace http_test
}  // namespace
}  // namespace tessaline::service_connections
