/*
 * Runs the context store's actions on a recorded shell session and compares both the JSON answers
 * and the files left on disk. Compiling sources yields a preview whose context id is the handle
 * for the later load, recheck, citation and inference steps. Simple actions go through run, while
 * tests that need a chosen document, a destination, a hook or a missing key store build the
 * request, adjust it and pass it on themselves. The recording has to exist before sources are
 * taken from it. Availability is listed in the order of the sources, so the position of a false
 * entry tells which source was lost.
 */
#include "src/terminal/context_actions/context_store_actions.h"

#include <algorithm>

#include "tests/support/command_task.h"
#include "tests/terminal/context/recorded_context_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_store_actions_test {

namespace action = ipc::context_action;
using context::CommandSelection;
using context::ContextRequest;
using context::ContextSource;
using context::DocumentSelection;

// A recording id that no test here records, so a source naming it cannot be found.
constexpr std::string_view kOtherRecording = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";

// Returns the keys in iteration order, so the comparisons below fix the order of the answer's
// fields as well as their names. The expected lists are not alphabetical, so they hold only while
// Json keeps insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Adds a fixed set of sources and a short compile call to the recorded session. A test calls
// record_session itself, so one that needs no recording can leave it out.
class ContextStoreActions : public RecordedContextTest {
 protected:
  // The three kinds of sources of the recorded session.
  std::vector<ContextSource> three_sources() {
    // Checked with EXPECT because ASSERT returns without a value and cannot be used in a function
    // that returns one. After a failure here the compile still runs, with an empty range id.
    const std::string range_id = first_command_range();
    EXPECT_FALSE(range_id.empty());
    const std::string document_id = pin_document(document_file("alpha\nbeta\n"));
    // This order fixes the indexes used later: 0 is the output, 1 the command and 2 the document.
    return {output_range(), CommandSelection{std::string(kRecordingUuid), range_id},
            DocumentSelection{document_id, 1, 2}};
  }
  // Passes the same two numbers each time, so two compiles differ only in their sources.
  Result<Json> compile(std::vector<ContextSource> sources) {
    return run(action::Compile{ContextRequest{std::move(sources), 65'536, 65'536}});
  }
};

TEST_F(ContextStoreActions, AnswersOfARecordedSession) {
  ASSERT_TRUE(record_session());
  const std::vector<ContextSource> sources = three_sources();

  auto compiled = compile(sources);
  ASSERT_TRUE(compiled) << message(compiled);
  EXPECT_EQ(keys_of(*compiled),
            (std::vector<std::string>{"preview", "available", "local_offline"}));
  EXPECT_EQ((*compiled)["preview"]["schema_version"], 7);
  EXPECT_EQ((*compiled)["available"], Json::parse("[true,true,true]"));
  EXPECT_EQ((*compiled)["local_offline"], false);
  const std::string context_id = (*compiled)["preview"]["context_id"].get<std::string>();
  EXPECT_EQ(files_in(stores().contexts_dir).size(), 2u);  // the context and the lock file

  // The same request again: the same bytes, and the store keeps one file.
  auto twice = compile(sources);
  ASSERT_TRUE(twice) << message(twice);
  // Compared as serialized text, so a changed field order would fail as well as a changed value.
  EXPECT_EQ((*twice)["preview"].dump(), (*compiled)["preview"].dump());
  EXPECT_EQ(files_in(stores().contexts_dir).size(), 2u);

  auto loaded = run(action::Load{context_id});
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_EQ(keys_of(*loaded), (std::vector<std::string>{"preview", "available", "local_offline"}));
  EXPECT_EQ((*loaded)["preview"].dump(), (*compiled)["preview"].dump());
  EXPECT_EQ((*loaded)["available"], Json::parse("[true,true,true]"));

  auto rechecked = run(action::Recheck{context_id});
  ASSERT_TRUE(rechecked) << message(rechecked);
  // A recheck answers with the context id in place of the preview, so a caller that needs the
  // content has to load it.
  EXPECT_EQ(keys_of(*rechecked),
            (std::vector<std::string>{"context_id", "available", "local_offline"}));
  EXPECT_EQ((*rechecked)["context_id"], context_id);
  EXPECT_EQ((*rechecked)["available"], Json::parse("[true,true,true]"));

  // Resolves each of the three items by its position in the preview. The projection has to equal
  // the whole item and the citation that item's own citation, so an index that is off by one shows
  // up as different text.
  for (std::uint64_t index = 0; index < 3; ++index) {
    auto resolved = run(action::ResolveCitation{context_id, index});
    ASSERT_TRUE(resolved) << message(resolved);
    EXPECT_EQ(keys_of(*resolved),
              (std::vector<std::string>{"status", "projection", "context_id", "item_index",
                                        "binding", "local_offline", "citation"}));
    EXPECT_EQ((*resolved)["status"], "verified");
    EXPECT_EQ((*resolved)["item_index"], index);
    EXPECT_EQ((*resolved)["projection"].dump(), (*compiled)["preview"]["items"][index].dump());
    EXPECT_EQ((*resolved)["citation"].dump(),
              (*compiled)["preview"]["items"][index]["citation"].dump());
    EXPECT_EQ((*resolved)["binding"]["session_id"], caller().session_id);
  }
  // The valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(message(run(action::ResolveCitation{context_id, 3})),
            "Context citation index invalid.");

  auto documents = run(action::Documents{});
  ASSERT_TRUE(documents) << message(documents);
  EXPECT_EQ(keys_of(*documents),
            (std::vector<std::string>{"binding", "documents", "local_offline"}));
  // The one document is the one three_sources pinned; compiling and resolving added none.
  ASSERT_EQ((*documents)["documents"].size(), 1u);
  EXPECT_EQ((*documents)["documents"][0]["name"], "notes.txt");
  EXPECT_EQ((*documents)["documents"][0]["lines"], 2);

  // The action carries only the kind of document. The file itself travels in the request's
  // selected_document, and without it the import is refused, as the table of refused actions
  // shows.
  auto r = request(action::ImportDocument{records::DocumentKind::runbook});
  r.selected_document = document_file("step one\n", "runbook.md");
  r.local_offline = true;
  auto imported = context_store_actions::run_context_store_action(r);
  ASSERT_TRUE(imported) << message(imported);
  EXPECT_EQ(keys_of(*imported),
            (std::vector<std::string>{"status", "binding", "document", "local_offline"}));
  EXPECT_EQ((*imported)["status"], "saved");
  EXPECT_EQ((*imported)["document"]["document_kind"], "runbook");
  EXPECT_EQ((*imported)["document"]["name"], "runbook.md");
  // The flag set on the request comes back in the answer; the answers above, from requests that
  // left it alone, report false where they are checked.
  EXPECT_EQ((*imported)["local_offline"], true);
  // One pinned document plus the import makes two, so the import added to the store and replaced
  // nothing.
  EXPECT_EQ((*run(action::Documents{}))["documents"].size(), 2u);

  auto commands = run(action::Commands{std::string(kRecordingUuid)});
  ASSERT_TRUE(commands) << message(commands);
  EXPECT_EQ(keys_of(*commands), (std::vector<std::string>{"binding", "catalog", "local_offline"}));
  EXPECT_EQ((*commands)["catalog"]["recording_id"], kRecordingUuid);
  EXPECT_EQ((*commands)["catalog"]["ranges"].size(), 1u);
}

TEST_F(ContextStoreActions, PreparedDestinationIsSavedBesideTheSource) {
  ASSERT_TRUE(record_session());
  auto compiled = compile(three_sources());
  ASSERT_TRUE(compiled) << message(compiled);
  const std::string context_id = (*compiled)["preview"]["context_id"].get<std::string>();
  // Names the destination by profile, model, format and revision number only. The profile itself
  // has to come with the request.
  const action::PrepareInference prepare{{context_id, "local", "model-0", "json", 7}};

  // The context exists and the action is complete, so the missing destination is the only reason
  // for this refusal.
  EXPECT_EQ(message(run(prepare)), "Context destination unavailable.");

  terminal_provider::Profile profile{1, "local", "ollama", "Local", "http://127.0.0.1:11435/v1",
                                     {}};
  profile.models.push_back({"model-0", "http://127.0.0.1:11435/v1", {true, true, false}, {}});
  auto r = request(prepare);
  // Uses the same profile id, model, format and number as the action above, so that the two agree.
  r.destination = terminal_provider::SelectedProfile{profile, 7, "json"};
  r.local_offline = true;
  auto prepared = context_store_actions::run_context_store_action(r);
  ASSERT_TRUE(prepared) << message(prepared);
  EXPECT_EQ(keys_of(*prepared),
            (std::vector<std::string>{"preview", "available", "local_offline"}));
  // The request set this flag to true, yet the answer says false: unlike the document import,
  // preparing a destination does not hand the flag back.
  EXPECT_EQ((*prepared)["local_offline"], false);
  EXPECT_EQ((*prepared)["preview"]["schema_version"], 8);
  EXPECT_EQ((*prepared)["preview"]["inference"]["source_context_id"], context_id);
  // The prepared context gets an id of its own and points back to its source through
  // source_context_id, so the saved source is not overwritten.
  EXPECT_NE((*prepared)["preview"]["context_id"], context_id);
  EXPECT_EQ((*prepared)["available"], Json::parse("[true,true,true]"));
  // Both contexts stay, each under its own id.
  EXPECT_EQ(files_in(stores().contexts_dir).size(), 3u);
  // Three files are the source context, the prepared one and the lock file. Loading the source
  // shows that it is still readable under its old id.
  EXPECT_TRUE(run(action::Load{context_id}));

  // With a recording gone the gate refuses before anything is saved.
  std::filesystem::remove(where_->file_of(kRecordingUuid));
  // The request that just succeeded is sent again, so the removed recording is the only
  // difference.
  EXPECT_EQ(message(context_store_actions::run_context_store_action(r)),
            "An exact context source is unavailable. Build a new preview before reviewing a "
            "destination.");
}

// A source that cannot be found does not fail the compile. It is listed under the exclusions with
// its reason, and the preview is built without it.
TEST_F(ContextStoreActions, OnlySourceExcluded) {
  auto compiled = compile({context::SourceSelection{std::string(kOtherRecording), 1, 4, false}});
  ASSERT_TRUE(compiled) << message(compiled);
  const Json& preview = (*compiled)["preview"];
  EXPECT_EQ(preview["items"], Json::array());
  EXPECT_EQ(preview["content_bytes"], 2);
  EXPECT_EQ(preview["exclusions"][0]["reason"], "source_unavailable");
  // The digest key is present with a null value, since there was no source to take a digest from.
  EXPECT_EQ(preview["exclusions"][0]["source_digest"], nullptr);
  // Availability covers the items that made it into the preview, not the sources asked for. One
  // excluded source therefore leaves an empty list, not a single false.
  EXPECT_EQ((*compiled)["available"], Json::array());
}

TEST_F(ContextStoreActions, RecordingDeletedOrCut) {
  // The script's output must not be the recording's first event, or a cut
  // inside its last cited event leaves no event at all: a first key's echo
  // is recorded alone before "go" is typed.
  ASSERT_TRUE(record_session(true, kRecordedScript, "x"));
  auto compiled = compile(three_sources());
  ASSERT_TRUE(compiled) << message(compiled);
  const std::string context_id = (*compiled)["preview"]["context_id"].get<std::string>();
  // The last event both the output and the command source cite: the
  // output range ends at the last output event, the command range at the
  // event its end marker starts in, and how the shell's writes were read
  // decides whether those are one event.
  auto catalog = run(action::Commands{std::string(kRecordingUuid)});
  ASSERT_TRUE(catalog) << message(catalog);
  ASSERT_EQ((*catalog)["catalog"]["ranges"].size(), 1u) << catalog->dump();
  // If the output ends at event 5 and the command at 6, the smaller is 5, and a cut inside event 5
  // damages both sources. A cut inside 6 would leave the output whole, and the first entry
  // expected below would be wrong.
  const std::uint64_t last_cited =
      std::min(output_range().last_event,
               (*catalog)["catalog"]["ranges"][0]["range"]["last_event"].get<std::uint64_t>());
  const std::filesystem::path file = where_->file_of(kRecordingUuid);
  std::string bytes;
  {
    // Reads the whole file before the first cut, since the frame offsets are worked out from this
    // copy later. The block closes the stream before the file is resized.
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Keeps the unsigned subtraction below from wrapping round on an empty or tiny file.
  ASSERT_GT(bytes.size(), 64u);

  // Cut inside its end event (its writer died during that append): every
  // event the context cites is still whole, and it rechecks and loads as
  // before.
  std::filesystem::resize_file(file, bytes.size() - 5);
  // Rechecked under the old id without a new compile, so it is the saved context that is tested
  // against the shortened file.
  auto after_cut = run(action::Recheck{context_id});
  ASSERT_TRUE(after_cut) << message(after_cut);
  EXPECT_EQ((*after_cut)["available"], Json::parse("[true,true,true]"));
  EXPECT_EQ(message(run(action::Load{context_id})), "ok");
  // Cut inside the last event it cites: the recording no longer holds what
  // it cites, and says so; the cited text is never just left out.
  std::vector<std::size_t> frames;  // each frame's length offset
  // Walks the frames from offset 8. Each has a four-byte length, highest byte first, followed by
  // that many bytes. Length bytes 0, 0, 1, 44 mean 300, so a frame at 8 is followed by one at 8 +
  // 4 + 300 = 312. The condition makes sure that all four length bytes can be read.
  for (std::size_t at = 8; at + 4 <= bytes.size();) {
    frames.push_back(at);
    // Each byte goes through uint8_t first because char may be signed: a byte of 200 would
    // otherwise widen to a huge value and throw the offset off.
    at += 4 + ((std::size_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
               (std::size_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
               (std::size_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) |
               std::size_t{static_cast<std::uint8_t>(bytes[at + 3])});
  }
  // The event number is used directly as an index into the frames, so it has to be below their
  // count before the next line reads the offset.
  ASSERT_LT(last_cited, frames.size());
  // Keeps the four length bytes and six bytes of the frame's body, so the event begins but does
  // not finish. The cuts move from the end of the file inwards because each one works on what the
  // last one left.
  std::filesystem::resize_file(file, frames[last_cited] + 10);
  auto cut_cited = run(action::Recheck{context_id});
  ASSERT_TRUE(cut_cited) << message(cut_cited);
  // Output and command both rest on the cut event and are lost together. The document is stored
  // apart from the recording and stays available.
  EXPECT_EQ((*cut_cited)["available"], Json::parse("[false,false,true]"));

  // A deleted one is unavailable; the document still reads as saved.
  std::filesystem::remove(file);
  auto rechecked = run(action::Recheck{context_id});
  ASSERT_TRUE(rechecked) << message(rechecked);
  EXPECT_EQ((*rechecked)["available"], Json::parse("[false,false,true]"));
  // Index 0 is the output source, whose recording is now gone. The call still succeeds: the loss
  // is reported in the status, and the projection key is left out, so no text is passed off as
  // verified.
  auto resolved = run(action::ResolveCitation{context_id, 0});
  ASSERT_TRUE(resolved) << message(resolved);
  EXPECT_EQ(keys_of(*resolved), (std::vector<std::string>{"status", "context_id", "item_index",
                                                          "binding", "local_offline", "citation"}));
  EXPECT_EQ((*resolved)["status"], "unavailable");
  // Listing commands has nothing to answer without the recording, so here the loss is an error and
  // not a status.
  EXPECT_EQ(message(run(action::Commands{std::string(kRecordingUuid)})),
            "Command recording unavailable or exceeds scan limit.");
}

TEST_F(ContextStoreActions, AccountChangeLeavesTheStoreAsItWas) {
  ASSERT_TRUE(record_session());
  const std::vector<ContextSource> sources = three_sources();
  // Taken after the sources are set up, so the comparison at the end covers only what the compile
  // itself would have added.
  const std::vector<std::string> before = files_in(stores().contexts_dir);

  // Signed in again while the compile ran.
  auto r = request(action::Compile{ContextRequest{sources, 65'536, 65'536}});
  // The hook changes the account while the action is running, after it was started under the old
  // one. The refusal therefore has to come from a later check, made before the context is saved.
  r.after_build = [this] { change_account(); };
  EXPECT_EQ(message(context_store_actions::run_context_store_action(r)),
            "Terminal account session changed.");
  // Comparing file names also catches a context that was written and then left behind by the
  // refused action.
  EXPECT_EQ(files_in(stores().contexts_dir), before);

  // And before the action started: nothing is read at all.
  auto stale = request(action::Documents{});
  // The request was built after the first account change and before this one. It was current when
  // made and is out of date by the time it runs.
  change_account();
  EXPECT_EQ(message(context_store_actions::run_context_store_action(stale)),
            "Terminal account session changed.");
}

// Nothing is recorded or pinned first, so the store directories start without files and one found
// later was written by a refused action.
TEST_F(ContextStoreActions, RefusedActionsOpenNoStore) {
  const ipc::ReviewTicket ticket{"11111111-2222-4333-8444-555555555555", 1};
  // Each row is an action that this entry point turns down when it arrives with an ordinary
  // request. The sentences differ by what is lacking: native ownership, online authority, the
  // request's local owner or a selected document.
  const struct {
    ipc::ContextAction action;
    std::string sentence;
  } rows[] = {
      {action::PrepareLocalAiSetup{"a"}, "Local setup requires current native ownership."},
      {action::ReadLocalAiSetup{"a"}, "Local setup requires current native ownership."},
      {action::ReviewInference{{std::string(64, 'a'), "why?"}},
       "Request review requires fresh online authority."},
      {action::CancelInferenceReview{ticket}, "Request cancellation requires its local owner."},
      {action::AcknowledgeInferenceReview{ticket}, "Request action requires its native owner."},
      {action::ReadInferenceConsent{ticket}, "Request action requires its native owner."},
      {action::RevokeInferenceConsent{ticket}, "Request action requires its native owner."},
      {action::CheckInferencePolicy{ticket}, "Request action requires its native owner."},
      {action::ReadInferenceResult{ticket}, "Request action requires its native owner."},
      {action::PrepareInferenceProposal{ticket, {"p", 30, 4096}},
       "Request action requires its native owner."},
      {action::ImportDocument{records::DocumentKind::file}, "No document selected."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(message(run(row.action)), row.sentence) << row.sentence;
    // Checked inside the loop, so a stray file fails at the first action that wrote it.
    EXPECT_TRUE(files_in(where_->data.path() / "terminal-contexts").empty());
    EXPECT_TRUE(files_in(where_->data.path() / "terminal-context-documents").empty());
    EXPECT_TRUE(files_in(where_->data.path() / "terminal-recordings").empty());
  }
  // A context the store does not hold: the store's own sentence.
  EXPECT_EQ(message(run(action::Load{std::string(64, 'b')})), "Saved context unavailable.");
}

TEST_F(ContextStoreActions, RunsAsOneBlockingTask) {
  // One worker and one blocking thread are the least that can run this. An action that held the
  // blocking thread while waiting for a second blocking job would never finish here.
  shell::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto r = request(action::Documents{});
  // The request is moved into the task, so it is spent afterwards and the second half builds a new
  // one.
  const auto answer = tessaline::test_support::run_on_workers<Result<Json>>(
      runtime, [&]() -> asio::awaitable<Result<Json>> {
        co_return co_await context_store_actions::context_store_task(runtime, std::move(r));
      });
  ASSERT_TRUE(answer) << message(answer);
  // Nothing was pinned in this test, so success means an empty list and not an error.
  EXPECT_EQ((*answer)["documents"], Json::array());
  // Without the process's key store the worker refuses; it never makes one.
  auto unkeyed = request(action::Documents{});
  // Only the key store is taken away. The same action with the same runtime succeeded above, so
  // the refusal below can be put down to the missing keys.
  unkeyed.keys = nullptr;
  const auto refused = tessaline::test_support::run_on_workers<Result<Json>>(
      runtime, [&]() -> asio::awaitable<Result<Json>> {
        co_return co_await context_store_actions::context_store_task(runtime, std::move(unkeyed));
      });
  EXPECT_EQ(message(refused), "Recording key unavailable.");
}

}  // namespace context_store_actions_test
}  // namespace
}  // namespace tessaline::terminal::testing
