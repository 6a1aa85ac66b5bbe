// terminal_start, terminal_attach, terminal_control and terminal_host
// through the dispatch of the headless application, on real shells.
#include <condition_variable>
#include <string>
#include <vector>

#include "tests/terminal/session/terminal_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace commands_test {

using TerminalStart = TerminalCommandTest;
using TerminalAttach = TerminalCommandTest;
using TerminalControl = TerminalCommandTest;
using TerminalHost = TerminalCommandTest;

constexpr const char* kDimensions = "Terminal dimensions must be 10–500 columns and 4–300 rows.";

Json start_args(const std::string& session_id, int cols = 80, int rows = 24) {
  return {{"reference", TerminalCommandTest::reference(session_id)},
          {"size", {{"cols", cols}, {"rows", rows}}}};
}

TEST_F(TerminalStart, StartsTheLocalShellUnderTheVerifiedBinding) {
  sign_in();
  const auto started = call("terminal_start", start_args(kSession));
  ASSERT_TRUE(started.ok) << started.value.dump();
  const Json& reply = started.value;
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"binding", "pid", "diagnostics"}));
  EXPECT_EQ(reply["binding"], (Json{{"origin", kOrigin},
                                    {"tenant_id", kTenant},
                                    {"workspace_id", kWorkspace},
                                    {"owner_id", "user-1"},
                                    {"device_id", kDevice},
                                    {"session_id", kSession}}));
  EXPECT_GT(reply["pid"].get<std::uint32_t>(), 0u);
  EXPECT_EQ(reply["diagnostics"]["state"], "running");
  EXPECT_EQ(reply["diagnostics"]["recording"], "off");
  EXPECT_EQ(session::read_session_limits(host())->session_count, 1u);
  // One registered session id starts one local session per process.
  const auto again = call("terminal_start", start_args(kSession));
  EXPECT_EQ(again.value, "Terminal identity was already started; register a new session.");
}

TEST_F(TerminalStart, WindowAndSizeAreCheckedBeforeAnyRequest) {
  sign_in();
  peer.clear_requests();
  EXPECT_EQ(call("terminal_start", start_args(kSession, 9, 24), "other").value,
            "Terminal control requires the main window.");
  EXPECT_EQ(call("terminal_start", start_args(kSession, 9, 24)).value, kDimensions);
  EXPECT_EQ(call("terminal_start", start_args(kSession, 80, 301)).value, kDimensions);
  EXPECT_EQ(call("terminal_start", start_args(kSession, 501, 3)).value, kDimensions);
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(call("terminal_start", start_args(session_uuid(1), 10, 4)).ok);
  EXPECT_TRUE(call("terminal_start", start_args(session_uuid(2), 500, 300)).ok);
  // A size beyond 16 bits is the argument reader's.
  EXPECT_EQ(call("terminal_start", start_args(session_uuid(3), 65'536, 24))
                .value.get<std::string>()
                .rfind("invalid args `size` for command `terminal_start`", 0),
            0u);
}

TEST_F(TerminalStart, ViewerCannotStartLocallyOrRemotely) {
  sign_in();
  change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; });
  EXPECT_EQ(call("terminal_start", start_args(kSession)).value,
            "Workspace is read-only for local terminal creation.");
  Json remote = start_args(kSession);
  remote["remoteId"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(call("terminal_start", remote).value,
            "Workspace is read-only for local terminal creation.");
  EXPECT_EQ(session::read_session_limits(host())->session_count, 0u);
}

TEST_F(TerminalStart, RemoteStartLoadsTheProfileAndNeverCreatesASession) {
  sign_in();
  remote::Profile saved;
  saved.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  saved.label = "Build box";
  saved.mode = "ssh";
  saved.host = "build.example.test";
  saved.user = "ops";
  saved.port = 22;
  const auto entry = remote::open_remote_connection_store(&remote_store, "com.varexworks.desktop",
                                                          kOrigin, "user-1", kTenant, kWorkspace)
                         .value();
  std::atomic<std::uint64_t> generation{0};
  ASSERT_TRUE(remote::update_remote_connections(entry, "save", saved, {}, generation, 0));
  Json args = start_args(kSession);
  args["remoteId"] = saved.id;
  EXPECT_EQ(call("terminal_start", args).value,
            "Remote terminals await native Windows validation.");
  args["remoteId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(call("terminal_start", args).value,
            "Saved connection unavailable. Configure it first.");
  EXPECT_EQ(session::read_session_limits(host())->session_count, 0u);
  // A null remoteId is a local start.
  args["remoteId"] = nullptr;
  EXPECT_TRUE(call("terminal_start", args).ok);
}

TEST_F(TerminalAttach, AttachSendsTheSnapshotThenStateAndViewersOnlyWatch) {
  sign_in();
  ASSERT_TRUE(call("terminal_start", start_args(kSession)).ok);
  ViewChannel view(app->app());
  const auto attached = attach_view(view);
  ASSERT_TRUE(attached.ok) << attached.value.dump();
  EXPECT_FALSE(attached.value["read_only"].get<bool>());
  EXPECT_EQ(attached.value["id"].get<std::string>().size(), 36u);
  const auto events = view.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "attached");
  EXPECT_EQ(events[0]["attachment"]["id"], attached.value["id"]);
  EXPECT_EQ(events[1]["kind"], "state");

  // The same account without requester access gets a read-only view.
  change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; });
  ViewChannel watcher(app->app());
  const auto watching =
      call("terminal_attach",
           {{"reference", reference()}, {"readOnly", false}, {"output", watcher.reference()}});
  ASSERT_TRUE(watching.ok) << watching.value.dump();
  EXPECT_TRUE(watching.value["read_only"].get<bool>());
  const auto write = call("terminal_control",
                          {{"reference", reference()},
                           {"attachmentId", watching.value["id"]},
                           {"control", {{"kind", "write"}, {"bytes", Json::array({'l', 's'})}}}});
  EXPECT_EQ(write.value, "Terminal attachment is read-only.");
  // The first view was replaced.
  const auto stale = call("terminal_control", {{"reference", reference()},
                                               {"attachmentId", attached.value["id"]},
                                               {"control", {{"kind", "detach"}}}});
  EXPECT_EQ(stale.value, "Stale terminal attachment.");
}

TEST_F(TerminalAttach, RefusalsBeforeAndAfterTheBindingCheck) {
  sign_in();
  ViewChannel view(app->app());
  Json args = {{"reference", reference()}, {"readOnly", true}, {"output", view.reference()}};
  EXPECT_EQ(call("terminal_attach", args, "other").value,
            "Terminal control requires the main window.");
  EXPECT_EQ(call("terminal_attach", args).value, "Terminal session ownership is unavailable.");
  args.erase("readOnly");
  EXPECT_EQ(call("terminal_attach", args).value,
            "command terminal_attach missing required key readOnly");
}

TEST_F(TerminalControl, EchoThroughTheShellAndAcknowledgeTheFrames) {
  sign_in();
  ASSERT_TRUE(call("terminal_start", start_args(kSession)).ok);
  ViewChannel view(app->app());
  const auto attached = attach_view(view);
  ASSERT_TRUE(attached.ok) << attached.value.dump();
  const Json id = attached.value["id"];
  const std::string typed = "echo h\"\"i\n";
  const auto write = call(
      "terminal_control",
      {{"reference", reference()},
       {"attachmentId", id},
       {"control", {{"kind", "write"}, {"bytes", std::vector<int>(typed.begin(), typed.end())}}}});
  ASSERT_TRUE(write.ok) << write.value.dump();
  EXPECT_TRUE(write.value.contains("diagnostics"));
  // The quotes keep the echoed command line from matching.
  ASSERT_TRUE(view.wait_for_output("hi")) << view.output();
  Json last;
  for (const Json& event : view.events())
    if (event["kind"] == "output") last = event;
  ASSERT_FALSE(last.is_null());
  const auto ack = call(
      "terminal_control",
      {{"reference", reference()},
       {"attachmentId", id},
       {"control",
        {{"kind", "ack"}, {"sequence", last["sequence"]}, {"end_offset", last["end_offset"]}}}});
  ASSERT_TRUE(ack.ok) << ack.value.dump();
  // Inspect needs no attachment; the binding travels without its generation.
  const auto inspect = call("terminal_control", {{"reference", reference()},
                                                 {"attachmentId", "anything"},
                                                 {"control", {{"kind", "inspect"}}}});
  ASSERT_TRUE(inspect.ok) << inspect.value.dump();
  EXPECT_EQ(inspect.value["binding"]["owner_id"], "user-1");
  EXPECT_EQ(inspect.value["binding"].size(), 6u);
  const auto close =
      call("terminal_control",
           {{"reference", reference()}, {"attachmentId", id}, {"control", {{"kind", "close"}}}});
  ASSERT_TRUE(close.ok) << close.value.dump();
  EXPECT_EQ(close.value["diagnostics"]["state"], "closed");
  EXPECT_EQ(
      call("terminal_control",
           {{"reference", reference()}, {"attachmentId", id}, {"control", {{"kind", "close"}}}})
          .value,
      "Terminal session ownership is unavailable.");
}

TEST_F(TerminalControl, ChecksAreLocal) {
  sign_in();
  peer.clear_requests();
  const Json control = {{"kind", "inspect"}};
  EXPECT_EQ(call("terminal_control",
                 {{"reference", reference()}, {"attachmentId", "a"}, {"control", control}}, "other")
                .value,
            "Terminal control requires the main window.");
  EXPECT_EQ(call("terminal_control", {{"reference", reference(kSession, "not-a-uuid")},
                                      {"attachmentId", "a"},
                                      {"control", control}})
                .value,
            "Invalid device identity.");
  EXPECT_EQ(call("terminal_control",
                 {{"reference", reference()}, {"attachmentId", "a"}, {"control", control}})
                .value,
            "Terminal session ownership is unavailable.");
  EXPECT_TRUE(peer.requests().empty());
  const auto bad =
      call("terminal_control",
           {{"reference", reference()}, {"attachmentId", "a"}, {"control", {{"kind", "resize"}}}});
  EXPECT_EQ(bad.value.get<std::string>().rfind(
                "invalid args `control` for command `terminal_control`", 0),
            0u);
}

// An acknowledgement read in place is answered as the command answers it;
// every call of another form, or one its checks refuse, is left to the
// command, which answers it as before.
TEST_F(TerminalControl, AnAcknowledgementReadInPlaceAnswersAsTheCommandDoes) {
  sign_in();
  ASSERT_TRUE(call("terminal_start", start_args(kSession)).ok);
  ViewChannel view(app->app());
  const auto attached = attach_view(view);
  ASSERT_TRUE(attached.ok) << attached.value.dump();
  const std::string id = attached.value["id"];
  // The shell writes its last output and becomes a program that writes
  // none, so every answer below sees the same session.
  const std::string typed = "printf 'do''ne'; exec sleep 100000\n";
  ASSERT_TRUE(call("terminal_control",
                   {{"reference", reference()},
                    {"attachmentId", id},
                    {"control",
                     {{"kind", "write"}, {"bytes", std::vector<int>(typed.begin(), typed.end())}}}})
                  .ok);
  ASSERT_TRUE(view.wait_for_output("done")) << view.output();
  Json last;
  for (const Json& event : view.events())
    if (event["kind"] == "output") last = event;
  const std::string sequence = last["sequence"].dump();
  const std::string end = last["end_offset"].dump();
  const std::string plain_reference = reference().dump();
  const auto ack_args = [&](const std::string& reference_text, const std::string& attachment,
                            const std::string& control) {
    return R"({"reference":)" + reference_text + R"(,"attachmentId":)" + attachment +
           R"(,"control":)" + control + "}";
  };
  const std::string plain_ack =
      R"({"kind":"ack","sequence":)" + sequence + R"(,"end_offset":)" + end + "}";
  const std::string quoted_id = Json(id).dump();
  ASSERT_TRUE(app->call("terminal_control", ack_args(plain_reference, quoted_id, plain_ack)).ok);

  using shell::DirectAnswer;
  struct Case {
    const char* what;
    std::optional<std::string> window;
    std::string args;
    DirectAnswer taken;
  };
  const std::string escaped_device = std::string(R"({"origin":")") + kOrigin +
                                     R"(","scope":{"tenant_id":"tenant-1","workspace_id":)"
                                     R"("workspace-1"},"device_id":"\u0036f1c2f4e-3b7a-4d2e-)"
                                     R"(9a51-0c8b7d6e5f40","session_id":")" +
                                     kSession + "\"}";
  Json extra_member = reference();
  extra_member["more"] = 1;
  const std::vector<Case> cases{
      {"the acknowledged position again", "main", ack_args(plain_reference, quoted_id, plain_ack),
       DirectAnswer::kResolved},
      {"members in another order, with space", "main",
       R"({ "control" : { "end_offset" : )" + end + R"(, "kind" : "ack", "sequence" : )" +
           sequence + R"( }, "attachmentId" : )" + quoted_id + R"(, "reference" : )" +
           reference().dump(2) + " }",
       DirectAnswer::kResolved},
      {"a stale attachment", "main", ack_args(plain_reference, R"("other")", plain_ack),
       DirectAnswer::kRejected},
      {"a position never sent", "main",
       ack_args(plain_reference, quoted_id,
                R"({"kind":"ack","sequence":)" + sequence + R"(,"end_offset":1})"),
       DirectAnswer::kRejected},
      {"another window", "other", ack_args(plain_reference, quoted_id, plain_ack),
       DirectAnswer::kNotTaken},
      {"no window", std::nullopt, ack_args(plain_reference, quoted_id, plain_ack),
       DirectAnswer::kNotTaken},
      {"an invalid device identity", "main",
       ack_args(reference(kSession, "not-a-uuid").dump(), quoted_id, plain_ack),
       DirectAnswer::kNotTaken},
      {"after it, the valid reference again", "main",
       ack_args(plain_reference, quoted_id, plain_ack), DirectAnswer::kResolved},
      {"a session of nobody", "main",
       ack_args(reference(session_uuid(3)).dump(), quoted_id, plain_ack), DirectAnswer::kNotTaken},
      {"an escape in the reference", "main", ack_args(escaped_device, quoted_id, plain_ack),
       DirectAnswer::kNotTaken},
      {"a further member of the reference", "main",
       ack_args(extra_member.dump(), quoted_id, plain_ack), DirectAnswer::kNotTaken},
      {"the array form", "main",
       ack_args(plain_reference, quoted_id, "[\"ack\"," + sequence + "," + end + "]"),
       DirectAnswer::kNotTaken},
      {"another action", "main", ack_args(plain_reference, quoted_id, R"({"kind":"inspect"})"),
       DirectAnswer::kNotTaken},
      {"a missing control", "main",
       R"({"reference":)" + plain_reference + R"(,"attachmentId":)" + quoted_id + "}",
       DirectAnswer::kNotTaken},
  };
  for (const Case& c : cases) {
    const shell::DirectCall direct{
        "terminal_control", c.window ? std::optional<std::string_view>(*c.window) : std::nullopt,
        c.window ? std::string_view(*c.window) : "detached", true, c.args};
    std::string value;
    EXPECT_EQ(lib::dispatch_direct_with(table, app->handle(), direct, value), c.taken) << c.what;
    const auto general = app->call("terminal_control", c.args, c.window);
    if (c.taken == DirectAnswer::kNotTaken) {
      EXPECT_EQ(value, "") << c.what;
      continue;
    }
    EXPECT_EQ(general.ok, c.taken == DirectAnswer::kResolved) << c.what;
    EXPECT_EQ(value, general.value.dump(-1, ' ', false, Json::error_handler_t::replace)) << c.what;
  }
}

Json host_args(const Json& limit = Json(), const char* origin = kOrigin) {
  Json args = {{"origin", origin}, {"scope", TerminalCommandTest::scope()}};
  if (!limit.is_null()) args["limit"] = limit;
  return args;
}

TEST_F(TerminalHost, ListsTheWorkspaceSessionsInIdOrder) {
  sign_in();
  for (int n : {5, 2, 7}) ASSERT_TRUE(call("terminal_start", start_args(session_uuid(n))).ok);
  const auto answer = call("terminal_host", host_args());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["max_sessions"], 16);
  EXPECT_EQ(answer.value["session_count"], 3);
  std::vector<std::string> listed;
  for (const Json& s : answer.value["sessions"]) listed.push_back(s["session_id"]);
  EXPECT_EQ(listed, (std::vector{session_uuid(2), session_uuid(5), session_uuid(7)}));
  EXPECT_EQ(answer.value["sessions"][0]["diagnostics"]["state"], "running");
  // Another origin text lists nothing, but the sessions still count.
  const auto other = call("terminal_host", host_args(Json(), "http://127.0.0.1:8787/"));
  ASSERT_TRUE(other.ok) << other.value.dump();
  EXPECT_TRUE(other.value["sessions"].empty());
  EXPECT_EQ(other.value["session_count"], 3);
}

TEST_F(TerminalHost, LimitChangesNeedRequesterAccess) {
  sign_in();
  EXPECT_EQ(call("terminal_host", host_args(Json(0))).value,
            "Terminal session limit must be 1–50.");
  EXPECT_EQ(call("terminal_host", host_args(Json(51))).value,
            "Terminal session limit must be 1–50.");
  EXPECT_EQ(call("terminal_host", host_args(Json(4))).value["max_sessions"], 4);
  Json null_limit = host_args();
  null_limit["limit"] = nullptr;
  EXPECT_EQ(call("terminal_host", null_limit).value["max_sessions"], 4);
  EXPECT_EQ(call("terminal_host", host_args(Json(-1)))
                .value.get<std::string>()
                .rfind("invalid args `limit` for command `terminal_host`", 0),
            0u);
  change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; });
  EXPECT_TRUE(call("terminal_host", host_args()).ok);
  EXPECT_EQ(call("terminal_host", host_args(Json(8))).value, "Workspace is read-only.");
  change_records([](Json& w, Json&, Json&) { w["tenant_id"] = "TENANT-1"; });
  EXPECT_EQ(call("terminal_host", host_args()).value, "Terminal workspace is unavailable.");
  EXPECT_EQ(call("terminal_host", host_args(), "other").value,
            "Terminal control requires the main window.");
}

}  // namespace commands_test
}  // namespace
}  // namespace tessaline::terminal::testing
