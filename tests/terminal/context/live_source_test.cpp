/*
 * Starts real shells, captures their output as a live context and checks when that context may
 * still be used. The usual path is a shell with a writable attachment, then reread_live_output for
 * a ContextPreview, then capture_live_projection to compare that preview with the session's
 * present output. attach_destination_review derives a second context from the first, and
 * run_live_analysis_capture turns that one into a review. Shell output arrives on its own time, so
 * the tests wait for a known text or state before they capture or check. Refusals are compared by
 * their full sentence, which shows which check answered.
 */
#include "src/terminal/context/live_source.h"

#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/hex.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/context.h"
#include "src/terminal/context/context_sources.h"
#include "src/terminal/context/context_store.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/live_review.h"
#include "src/terminal_provider/records/request_review_record.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace live_source_test {

using context::ContextPreview;
using ::tessaline::test_support::message;

// A second capture id, for contexts that claim one more live source than was really captured.
constexpr std::string_view kOtherCapture = "0f1e2d3c-4b5a-4968-8776-655443322110";

std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Content, digest and id again after a test changed the record.
void refinish(ContextPreview& preview) {
  // Size, estimate and digest all come from the newly encoded items, and the id is assigned last,
  // once the other fields are settled. Without this an edited preview would fail the saved-context
  // check and never reach the live check under test. The token estimate is one token per byte.
  const auto content = context::encode_context_items(preview.items);
  preview.content_bytes = content->size();
  preview.token_upper_estimate = content->size();
  preview.content_digest = crypto::sha256_hex(content->view());
  ASSERT_TRUE(context::assign_context_id(preview));
}

// Builds the same value on each call, so the context, the review and the expected value can each
// take their own copy and still compare equal.
terminal_provider::SelectedProfile destination() {
  terminal_provider::Profile profile{1, "local", "ollama", "Local", "http://127.0.0.1:11435/v1",
                                     {}};
  profile.models.push_back({"model-0", "http://127.0.0.1:11435/v1", {true, true, false}, {}});
  return terminal_provider::SelectedProfile{profile, 7, "json"};
}

class LiveAnalysisSource : public SessionTest {
 protected:
  // The shells wait for more input and wouldn't end by themselves, so the sessions still open are
  // shut down after each test.
  void TearDown() override { session::shutdown_all_sessions(host_); }

  struct Attached {
    session::SessionHandle session;
    std::string attachment;
  };
  // An interactive shell with a writable view that printed `lines`.
  Attached shell_with_output(const session::Binding& b, RecordingView& view,
                             std::string_view script = "printf 'one\\ntwo\\nthree\\n'\n") {
    auto started = start(b);
    EXPECT_TRUE(started) << message(started);
    // The empty result carries a null session, which is why callers assert shell.session before
    // they use it. ASSERT can't be used here, as it needs a function that returns void.
    if (!started) return {};
    auto attachment = ipc::attach_session(**started, false, view.sender());
    EXPECT_TRUE(attachment) << message(attachment);
    EXPECT_TRUE(session::write_session_input(**started, attachment->id, bytes(script)));
    // The echo of the typed script shows three followed by a backslash and an n, so a real line
    // end after "three" can only come from printf having run. The terminal turns its newline into
    // carriage return and newline.
    EXPECT_TRUE(view.wait_for_output("three\r\n"));
    return {*started, attachment->id};
  }
};

TEST_F(LiveAnalysisSource, RunningNativeShellOnly) {
  const session::Binding b = binding("4a3b2c1d-0e9f-4a8b-8c7d-6e5f4a3b2c1d");
  RecordingView view;
  Attached shell = shell_with_output(b, view);
  ASSERT_TRUE(shell.session);
  auto diagnostics = session::require_running_native_shell(*shell.session, shell.attachment);
  ASSERT_TRUE(diagnostics) << message(diagnostics);
  EXPECT_EQ(diagnostics->state, "running");
  EXPECT_EQ(message(session::require_running_native_shell(*shell.session, "stale")),
            "Stale terminal attachment.");

  // The shell is still running here, so this refusal is due to the attachment alone.
  auto read_only = ipc::attach_session(*shell.session, true, view.sender());
  ASSERT_TRUE(read_only);
  EXPECT_EQ(message(session::require_running_native_shell(*shell.session, read_only->id)),
            "Terminal attachment is read-only.");
  // A fresh writable attachment both sends the exit and is checked afterwards, so the last refusal
  // comes from the ended shell and not from a read-only or stale attachment.
  auto writable = ipc::attach_session(*shell.session, false, view.sender());
  ASSERT_TRUE(writable);
  ASSERT_TRUE(session::write_session_input(*shell.session, writable->id, bytes("exit\n")));
  // The shell ends some time after it reads the line, so the state is polled; an immediate check
  // could still find it running.
  ASSERT_TRUE(eventually([&] { return state_of(*shell.session) != "running"; }));
  EXPECT_EQ(message(session::require_running_native_shell(*shell.session, writable->id)),
            "Current running native local shell required.");

  // A remote connection's shell is not the native one.
  const session::Binding r = binding("5b4c3d2e-1f0a-4b9c-8d7e-6f5a4b3c2d1e");
  auto remote = session::start_local_session(
      host_, {.binding = r, .account = account_, .command = shell_command(), .remote = true});
  ASSERT_TRUE(remote) << message(remote);
  auto remote_view = ipc::attach_session(**remote, false, view.sender());
  ASSERT_TRUE(remote_view);
  EXPECT_EQ(message(session::require_running_native_shell(**remote, remote_view->id)),
            "Current running native local shell required.");
  EXPECT_EQ(message(live_source::reread_live_output(host_, r, remote_view->id)),
            "Live local analysis requires a native local shell.");

  // After signing in again no session of the old account is current.
  const session::Binding n = binding("6c5d4e3f-2a1b-4c0d-8e9f-7a6b5c4d3e2f");
  // This shell gets a view of its own, so that waiting for "three" can't be met by what the first
  // shell printed.
  RecordingView other_view;
  Attached other = shell_with_output(n, other_view);
  ASSERT_TRUE(other.session);
  // Nothing is typed into this shell and it isn't closed. The account change alone makes it count
  // as not current, with the same sentence as for an ended shell.
  change_account();
  EXPECT_EQ(message(session::require_running_native_shell(*other.session, other.attachment)),
            "Current running native local shell required.");
}

TEST_F(LiveAnalysisSource, LiveContextOfTheCurrentOutput) {
  const session::Binding b = binding("7d6e5f4a-3b2c-4d1e-8f0a-9b8c7d6e5f4a");
  RecordingView view;
  Attached shell = shell_with_output(b, view);
  ASSERT_TRUE(shell.session);

  auto live = live_source::reread_live_output(host_, b, shell.attachment);
  ASSERT_TRUE(live) << message(live);
  EXPECT_EQ(live->schema_version, 9);
  EXPECT_EQ(live->compiler_version, "varex-context-local-9");
  // Both limits are 256 KiB (256 * 1,024 = 262,144); they can be equal because a token is counted
  // as one byte at most.
  EXPECT_EQ(live->request.byte_budget, 262'144u);
  EXPECT_EQ(live->request.token_allowance, 262'144u);
  ASSERT_EQ(live->items.size(), 1u);
  EXPECT_TRUE(live->exclusions.empty());
  // A fresh capture permits nothing by itself: no egress is authorized and no destination is
  // attached.
  EXPECT_FALSE(live->egress_authorized);
  EXPECT_FALSE(live->inference);
  const auto* citation = std::get_if<context::LiveCitation>(&live->items[0].citation);
  ASSERT_NE(citation, nullptr);
  EXPECT_EQ(citation->attachment_id, shell.attachment);
  // The shell's output had carriage returns before its newlines, while the captured text has plain
  // newlines.
  EXPECT_NE(live->items[0].text.view().find("two\nthree\n"), std::string_view::npos)
      << live->items[0].text.view();
  EXPECT_TRUE(context::validate_saved_context(*live, b, live->context_id));

  auto fresh = live_source::capture_live_projection(host_, b, *live);
  // Nothing was typed since the capture, so the lines are still there and nothing new is reported.
  ASSERT_TRUE(fresh) << message(fresh);
  EXPECT_FALSE(fresh->new_output_available);

  // Live items are reopened only by their owner.
  const context::ContextStores nowhere;
  // The stores are empty paths, yet the answer is the live-source refusal and not a storage error:
  // a live item has no stored record to reopen.
  EXPECT_EQ(message(context::recheck_context_item_sources(nowhere, b, {}, *live, {})),
            "Live sources require a fresh native terminal reread.");
  EXPECT_EQ(message(context::resolve_context_citation(nowhere, b, {}, *live, 0, {})),
            "Live sources require a fresh native terminal reread.");

  // A destination makes it version 10, beside the original.
  auto reviewed = context::attach_destination_review(b, *live, destination());
  ASSERT_TRUE(reviewed) << message(reviewed);
  EXPECT_EQ(reviewed->schema_version, 10);
  EXPECT_EQ(reviewed->compiler_version, "varex-context-local-10");
  ASSERT_TRUE(reviewed->inference);
  // The derived context points back to the live one by id and keeps its items unchanged, while its
  // own id differs, so the two can't be mistaken for each other.
  EXPECT_EQ(reviewed->inference->source_context_id, live->context_id);
  EXPECT_NE(reviewed->context_id, live->context_id);
  EXPECT_EQ(reviewed->items, live->items);

  // New output leaves the captured lines exact, and says so.
  ASSERT_TRUE(session::write_session_input(*shell.session, shell.attachment, bytes("echo four\n")));
  // The echo of the typed command can already satisfy this wait. That is enough, since the echo is
  // itself output that came after the capture.
  ASSERT_TRUE(view.wait_for_output("four\r\n"));
  fresh = live_source::capture_live_projection(host_, b, *live);
  ASSERT_TRUE(fresh) << message(fresh);
  EXPECT_TRUE(fresh->new_output_available);

  // Output that scrolls the captured lines out of the ring.
  ASSERT_TRUE(session::write_session_input(*shell.session, shell.attachment,
                                           bytes("i=0; while [ $i -lt 250 ]; do echo line-$i; "
                                                 "i=$((i+1)); done; echo done-$((1+1))\n")));
  // The typed line holds $((1+1)), so its echo can't match "done-2". Once that text arrives, the
  // lines line-0 to line-249 have all been printed.
  ASSERT_TRUE(view.wait_for_output("done-2\r\n"));
  EXPECT_EQ(message(live_source::capture_live_projection(host_, b, *live)),
            "Exact live output was evicted. Capture a new preview.");
}

TEST_F(LiveAnalysisSource, OneExactLiveSource) {
  const session::Binding b = binding("8e7f6a5b-4c3d-4e2f-8a1b-0c9d8e7f6a5b");
  RecordingView view;
  Attached shell = shell_with_output(b, view);
  ASSERT_TRUE(shell.session);
  auto live = live_source::reread_live_output(host_, b, shell.attachment);
  ASSERT_TRUE(live) << message(live);

  // The added item repeats the first one's text under another capture id, and the request gets the
  // matching selection, so the context is consistent in itself and fails only for having two
  // sources.
  ContextPreview two_items = *live;
  context::ContextItem second = live->items[0];
  std::get<context::LiveCitation>(second.citation).live_capture_id = std::string(kOtherCapture);
  two_items.request.sources.push_back(context::LiveSelection{std::string(kOtherCapture)});
  two_items.items.push_back(second);
  refinish(two_items);

  // Here one item is left, but the request names two sources and one is recorded as excluded.
  // Counting items alone would let this context through.
  ContextPreview with_exclusion = *live;
  with_exclusion.request.sources.push_back(context::LiveSelection{std::string(kOtherCapture)});
  with_exclusion.exclusions.push_back(
      {context::LiveSelection{std::string(kOtherCapture)}, std::nullopt, "no_output"});
  refinish(with_exclusion);

  ContextPreview changed = *live;
  // The redaction record is made again for the shorter text, with nothing masked, so the item
  // agrees with itself and differs only from what the terminal holds.
  changed.items[0].text = SecretString("one\n");
  changed.items[0].redaction = context_redaction::describe_redaction("one\n", 0, 0);
  refinish(changed);

  ContextPreview tampered = *live;
  // Left without refinish on purpose: the wrong digest must be caught by the saved-context check,
  // before any comparison with live output.
  tampered.content_digest = std::string(64, '0');

  const struct {
    const ContextPreview* context;
    std::string sentence;
  } rows[] = {
      {&two_items, "Live review requires one exact native terminal source."},
      {&with_exclusion, "Live review requires one exact native terminal source."},
      {&changed, "Original live projection changed. Capture again."},
      {&tampered, "Saved context content mismatch."},
  };
  for (const auto& row : rows) {
    // Except for `tampered`, the rows must be valid saved contexts. Otherwise the sentence below
    // could come from the general check and prove nothing about the live one.
    ASSERT_TRUE(context::validate_saved_context(*row.context, b, row.context->context_id) ||
                row.context == &tampered);
    EXPECT_EQ(message(live_source::capture_live_projection(host_, b, *row.context)), row.sentence);
  }

  // A one-item context of a pinned document is not live.
  tessaline::test_support::TempDir documents;
  const SecretBytes key = tessaline::test_support::test_wrapping_key();
  const std::filesystem::path file = documents.path() / "notes.txt";
  std::ofstream(file, std::ios::binary) << "alpha\n";
  auto document = context_sources::prepare_pinned_document(file, b, records::DocumentKind::file);
  ASSERT_TRUE(document) << message(document);
  context_store::StoreWrite write;
  write.account = account_;
  // The write carries the account generation seen now, next to the shared account it was read
  // from.
  write.observed_generation = account_->load();
  ASSERT_TRUE(context_store::store_pinned_document(documents.path(), b, key, *document, write));
  auto pinned = context::compile_context(
      {documents.path(), documents.path(), documents.path()}, b, key,
      context::ContextRequest{
          {context::DocumentSelection{document->document_id, 1, 1}}, 4096, 4096},
      {});
  ASSERT_TRUE(pinned) << message(pinned);
  // With exactly one item, the context can't be refused for its number of sources, so the sentence
  // below is about the kind of source.
  ASSERT_EQ(pinned->items.size(), 1u);
  EXPECT_EQ(message(live_source::capture_live_projection(host_, b, *pinned)),
            "Live terminal source required.");
}

TEST_F(LiveAnalysisSource, AccountChangeDropsTheCapture) {
  const session::Binding b = binding("9f8a7b6c-5d4e-4f3a-8b2c-1d0e9f8a7b6c");
  RecordingView view;
  Attached shell = shell_with_output(b, view);
  ASSERT_TRUE(shell.session);
  auto live = live_source::reread_live_output(host_, b, shell.attachment);
  ASSERT_TRUE(live) << message(live);
  const std::string id = std::get<context::LiveCitation>(live->items[0].citation).live_capture_id;
  // The same call succeeds before the account changes, so the refusal after it can't be blamed on
  // a wrong capture id.
  ASSERT_TRUE(session::reread_live_source(*shell.session, id));

  change_account();
  EXPECT_EQ(message(session::reread_live_source(*shell.session, id)),
            "Terminal account/session changed or closed.");
  // The capture itself is gone from the session state, not just refused. Looked up through the
  // host, the same session gives an ownership sentence instead.
  EXPECT_FALSE((*shell.session->state.lock())->live.has_capture());
  EXPECT_EQ(message(live_source::capture_live_projection(host_, b, *live)),
            "Terminal session ownership is unavailable.");
}

// The printed text: `total` bytes of lines without carriage returns, the
// first holding a URL credential whose mask is 19 bytes longer.
std::string credential_lines(std::size_t total) {
  // The first line is 18 bytes and the rest is filled with lines of up to 300, newline included.
  // For 32,749 that leaves 32,731 bytes: 109 full lines and a last one of 31. The loop ends at
  // exactly `total`, since the last line takes just what is left.
  std::string text = "see https://u:p@h\n";
  while (text.size() < total) {
    const std::size_t left = total - text.size();
    const std::size_t line = left > 300 ? 300 : left;
    text.append(line - 1, 'a');
    text.push_back('\n');
  }
  return text;
}

TEST_F(LiveAnalysisSource, RedactedTextOfAtMost32KiB) {
  // The limit applies after masking, which adds 19 bytes: 32,749 + 19 = 32,768, exactly 32 KiB, is
  // accepted, and one byte more is refused although the printed text is still below the limit.
  const struct {
    std::string session_id;
    std::size_t printed;
    std::string outcome;
  } rows[] = {
      {"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", 32'749, "ok"},
      {"b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e", 32'750,
       "Redacted output exceeds 32 KiB. Generate a smaller selection and capture again."},
  };
  for (const auto& row : rows) {
    const session::Binding b = binding(row.session_id);
    const std::string text = credential_lines(row.printed);
    // With -opost the terminal adds no carriage returns, so the bytes accepted equal the bytes
    // printed. The closing read takes a variable named done and waits for input, which keeps the
    // shell running for the capture.
    auto started =
        start(b, shell_command({"-c", "stty -opost; printf '%s' '" + text + "'; read done"}));
    ASSERT_TRUE(started) << message(started);
    RecordingView view;
    auto attachment = ipc::attach_session(**started, false, view.sender());
    ASSERT_TRUE(attachment);
    // Waits for the full byte count, as a capture taken earlier would hold a shorter text and the
    // refused row could pass.
    ASSERT_TRUE(eventually([&] {
      auto d = session::snapshot_session_state(**started);
      return d && d->accepted_bytes >= row.printed;
    }));
    auto live = live_source::reread_live_output(host_, b, attachment->id);
    EXPECT_EQ(message(live), row.outcome) << row.printed;
    if (live) {
      EXPECT_EQ(live->items[0].text.size(), 32'768u);
      EXPECT_EQ(live->items[0].redaction->masked_spans, 1u);
    }
  }
}

using LiveAnalysisCapture = LiveAnalysisSource;

constexpr std::string_view kQuestion = "What went wrong?";

TEST_F(LiveAnalysisCapture, ReviewsTheDestinationBoundContextBetweenTwoLiveChecks) {
  const session::Binding b = binding("c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f");
  RecordingView view;
  Attached shell = shell_with_output(b, view);
  ASSERT_TRUE(shell.session);
  auto live = live_source::reread_live_output(host_, b, shell.attachment);
  ASSERT_TRUE(live) << message(live);
  // The review is run on the context bound to a destination, not on the plain live one.
  auto bound = context::attach_destination_review(b, *live, destination());
  ASSERT_TRUE(bound) << message(bound);

  auto review = live_review::run_live_analysis_capture(host_, b, *bound, destination(), kQuestion);
  ASSERT_TRUE(review) << message(review);
  EXPECT_EQ(review->schema_version, terminal_provider::kLiveReviewVersion);
  // Both values have the length of a SHA-256 digest in hex, in small letters.
  EXPECT_TRUE(is_lower_hex_text(review->review_id, 64)) << review->review_id;
  EXPECT_TRUE(is_lower_hex_text(review->payload_digest, 64)) << review->payload_digest;
  EXPECT_EQ(review->context_id, bound->context_id);
  EXPECT_EQ(review->destination, destination());

  // The same capture reviewed twice is the same review.
  auto again = live_review::run_live_analysis_capture(host_, b, *bound, destination(), kQuestion);
  ASSERT_TRUE(again) << message(again);
  // Equal ids mean that nothing that varies from call to call, such as a time or a random value,
  // goes into the id.
  EXPECT_EQ(again->review_id, review->review_id);

  // Output that scrolls the reviewed lines out of the ring: no review.
  ASSERT_TRUE(session::write_session_input(*shell.session, shell.attachment,
                                           bytes("i=0; while [ $i -lt 250 ]; do echo line-$i; "
                                                 "i=$((i+1)); done; echo done-$((1+1))\n")));
  ASSERT_TRUE(view.wait_for_output("done-2\r\n"));
  // Context, destination and question are the same as in the two successful calls; only the
  // terminal's output has moved on.
  EXPECT_EQ(
      message(live_review::run_live_analysis_capture(host_, b, *bound, destination(), kQuestion)),
      "Exact live output was evicted. Capture a new preview.");
}

TEST_F(LiveAnalysisCapture, OwnedSessionByBindingIsTheRunningNativeShellCheck) {
  const session::Binding b = binding("d4e5f6a7-b8c9-4d0e-8f1a-2b3c4d5e6f7a");
  RecordingView view;
  Attached shell = shell_with_output(b, view);
  ASSERT_TRUE(shell.session);
  // Looks the session up anew on each call and returns a handle of its own, which the check below
  // receives as a temporary.
  const auto found = [&] { return *session::lookup_owned_session(host_, b, b.account_generation); };
  auto diagnostics = session::owned_session_by_binding(found(), shell.attachment);
  ASSERT_TRUE(diagnostics) << message(diagnostics);
  EXPECT_EQ(diagnostics->state, "running");
  EXPECT_EQ(message(session::owned_session_by_binding(found(), "stale")),
            "Stale terminal attachment.");
  // The handle is given back whatever the answer: only the host and this
  // test hold the session afterwards.
  const long held = shell.session.use_count();
  (void)session::owned_session_by_binding(found(), shell.attachment);
  // A check that kept its handle would raise this count and hold the session open after its other
  // owners let go.
  EXPECT_EQ(shell.session.use_count(), held);
  ASSERT_TRUE(session::write_session_input(*shell.session, shell.attachment, bytes("exit\n")));
  ASSERT_TRUE(eventually([&] { return state_of(*shell.session) != "running"; }));
  // Uses the test's own handle instead of a lookup, so the answer comes from the check itself,
  // whatever the host says about an ended session.
  EXPECT_EQ(message(session::owned_session_by_binding(shell.session, shell.attachment)),
            "Current running native local shell required.");
}

}  // namespace live_source_test
}  // namespace
}  // namespace tessaline::terminal::testing
