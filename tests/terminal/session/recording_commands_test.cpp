// The five recording commands through the dispatch of the headless
// application against the hosted API peer, over recordings written by the
// product's writer: the checks that come before the network, the access
// (online, the offline fall-back for reads only, the storage-change role),
// events, search, snapshot, export through the scripted save dialog (opened
// again by the test-side decoder) and storage; and the export worker's
// account check around the dialog.
#include <filesystem>
#include <fstream>

#include "tests/support/export_decoder.h"
#include "tests/terminal/session/recording_task_fixture.h"
#include "tests/terminal/session/terminal_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace recording_commands_test {

namespace fs = std::filesystem;
using capture_records::RecordKind;
using recording_testing::message;
using recording_testing::recording_uuid;
using recording_testing::RecordingWorld;
using recording_testing::snapshot_text;
using tessaline::test_support::test_header;

// At 21 bytes it lies inside the 12–1024 bytes that export accepts, and the test-side decoder is
// given the same text to open the package again.
constexpr const char* kPassphrase = "correct horse battery";

// Built from the constants the terminal fixture uses, so a recording made under this binding is
// one that the commands' reference() may read. The fields run origin, tenant, workspace, owner,
// device, session and account generation; the closing 0 does not last, because RecordingWorld sets
// the generation to 3 in its constructor.
session::Binding verified_binding() {
  return {kOrigin, kTenant, kWorkspace, "user-1", kDevice, kSession, 0};
}

class RecordingCommands : public TerminalCommandTest {
 public:
  // The base runs first, because load_identity is copied from the services it leaves behind. The
  // command table is rebuilt last, once command_services points at the recording services.
  void SetUp() override {
    TerminalCommandTest::SetUp();
    recording_services.load_identity = services.load_identity;
    recording_services.keys = &world.keys;
    // Ignores the identifier it is handed and returns the world's own directory, so the commands
    // look exactly where world.record() writes. The path is captured by value and does not depend
    // on later changes to world.inputs.
    recording_services.data_directory =
        [dir = world.inputs.data_directory](std::string_view) -> Result<fs::path> { return dir; };
    command_services.recording = &recording_services;
    rebuild_table();
  }

  // Output "1\n" .. "5\n" in five events, a snapshot, then the end.
  std::string record_sample(int n = 1, std::string_view session_id = kSession) {
    // The same n gives the same identifier, so a test can name a recording before or after writing
    // it.
    const std::string id = recording_uuid(n);
    const auto binding = world.wrap_binding(id, session_id);
    std::vector<tessaline::test_support::TestEvent> events;
    std::uint64_t offset = 0;
    // Event index and output sequence both run from 1, and offsets count bytes with an exclusive
    // end. Each chunk is two bytes, so event 3 holds "3\n" and covers offsets 4 to 6, and the loop
    // ends with offset at 10.
    for (int i = 1; i <= 5; ++i) {
      const std::string chunk = std::to_string(i) + "\n";
      events.push_back(
          {test_header(binding, i, i, RecordKind::output, offset, offset + chunk.size()), chunk});
      offset += chunk.size();
    }
    // A snapshot takes the next event index, 6, but adds no output: the sequence stays at 5 and
    // both offsets stay at 10. Its text repeats those two values.
    events.push_back({test_header(binding, 6, 5, RecordKind::snapshot, offset, offset),
                      snapshot_text(5, offset)});
    // The end event follows the same rule with index 7. It is what makes the recording complete,
    // and therefore exportable.
    events.push_back({test_header(binding, 7, 5, RecordKind::end, offset, offset), ""});
    // A failed ASSERT inside record() returns only from record(), so the identifier is still
    // returned and the test goes on with the failure noted.
    world.record(binding, events);
    return id;
  }

  // The cursor and the limit are Json rather than integers so that a test can also send negative,
  // fractional, string or null values.
  Json events_args(const std::string& id, Json after, Json limit) {
    return {{"reference", reference()},
            {"recordingId", id},
            {"afterEventIndex", after},
            {"limit", limit}};
  }
  Json export_args(const std::string& id, const std::string& passphrase = kPassphrase) {
    return {{"reference", reference()}, {"recordingId", id}, {"passphrase", passphrase}};
  }
  Json storage_args(const Json& action) { return {{"reference", reference()}, {"action", action}}; }

  // Answers have to be queued here before the export call that consumes them; shown() then lists
  // the titles of the dialogs that were opened.
  shell::ScriptedDialogs& dialogs() { return app->app().dialogs(); }

  // Declared before recording_services, which holds a pointer to world.keys, so the key store is
  // destroyed after its user.
  RecordingWorld world{verified_binding()};
  recording_commands::Services recording_services;
};

// A success becomes text starting with "ok: ", which cannot equal an expected sentence, so an
// unexpected success fails the comparison and prints its payload. A failed answer carries its
// sentence as a JSON string.
std::string error_of(const tessaline::test_support::Answer& answer) {
  return answer.ok ? "ok: " + answer.value.dump() : answer.value.get<std::string>();
}

// There is no sign-in here: each refusal has to come from the arguments or the window alone, and
// the last check confirms that the peer saw no request.
TEST_F(RecordingCommands, ArgumentChecksComeBeforeAnyRequest) {
  const std::string id = recording_uuid(1);
  const std::string short_id = id.substr(0, id.size() - 1);
  // Twenty bytes is an acceptable length, so only the NUL at index 17 can cause the refusal. It is
  // set by index because a string built from a literal would stop at the NUL.
  std::string nul_query(20, 'q');
  nul_query[17] = '\0';
  struct Case {
    const char* command;
    Json args;
    std::string window;
    std::string sentence;
  };
  // Some rows carry several wrong values to fix the order of the checks: a short identifier with
  // limit 0 from another window is answered with the window sentence. The numbers sit just outside
  // their ranges: limits 0 and 101, a 257-byte query, passphrases of 11 and 1025 bytes.
  const Case cases[] = {
      {"terminal_recording_events", events_args(short_id, 0, 0), "other",
       "Terminal control requires the main window."},
      {"terminal_recording_storage", storage_args({{"kind", "read"}}), "other",
       "Terminal control requires the main window."},
      {"terminal_recording_events", events_args(short_id, 0, 1), "main",
       "Recording identity invalid."},
      {"terminal_recording_events", events_args(id, 0, 0), "main",
       "Recording event page limit invalid."},
      {"terminal_recording_events", events_args(id, 0, 101), "main",
       "Recording event page limit invalid."},
      {"terminal_recording_search",
       {{"reference", reference()}, {"recordingId", id}, {"query", ""}},
       "main",
       "Recording search query invalid."},
      {"terminal_recording_search",
       {{"reference", reference()}, {"recordingId", id}, {"query", std::string(257, 'q')}},
       "main",
       "Recording search query invalid."},
      {"terminal_recording_search",
       {{"reference", reference()}, {"recordingId", id}, {"query", nul_query}},
       "main",
       "Recording search query invalid."},
      {"terminal_recording_snapshot",
       {{"reference", reference()}, {"recordingId", id}, {"eventIndex", 0}},
       "main",
       "Snapshot event identity invalid."},
      {"terminal_recording_export", export_args(id, std::string(11, 'p')), "main",
       "Export passphrase must be 12–1024 UTF-8 bytes."},
      {"terminal_recording_export", export_args(id, std::string(1025, 'p')), "main",
       "Export passphrase must be 12–1024 UTF-8 bytes."},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters so that the row with the 1025-byte passphrase does not flood a failure
    // message.
    SCOPED_TRACE(c.sentence + " " + c.args.dump().substr(0, 120));
    EXPECT_EQ(error_of(call(c.command, c.args, c.window)), c.sentence);
  }
  // Integer arguments are plain non-negative JSON numbers.
  for (const Json& wrong : {Json(-1), Json(1.5), Json("1"), Json(nullptr)}) {
    const std::string error =
        error_of(call("terminal_recording_events", events_args(id, 0, wrong)));
    EXPECT_TRUE(error.starts_with("invalid args `limit` for command `terminal_recording_events`"))
        << error;
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RecordingCommands, EventsSearchAndSnapshotOfAVerifiedSession) {
  sign_in();
  const std::string id = record_sample();
  // 100 is the largest page limit, since 101 is refused, and it takes in all seven events at once.
  auto page = call("terminal_recording_events", events_args(id, 0, 100));
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value["recording_id"], id);
  EXPECT_EQ(page.value["session_id"], kSession);
  EXPECT_EQ(page.value["verification"], "complete");
  EXPECT_EQ(page.value["total_events"], 7);
  EXPECT_EQ(page.value["events"].size(), 7u);
  // The order of the members is part of the answer. An alphabetical order would put "events"
  // before "recording_id", so the first and last keys show that the written order is kept.
  EXPECT_EQ(page.value.items().begin().key(), "recording_id");
  EXPECT_EQ((--page.value.end()).key(), "local_offline");
  EXPECT_EQ(page.value["local_offline"], false);
  // The cursor is exclusive: after event 2 with limit 1 comes event 3 alone, and next_cursor is 3,
  // the value to send as afterEventIndex for the following page.
  auto one = call("terminal_recording_events", events_args(id, 2, 1));
  ASSERT_TRUE(one.ok) << one.value.dump();
  ASSERT_EQ(one.value["events"].size(), 1u);
  EXPECT_EQ(one.value["events"][0]["event_index"], 3);
  EXPECT_EQ(one.value["next_cursor"], 3);

  // The query crosses an event boundary, so the search has to run over the joined output. In
  // "1\n2\n3\n4\n5\n" the match starts at offset 4 and is three bytes long, giving an exclusive
  // end of 7 and sequences 3 to 4.
  auto search = call("terminal_recording_search",
                     {{"reference", reference()}, {"recordingId", id}, {"query", "3\n4"}});
  ASSERT_TRUE(search.ok) << search.value.dump();
  EXPECT_EQ(
      search.value["hits"],
      Json::parse(R"([{"start_sequence":3,"end_sequence":4,"start_offset":4,"end_offset":7}])"));
  // Five chunks of two bytes; the snapshot's text is not part of what is searched.
  EXPECT_EQ(search.value["searched_bytes"], 10);
  EXPECT_EQ(search.value["local_offline"], false);

  // The argument is an event index, not an output sequence: 6 is the snapshot written after the
  // five output events, while 1 below is plain output and is refused.
  auto snapshot = call("terminal_recording_snapshot",
                       {{"reference", reference()}, {"recordingId", id}, {"eventIndex", 6}});
  ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
  EXPECT_EQ(snapshot.value["event_index"], 6);
  EXPECT_EQ(snapshot.value["text"], "$ ");
  EXPECT_EQ(snapshot.value["recording_id"], id);
  EXPECT_EQ(snapshot.value["local_offline"], false);
  EXPECT_EQ(error_of(call("terminal_recording_snapshot",
                          {{"reference", reference()}, {"recordingId", id}, {"eventIndex", 1}})),
            "Selected event is not a snapshot.");
}

TEST_F(RecordingCommands, TheIdentifierMustBeTheTextTheRecordingWasMadeUnder) {
  sign_in();
  const std::string id = record_sample();
  std::string upper = id;
  // The identifier contains hexadecimal letters, so upper case really changes it. The cast keeps
  // toupper within its defined range, as a negative char would be outside it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string error = error_of(call("terminal_recording_events", events_args(upper, 0, 1)));
  // The upper-case form passes the format check and must still fail later. The exact sentence is
  // left open; it only may not be the format error or a success.
  EXPECT_NE(error, "Recording identity invalid.");
  EXPECT_FALSE(error.starts_with("ok")) << error;

  // Another session of the same user reads it; a file named for one
  // recording but bound to another does not.
  const std::string other_session = record_sample(2, session_uuid(4));
  EXPECT_TRUE(call("terminal_recording_events", events_args(other_session, 0, 5)).ok);
  const std::string foreign = recording_uuid(3);
  // The copied bytes still carry the binding of recording 2 under the file name of recording 3.
  // The name alone must not decide which recording is read.
  std::vector<std::uint8_t> bytes =
      tessaline::test_support::read_file(world.file_of(other_session));
  tessaline::test_support::write_file(world.file_of(foreign), bytes);
  EXPECT_EQ(error_of(call("terminal_recording_events", events_args(foreign, 0, 5))),
            "Recording scope mismatch.");
}

TEST_F(RecordingCommands, ExportGoesThroughTheSaveDialog) {
  sign_in();
  const std::string id = record_sample();
  // No location stands for a dismissed dialog. That is a normal answer with status "cancelled",
  // not an error.
  dialogs().answer_location(std::nullopt);
  auto cancelled = call("terminal_recording_export", export_args(id));
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(cancelled.value, (Json{{"status", "cancelled"}}));
  EXPECT_EQ(dialogs().shown().back(), "Save encrypted Varex recording");

  const fs::path destination = world.temp.path() / "out.vwexp";
  dialogs().answer_location(shell::ChosenLocation{true, destination.string()});
  auto saved = call("terminal_recording_export", export_args(id));
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // Comparing the dumped text fixes the order of the members as well as their values, and
  // file_bytes has to equal the size on disk.
  EXPECT_EQ(saved.value.dump(), R"({"status":"saved","local_offline":false,"file_bytes":)" +
                                    std::to_string(fs::file_size(destination)) + "}");
  const std::vector<std::uint8_t> package = tessaline::test_support::read_file(destination);
  auto decoded = tessaline::test_support::decode_export(package, kPassphrase);
  ASSERT_TRUE(decoded) << message(decoded);
  ASSERT_EQ(decoded->events.size(), 7u);
  // The vector counts from 0 and event indexes from 1, so element 2 is event 3 with the chunk
  // "3\n".
  EXPECT_EQ(decoded->events[2].plaintext, "3\n");
  EXPECT_EQ(decoded->manifest["binding"]["recording_id"], id);

  // The same name again is never replaced; a URL is no local path, a file
  // URL is converted.
  dialogs().answer_location(shell::ChosenLocation{true, destination.string()});
  EXPECT_EQ(error_of(call("terminal_recording_export", export_args(id))),
            "Export destination unavailable; choose an unused filename.");
  // The refusal alone would not show that the file was left as it was, so its bytes are compared
  // with the first export.
  EXPECT_EQ(tessaline::test_support::read_file(destination), package);
  dialogs().answer_location(shell::ChosenLocation{false, "https://example.test/out.vwexp"});
  EXPECT_EQ(error_of(call("terminal_recording_export", export_args(id))),
            "Export destination invalid.");
  const fs::path by_url = world.temp.path() / "by url.vwexp";
  // The temporary path is absolute, so the URL has an empty host. The "%20" has to become a space,
  // which the check on by_url confirms.
  dialogs().answer_location(
      shell::ChosenLocation{false, "file://" + (world.temp.path() / "by%20url.vwexp").string()});
  EXPECT_TRUE(call("terminal_recording_export", export_args(id)).ok);
  EXPECT_TRUE(fs::exists(by_url));
}

TEST_F(RecordingCommands, IncompleteRecordingsAreRefusedBeforeTheDialog) {
  sign_in();
  const std::string id = recording_uuid(5);
  // The false leaves out the end event, which makes the recording incomplete.
  world.record_output(id, {"still running"}, false);
  // The count is taken before the call and compared afterwards, because the refusal must come
  // without asking the user for a file name.
  const std::size_t shown = dialogs().shown().size();
  EXPECT_EQ(error_of(call("terminal_recording_export", export_args(id))),
            "Incomplete recordings cannot be exported.");
  EXPECT_EQ(dialogs().shown().size(), shown);
}

TEST_F(RecordingCommands, StorageReadsForEveryoneChangesForRequesters) {
  sign_in();
  auto read = call("terminal_recording_storage", storage_args({{"kind", "read"}}));
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value, recording_commands::default_storage_view(false));
  // Changes the role in the peer's workspace record. The viewer's hold is refused, while the read
  // that follows still succeeds.
  change_records([](Json& workspace_record, Json&, Json&) { workspace_record["role"] = "viewer"; });
  const Json hold = {{"kind", "hold"}, {"recording_id", recording_uuid(1)}, {"held", true}};
  EXPECT_EQ(error_of(call("terminal_recording_storage", storage_args(hold))),
            "Workspace is read-only for recording storage changes.");
  EXPECT_TRUE(call("terminal_recording_storage", storage_args({{"kind", "read"}})).ok);
  change_records(
      [](Json& workspace_record, Json&, Json&) { workspace_record["role"] = "requester"; });
  // Writes recording 1, the one that hold already names. It has to exist before the hold is sent
  // again, since the answer is expected to list it first with its hold set.
  record_sample();
  auto held = call("terminal_recording_storage", storage_args(hold));
  ASSERT_TRUE(held.ok) << held.value.dump();
  EXPECT_EQ(held.value["recordings"][0]["hold"], true);
  auto cleaned = call("terminal_recording_storage", storage_args({{"kind", "cleanup"}}));
  ASSERT_TRUE(cleaned.ok) << cleaned.value.dump();
  EXPECT_EQ(cleaned.value["outcome"]["removed"], 0);
}

TEST_F(RecordingCommands, OfflineOnlyReadsOfSessionsVerifiedBefore) {
  sign_in();
  const std::string id = record_sample();
  // This online read has to succeed before the peer stops: it leaves the verified authority for
  // the session that the offline read relies on.
  ASSERT_TRUE(call("terminal_recording_events", events_args(id, 0, 1)).ok);
  peer.stop();
  auto offline = call("terminal_recording_events", events_args(id, 0, 1));
  ASSERT_TRUE(offline.ok) << offline.value.dump();
  EXPECT_EQ(offline.value["local_offline"], true);
  auto storage = call("terminal_recording_storage", storage_args({{"kind", "read"}}));
  ASSERT_TRUE(storage.ok) << storage.value.dump();
  EXPECT_EQ(storage.value["local_offline"], true);
  // A storage change has no offline fall-back, so the connection error itself comes back. Only its
  // start is compared.
  EXPECT_TRUE(error_of(call("terminal_recording_storage", storage_args({{"kind", "cleanup"}})))
                  .starts_with("Unable to reach the API:"));
  Json never = events_args(id, 0, 1);
  // Session 3 was never verified online, so the same recording identifier is refused offline for
  // lack of prior authority.
  never["reference"] = reference(session_uuid(3));
  EXPECT_EQ(error_of(call("terminal_recording_events", never)),
            "No prior verified local recording authority for this session.");
}

TEST_F(RecordingCommands, UnregisteredDeviceDoesNotFallBack) {
  sign_in();
  const std::string id = record_sample();
  // The peer still answers, but with an empty device list. An answer that denies access must not
  // be treated like an unreachable API, which would open the local copy.
  change_records([](Json&, Json& device_list, Json&) { device_list = Json::array(); });
  EXPECT_EQ(error_of(call("terminal_recording_events", events_args(id, 0, 1))),
            "Registered device unavailable.");
}

TEST_F(RecordingCommands, UnresolvableAppDataDirectoryIsReported) {
  sign_in();
  // Replaced after SetUp without rebuilding the table, as the command services hold a pointer to
  // this object. The inner error text is not passed on; both commands report one fixed sentence.
  recording_services.data_directory = [](std::string_view) -> Result<fs::path> {
    return fail("no home directory");
  };
  EXPECT_EQ(error_of(call("terminal_recording_events", events_args(recording_uuid(1), 0, 1))),
            "Recording app data unavailable.");
  EXPECT_EQ(error_of(call("terminal_recording_storage", storage_args({{"kind", "read"}}))),
            "Recording app data unavailable.");
}

// A dialog during which the signed-in account changes.
class AccountChangingDialogs final : public shell::Dialogs {
 public:
  // Shares the world's generation counter, so a change made in the dialog is visible to the
  // worker's later comparison.
  AccountChangingDialogs(std::shared_ptr<std::atomic<std::uint64_t>> generation, fs::path chosen)
      : generation_(std::move(generation)), chosen_(std::move(chosen)) {}
  bool message(const shell::MessageDialog&) override { return false; }
  std::optional<shell::ChosenLocation> pick_file(const shell::OpenDialog&) override {
    return std::nullopt;
  }
  // Raises the generation from 3 to 4 while the binding in the worker's inputs stays at 3. The
  // returned path is a usable local one, so only the account change can stop the export.
  std::optional<shell::ChosenLocation> save_file(const shell::SaveDialog& dialog) override {
    seen = dialog;
    generation_->fetch_add(1);
    return shell::ChosenLocation{true, chosen_.string()};
  }
  shell::SaveDialog seen;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  fs::path chosen_;
};

TEST(RecordingCommandsWorker, AccountChangeWhileTheDialogIsOpenWritesNothing) {
  RecordingWorld world;
  const std::string id = recording_uuid(1);
  // A complete recording, so the export passes its earlier checks and reaches the dialog.
  world.record_output(id, {"a", "b"}, true);
  const fs::path chosen = world.temp.path() / "chosen.vwexp";
  AccountChangingDialogs dialogs(world.generation, chosen);
  auto result = recording_commands::recording_export_worker(world.inputs, dialogs, "main", id,
                                                            SecretString(kPassphrase));
  EXPECT_EQ(message(result), "Terminal account session changed.");
  EXPECT_FALSE(fs::exists(chosen));
  // The request is recorded before the account changes, so the suggested name, the filter and the
  // parent window can be checked even though the export fails.
  EXPECT_EQ(dialogs.seen.default_name, id + ".vwexp");
  EXPECT_EQ(dialogs.seen.filter_name, "Encrypted Varex recording");
  EXPECT_EQ(dialogs.seen.extension, "vwexp");
  EXPECT_EQ(dialogs.seen.parent_window, "main");
}

TEST(RecordingCommandsWorker, ReadersNeverCreateAKey) {
  // Nothing is recorded in this world, so its key() never runs and the credential store stays
  // empty. Each worker must report the missing key instead of making a new one.
  RecordingWorld world;
  const char* missing = "Recording key missing; restore the OS credential store.";
  const std::string id = recording_uuid(1);
  EXPECT_EQ(message(recording_commands::recording_events_worker(world.inputs, id, 0, 1)), missing);
  EXPECT_EQ(message(recording_commands::recording_search_worker(world.inputs, id, "x")), missing);
  EXPECT_EQ(message(recording_commands::recording_snapshot_worker(world.inputs, id, 1)), missing);
  shell::ScriptedDialogs dialogs;
  EXPECT_EQ(message(recording_commands::recording_export_worker(world.inputs, dialogs, "main", id,
                                                                SecretString(kPassphrase))),
            missing);
  // The key is looked up before the dialog opens, so the user is not asked for a destination that
  // cannot be used.
  EXPECT_TRUE(dialogs.shown().empty());
}

TEST(RecordingCommandsWorker, DestinationsAreLocalPaths) {
  struct Case {
    bool is_local_path;
    const char* chosen;
    const char* path;  // empty: refused
  };
  // A file URL is accepted with an empty host or "localhost" and is percent-decoded. Another host,
  // another scheme, an encoded NUL and an empty local path are all refused with the same sentence.
  const Case cases[] = {
      {true, "/tmp/a.vwexp", "/tmp/a.vwexp"},
      {false, "file:///tmp/a%20b.vwexp", "/tmp/a b.vwexp"},
      {false, "file://localhost/tmp/c.vwexp", "/tmp/c.vwexp"},
      {false, "file://server/share/a.vwexp", ""},
      {false, "https://example.test/a.vwexp", ""},
      {false, "file:///tmp/a%00b", ""},
      {true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    auto path = recording_commands::export_destination({c.is_local_path, c.chosen});
    if (*c.path == '\0') {
      EXPECT_EQ(message(path), "Export destination invalid.");
    } else {
      ASSERT_TRUE(path) << message(path);
      EXPECT_EQ(path->string(), c.path);
    }
  }
}

}  // namespace recording_commands_test
}  // namespace
}  // namespace tessaline::terminal::testing
