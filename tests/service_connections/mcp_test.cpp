// The MCP client against the scripted MCP peer over HTTPS: the handshake,
// the negotiated version and session carried on later requests, the close,
// and every refusal of the run; then against the reference server from npm.
#include "src/service_connections/mcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/service_connections/verification.h"
#include "tests/service_connections/service_world.h"

namespace tessaline::service_connections {
namespace {
namespace mcp_test {

using test::sentence;
using test_support::mcp::Script;

// Adds to the shared world what the MCP tests repeat: a connection to the scripted peer, a run
// under a given script and the list of calls the peer received.
struct McpClient : test::ServiceWorld {
  Configuration connection() const { return test::configuration(Source::mcp, mcp->endpoint()); }
  // Hands the peer its script before the run starts, since the script decides the answer to the
  // very first request. With listing false the run only verifies the server and returns no names.
  Result<std::vector<std::string>> run(Script script, bool listing = true,
                                       std::string credential = "mcp-token") {
    mcp->set_script(std::move(script));
    return run_mcp_listing(client(), connection(), credential, listing);
  }
  // Turns the peer's log into a list that can be compared in one step. The closing DELETE carries
  // no JSON-RPC body and so no method name there, which is why its HTTP method stands in.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& request : mcp->requests())
      out.push_back(request.method == "DELETE" ? "DELETE" : request.rpc_method);
    return out;
  }
};

using Methods = std::vector<std::string>;
// The full sequence of a run whose server gave a session id; the DELETE at the end closes that
// session.
const Methods kWholeRun = {"initialize", "notifications/initialized", "tools/list", "DELETE"};

// Fixes the exact messages of a plain run. The bodies are compared as text, so the order of the
// keys counts as well.
TEST_F(McpClient, HandshakeMessagesAndHeaders) {
  auto tools = run({});
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(*tools, (std::vector<std::string>{"tool-1", "tool-2", "tool-3"}));
  EXPECT_EQ(methods(), kWholeRun);
  const auto requests = mcp->requests();
  EXPECT_EQ(
      requests[0].body,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"Tessaline","version":"1.0.0"}}})");
  // A notification carries no id and uses none up, so the tools/list request that follows it has
  // id 2.
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(requests[2].body, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  // Covers only the three requests with a JSON body; the DELETE at index 3 is checked separately
  // below.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer mcp-token");
    EXPECT_EQ(requests[i].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
  }
  // The first request can have neither header, because the version is agreed and the session id
  // handed out only in its answer.
  EXPECT_FALSE(requests[0].has_header("MCP-Protocol-Version"));
  EXPECT_FALSE(requests[0].has_header("Mcp-Session-Id"));
  // From the second request on both values must be sent, the close included, or the server could
  // not tell which session is meant.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), test_support::mcp::Peer::kSessionId);
  }
  EXPECT_EQ(requests[3].header("Authorization"), "Bearer mcp-token");
  EXPECT_TRUE(requests[3].body.empty());
}

TEST_F(McpClient, VersionsSessionsAndTools) {
  // Returns a default script with one change applied, so each row shows just what differs. The
  // parameter is auto because each lambda has a type of its own.
  auto with = [](auto change) {
    Script script;
    change(script);
    return script;
  };
  struct Case {
    const char* what;
    Script script;
    bool listing;
    std::string outcome;  // "ok <items>" or the sentence
    Methods methods;
  };
  // Without a session id there is nothing to close, so the run ends after the list.
  const Methods no_close = {"initialize", "notifications/initialized", "tools/list"};
  // A refusal at initialize sends nothing more, not even the close, but once the notification has
  // gone out the session is closed on failure too, as with the 400 and the oversized catalog. Only
  // the first 50 entries are looked at: with 60 tools and a numeric name among those 50, the
  // result is 49, and no later tool fills the gap. Verifying only still asks for the list but
  // returns none of it.
  const Case cases[] = {
      {"event stream answers", with([](Script& s) { s.event_stream = true; }), true, "ok 3",
       kWholeRun},
      {"2025-03-26 carried later", with([](Script& s) { s.protocol_version = "2025-03-26"; }), true,
       "ok 3", kWholeRun},
      {"2024-11-05 accepted", with([](Script& s) { s.protocol_version = "2024-11-05"; }), true,
       "ok 3", kWholeRun},
      {"a newer version",
       with([](Script& s) { s.protocol_version = "2025-11-25"; }),
       true,
       "Unsupported MCP protocol version.",
       {"initialize"}},
      {"no version",
       with([](Script& s) { s.protocol_version.clear(); }),
       true,
       "MCP protocol version missing.",
       {"initialize"}},
      {"error null beside the result",
       with([](Script& s) { s.initialize_error_null = true; }),
       true,
       "MCP server did not confirm initialization over Streamable HTTP.",
       {"initialize"}},
      {"a server request first",
       with([](Script& s) {
         s.event_stream = true;
         s.server_request_first = true;
       }),
       true,
       "MCP server did not confirm initialization over Streamable HTTP.",
       {"initialize"}},
      {"no session id, no close", with([](Script& s) { s.session_id = false; }), true, "ok 3",
       no_close},
      {"notification refused with 400",
       with([](Script& s) { s.notification_status = 400; }),
       true,
       "MCP session initialization failed.",
       {"initialize", "notifications/initialized", "DELETE"}},
      {"60 tools list 50", with([](Script& s) { s.tool_count = 60; }), true, "ok 50", kWholeRun},
      {"60 tools, verifying only", with([](Script& s) { s.tool_count = 60; }), false, "ok 0",
       kWholeRun},
      {"a numeric name is skipped but counted", with([](Script& s) {
         s.tool_count = 60;
         s.numeric_name_at = 10;
       }),
       true, "ok 49", kWholeRun},
      {"a cursor is not followed", with([](Script& s) { s.catalog_cursor = true; }), true, "ok 3",
       kWholeRun},
      {"an oversized catalog", with([](Script& s) { s.oversized_catalog = true; }), true,
       "Service response too large.", kWholeRun},
  };
  for (const Case& c : cases) {
    // The peer lives through the whole loop, so its log must be emptied or a row would also see
    // the calls of earlier rows.
    mcp->clear_requests();
    auto tools = run(c.script, c.listing);
    // Success gives "ok " and the number of names, such as "ok 50"; a failure replaces the text
    // with its sentence.
    std::string outcome = "ok ";
    if (tools) {
      outcome.append(std::to_string(tools->size()));
    } else {
      outcome = tools.error().message;
    }
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(methods(), c.methods) << c.what;
    const auto requests = mcp->requests();
    // Starts after initialize, which carries neither header. The later requests must repeat the
    // version the server chose: if it answers 2025-03-26, that is sent and not the 2025-06-18
    // first proposed. Rows that stop at initialize skip this loop.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      if (!c.script.protocol_version.empty()) {
        EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), c.script.protocol_version) << c.what;
      }
      EXPECT_EQ(requests[i].has_header("Mcp-Session-Id"), c.script.session_id) << c.what;
    }
  }
}

TEST_F(McpClient, CredentialAndReachFailures) {
  // The line feed makes the credential invalid, and the empty log shows that it was refused before
  // the first request.
  EXPECT_EQ(sentence(run({}, true, "bad\ntoken")), "Invalid credential.");
  EXPECT_TRUE(mcp->requests().empty());
  // Stopped only after the credential check, so that the empty log above comes from the refusal
  // and not from a missing peer.
  mcp->stop();
  EXPECT_EQ(sentence(run({})), "MCP server unreachable.");
}

TEST_F(McpClient, AnAbandonedRunSendsNothingMore) {
  // Given up once the server has the initialize request: no notification,
  // no tool list, not even the close.
  auto abandon = [this] { return !mcp->requests().empty(); };
  // The run asks the callback whether to give up. It turns true as soon as the peer has logged a
  // request, so initialize goes out and whatever would follow is dropped.
  auto tools = service_verify_and_list(reach(), connection(), "mcp-token", true, abandon);
  EXPECT_FALSE(tools);
  EXPECT_EQ(methods(), (Methods{"initialize"}));
}

// The client has to end its read once the message is there; waiting for the stream to close would
// leave the run at the server's mercy.
TEST_F(McpClient, AStreamHeldOpenDoesNotHoldTheRun) {
  Script script;
  script.event_stream = true;
  script.hold_stream_open = true;
  // The steady clock is not moved by changes to the system time, which could otherwise spoil the
  // measured span.
  const auto started = std::chrono::steady_clock::now();
  auto tools = run(script);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(tools->size(), 3u);
  // The peer holds each stream for 30 s; the run did not wait for that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

}  // namespace mcp_test
}  // namespace
}  // namespace tessaline::service_connections
