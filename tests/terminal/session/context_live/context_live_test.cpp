/*
 * Feeds chunks of terminal output into a live ring, captures its complete lines under an id, and
 * reads that id back as escaped text with a citation. A small harness holds the ring together with
 * the sequence, byte offset, clock and random source those calls share, so a capture or read sees
 * the position of the last fed chunk. A capture needs at least one finished line, and a read needs
 * a capture that is still current. Later tests alter citations and redaction records field by
 * field to see which are refused, and the last one checks control-character escaping by itself.
 */
#include "src/terminal/session/context_live.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto.h"
#include "src/terminal/records/context_redaction.h"
#include "src/terminal/session/session.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::context_live {
namespace {
namespace context_live_test {

// Capture and read must name the same attachment. The read-back test passes a different one and
// gets the same text as for an expired capture.
constexpr std::string_view kAttachment = "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a090";

using ::tessaline::test_support::message;

// Only the steady time can be moved, while the wall time stays at its epoch. Expiry is therefore
// tested against the steady clock and without sleeping.
class StepClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

struct Ring {
  LiveOutputRing ring;
  // The trailing 7 is the account generation. Changing it to 8 must give another digest and make
  // an existing capture unreadable.
  session::Binding binding{"https://api.example.test",
                           "tenant-1",
                           "workspace-1",
                           "owner-1",
                           "device-1",
                           std::string(test_support::kSessionId),
                           7};
  StepClock clock;
  test_support::CountingRandom random{9};
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;

  // One call stands for one accepted chunk. The sequence is raised first, so the first chunk is
  // number 1, while the offset passed on is where the chunk starts. Feeding "a\r\nb" goes in as
  // sequence 1 at offset 0 and leaves the offset at 4.
  void feed(std::string_view chunk) {
    sequence += 1;
    ring.append_live_output(sequence, offset,
                            std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    // Advanced only after the append; doing it earlier would shift the offsets of the lines by a
    // chunk.
    offset += chunk.size();
  }
  Result<std::string> capture() {
    return capture_live_output(ring, binding, kAttachment, sequence, offset, clock, random);
  }
  // Passes the present sequence, not the one at capture time, which is how a read can tell that
  // newer output has arrived.
  Result<LiveProjection> read(std::string_view id) {
    return read_live_capture_item(ring, binding, kAttachment, id, sequence, clock);
  }
};

TEST(LiveRing, ACarriageReturnIsPartOfTheLineAndThePartialLineIsExcluded) {
  Ring r;
  r.feed("a\r\nb");
  // The "b" has no newline yet, so it is not a line of the ring.
  ASSERT_EQ(r.ring.lines().size(), 1u);
  EXPECT_EQ(r.ring.lines()[0].bytes.size(), 3u);
  auto id = r.capture();
  ASSERT_TRUE(id) << message(id);
  // The id has the shape of a version 4 UUID: 36 characters, with the version digit at index 14,
  // just after the second hyphen.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  auto projection = r.read(*id);
  ASSERT_TRUE(projection) << message(projection);
  const LiveCitation& c = projection->citation;
  EXPECT_EQ(c.live_capture_id, *id);
  EXPECT_EQ(c.session_id, r.binding.session_id);
  EXPECT_EQ(c.attachment_id, kAttachment);
  EXPECT_EQ(c.basis, "native_accepted_pty_complete_lines_v1");
  EXPECT_EQ(c.complete_lines, 1u);
  EXPECT_EQ(c.utf8_bytes, 3u);
  EXPECT_EQ(c.start_offset, 0u);
  EXPECT_EQ(c.end_offset, 3u);
  // The capture position covers all four fed bytes. The lines end at 3, which leaves the one
  // partial byte counted next.
  EXPECT_EQ(c.captured_offset, 4u);
  EXPECT_EQ(c.excluded_partial_bytes, 1u);
  EXPECT_EQ(c.omitted_complete_lines, 0u);
  // The text is escaped for display, while the byte counts above refer to the raw output: three
  // bytes here become seventeen characters.
  EXPECT_EQ(projection->text.view(), "a\\u{000d}\\u{000a}");
  EXPECT_EQ(projection->freshness, (Freshness{1, 1, false}));
  EXPECT_TRUE(live_basis_identity(c));
}

TEST(LiveRing, TheDigestBindsIdentityCitationAndBytes) {
  Ring r;
  r.feed("caf\xc3\xa9\n");
  auto id = r.capture();
  ASSERT_TRUE(id) << message(id);
  const LiveCitation c = r.read(*id)->citation;
  // The hashed input is a JSON array of four parts: identity, account generation, citation with an
  // empty digest, and the line's bytes as numbers. The accented letter is two bytes, 195 and 169,
  // which makes the length 6. Key order and the absence of spaces count, since any changed byte
  // gives another hash.
  const std::string text =
      R"([{"origin":"https://api.example.test","tenant_id":"tenant-1","workspace_id":)"
      R"("workspace-1","owner_id":"owner-1","device_id":"device-1","session_id":")" +
      std::string(test_support::kSessionId) + R"("},7,{"live_capture_id":")" + *id +
      R"(","session_id":")" + std::string(test_support::kSessionId) + R"(","attachment_id":")" +
      std::string(kAttachment) +
      R"(","basis":"native_accepted_pty_complete_lines_v1","first_sequence":1,)"
      R"("last_sequence":1,"captured_sequence":1,"start_offset":0,"end_offset":6,)"
      R"("captured_offset":6,"complete_lines":1,"utf8_bytes":6,"omitted_complete_lines":0,)"
      R"("omitted_prefix_bytes":0,"excluded_partial_bytes":0,"source_digest":""},)"
      R"([99,97,102,195,169,10]])";
  // The hash comes from a separate program, so the expected value does not depend on the code
  // under test.
  const auto sum = tessaline::test_support::run_program({"sha256sum"}, text);
  ASSERT_EQ(sum.exit_code, 0);
  // The program prints the 64 hex digits first and more text after them, so the rest is cut off.
  EXPECT_EQ(c.source_digest, sum.out.substr(0, 64));
  // The stored digest is left out of its own input.
  LiveCitation signed_copy = c;
  signed_copy.source_digest = std::string(64, 'f');
  EXPECT_EQ(*digest_live_source(r.binding, signed_copy,
                                std::span<const std::uint8_t>(
                                    reinterpret_cast<const std::uint8_t*>("caf\xc3\xa9\n"), 6)),
            c.source_digest);
  // Another account generation is another identity.
  session::Binding later = r.binding;
  later.account_generation = 8;
  EXPECT_NE(*digest_live_source(later, c,
                                std::span<const std::uint8_t>(
                                    reinterpret_cast<const std::uint8_t*>("caf\xc3\xa9\n"), 6)),
            c.source_digest);
}

TEST(LiveRing, LongLinesBecomeMarkersUntilPushedOut) {
  Ring r;
  // With its newline this line is exactly 32,768 bytes, the longest that is still kept.
  r.feed(std::string(32'767, 'x') + "\n");
  ASSERT_EQ(r.ring.lines().size(), 1u);
  EXPECT_FALSE(r.ring.lines()[0].overlong);
  EXPECT_EQ(r.ring.retained_bytes(), 32'768u);
  ASSERT_TRUE(r.capture());

  // Fed in pieces, the over-long line keeps no bytes and costs none.
  r.feed(std::string(20'000, 'y'));
  // 20,000 + 12,768 + 1 is 32,769 bytes, one over the limit. The line spans two chunks, so the
  // length has to be judged across feeds.
  r.feed(std::string(12'768, 'y') + "\n");
  ASSERT_EQ(r.ring.lines().size(), 2u);
  const LiveLine& marker = r.ring.lines()[1];
  EXPECT_TRUE(marker.overlong);
  EXPECT_TRUE(marker.bytes.empty());
  EXPECT_EQ(marker.start_sequence, 2u);
  EXPECT_EQ(marker.end_sequence, 3u);
  // The marker drops the bytes but keeps its place in the stream, so the offsets still show the
  // full length.
  EXPECT_EQ(marker.end_offset - marker.start_offset, 32'769u);
  EXPECT_EQ(r.ring.retained_bytes(), 32'768u);
  // A single marker anywhere among the retained lines refuses the whole capture, even though the
  // line before it is fine.
  EXPECT_EQ(message(r.capture()),
            "A complete output line exceeds 32 KiB. Generate a smaller output selection and "
            "capture again.");
  // The capture taken earlier in this test is gone too after the refusal.
  EXPECT_FALSE(r.ring.has_capture());
  // The next line pushes the 32 KiB line out by bytes; the marker leaves
  // only by the line limit.
  r.feed("s\n");
  EXPECT_EQ(r.ring.lines().size(), 2u);
  EXPECT_TRUE(r.ring.lines()[0].overlong);
  // The marker and 199 short lines make 200, exactly the line limit, so the marker is still there
  // and still blocks a capture. One more line pushes it out.
  for (int i = 0; i < 198; ++i) r.feed("s\n");
  EXPECT_EQ(r.ring.lines().size(), 200u);
  EXPECT_FALSE(r.capture());
  r.feed("s\n");
  EXPECT_FALSE(r.ring.lines()[0].overlong);
  EXPECT_TRUE(r.capture());
}

TEST(LiveRing, EvictionByLineCountAndByBytes) {
  Ring r;
  for (int i = 0; i < 201; ++i) r.feed("l\n");
  EXPECT_EQ(r.ring.lines().size(), 200u);
  // The completed count includes evicted lines, so it runs ahead of the number retained.
  EXPECT_EQ(r.ring.completed_lines(), 201u);
  auto id = r.capture();
  ASSERT_TRUE(id);
  const LiveCitation c = r.read(*id)->citation;
  EXPECT_EQ(c.omitted_complete_lines, 1u);
  // The evicted line was "l" and a newline, hence two omitted bytes, and the first line left came
  // with the second chunk.
  EXPECT_EQ(c.omitted_prefix_bytes, 2u);
  EXPECT_EQ(c.first_sequence, 2u);
  EXPECT_EQ(c.last_sequence, 201u);

  Ring bytes;
  // Each line is 16,000 bytes. Two fit, but the third would make 48,000, so the oldest goes and
  // 32,000 remain. The "b" line still starts in sequence 1 because it shared a chunk with the
  // evicted one.
  bytes.feed(std::string(15'999, 'a') + "\n" + std::string(15'999, 'b') + "\n");
  bytes.feed(std::string(15'999, 'c') + "\n");
  ASSERT_EQ(bytes.ring.lines().size(), 2u);
  EXPECT_EQ(bytes.ring.retained_bytes(), 32'000u);
  EXPECT_EQ(bytes.ring.lines()[0].bytes[0], 'b');
  EXPECT_EQ(bytes.ring.lines()[0].start_sequence, 1u);
}

// An evicted line's buffer keeps the next line; a shorter one must not
// leave the evicted output in the rest of the buffer. The check reads the
// buffer's spare capacity, which the vector owns.
TEST(LiveRing, AnEvictedBufferIsWipedBeforeItIsReused) {
  Ring r;
  r.feed(std::string(16'000, 's') + "\n");
  r.feed(std::string(16'000, 'b') + "\n");
  r.feed(std::string(16'000, 'c') + "\n");  // evicts the first line
  r.feed("x\n");                            // kept in the first line's buffer
  ASSERT_EQ(r.ring.lines().front().bytes[0], 'b');
  const SecretBytes& reused = r.ring.lines().back().bytes;
  ASSERT_EQ(reused.size(), 2u);
  // The large capacity shows that the old buffer really was reused. A fresh small buffer would
  // pass the search below without proving any wipe.
  ASSERT_GE(reused.capacity(), 16'001u);
  const std::string_view whole(reinterpret_cast<const char*>(reused.data()), reused.capacity());
  EXPECT_EQ(whole.substr(0, 2), "x\n");
  EXPECT_EQ(whole.find('s'), std::string_view::npos);
}

TEST(LiveRing, CaptureFailures) {
  Ring r;
  r.feed("no newline yet");
  EXPECT_EQ(message(r.capture()),
            "No complete output lines are available. Wait for a newline and capture again.");
  Ring invalid;
  // The byte 0xff cannot occur in UTF-8. The line does end in a newline, so the refusal comes from
  // its encoding alone.
  invalid.feed("bad \xff\n");
  EXPECT_EQ(message(invalid.capture()),
            "Output is not complete UTF-8 text. Generate UTF-8 diagnostics and capture again.");
  EXPECT_FALSE(invalid.ring.has_capture());
}

TEST(LiveRing, ReadBackChecksExpiryIdentityAndEviction) {
  Ring r;
  r.feed("one\ntwo\n");
  auto id = r.capture();
  ASSERT_TRUE(id);
  const std::string expired =
      "Live capture expired or its terminal/account changed. Capture again.";

  // A wrong id, attachment or generation gets the same text as expiry, and the stored capture
  // survives the mistaken read.
  EXPECT_EQ(message(r.read("0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9")), expired);
  EXPECT_TRUE(r.ring.has_capture());
  EXPECT_EQ(message(read_live_capture_item(r.ring, r.binding, "another", *id, 1, r.clock)),
            expired);
  session::Binding moved = r.binding;
  moved.account_generation = 8;
  EXPECT_EQ(message(read_live_capture_item(r.ring, moved, kAttachment, *id, 1, r.clock)), expired);
  EXPECT_TRUE(r.ring.has_capture());

  // New output leaves the captured text as it was.
  r.feed("three\npartial");
  auto fresh = r.read(*id);
  ASSERT_TRUE(fresh) << message(fresh);
  EXPECT_EQ(fresh->text.view(), "one\\u{000a}two\\u{000a}");
  // Captured at sequence 1 and read at 2, so the flag for newer output is set.
  EXPECT_EQ(fresh->freshness, (Freshness{1, 2, true}));

  // The read still works at 119 seconds and fails at exactly 120. Unlike a wrong id, the expired
  // read also removes the capture.
  r.clock.now += std::chrono::seconds(119);
  EXPECT_TRUE(r.read(*id));
  r.clock.now += std::chrono::seconds(1);
  EXPECT_EQ(message(r.read(*id)), expired);
  EXPECT_FALSE(r.ring.has_capture());

  // Eviction of a captured line.
  id = r.capture();
  ASSERT_TRUE(id);
  // Two hundred newly finished lines fill the ring and push out every captured one. The clock has
  // not moved since the capture, so eviction is the only cause, and here the capture itself stays.
  for (int i = 0; i < 200; ++i) r.feed("more\n");
  EXPECT_EQ(message(r.read(*id)), "Exact live output was evicted. Capture a new preview.");
  EXPECT_TRUE(r.ring.has_capture());

  // Dropping the capture keeps the lines; discarding the ring empties it.
  r.ring.drop_capture();
  EXPECT_FALSE(r.ring.has_capture());
  EXPECT_EQ(r.ring.lines().size(), 200u);
  ASSERT_TRUE(r.capture());
  r.ring.discard();
  EXPECT_FALSE(r.ring.has_capture());
  EXPECT_TRUE(r.ring.lines().empty());
  EXPECT_EQ(r.ring.completed_lines(), 0u);
}

TEST(LiveRing, ExactReadOfACitation) {
  Ring r;
  r.feed("a\nbb\nccc\n");
  auto id = r.capture();
  ASSERT_TRUE(id);
  LiveCitation c = r.read(*id)->citation;
  // The exact read returns the raw bytes with real newlines, not the escaped form.
  EXPECT_EQ(read_exact_live_text(r.ring, c)->view(), "a\nbb\nccc\n");
  LiveCitation middle = c;
  // The lines occupy offsets 0 to 2, 2 to 5 and 5 to 9, so this range is the middle line.
  middle.start_offset = 2;
  middle.end_offset = 5;
  middle.complete_lines = 1;
  middle.utf8_bytes = 3;
  EXPECT_EQ(read_exact_live_text(r.ring, middle)->view(), "bb\n");
  LiveCitation misaligned = c;
  // Offset 1 falls inside the first line, and a range has to start where a line starts.
  misaligned.start_offset = 1;
  EXPECT_EQ(message(read_exact_live_text(r.ring, misaligned)),
            "Exact live output is unavailable. Capture a new preview.");
  LiveCitation counted = c;
  // The range holds three lines, so a claim of four is answered as eviction.
  counted.complete_lines = 4;
  EXPECT_EQ(message(read_exact_live_text(r.ring, counted)),
            "Exact live output was evicted. Capture a new preview.");
}

TEST(LiveRing, CitationAndRedactionChecks) {
  Ring r;
  r.feed("x\n");
  const LiveCitation c = r.read(*r.capture())->citation;
  ASSERT_TRUE(live_basis_identity(c));
  // Each entry breaks one rule of a valid citation. For "x" and a newline the range is 0 to 2 and
  // the captured offset is 2, so one partial byte or a length of 3 no longer adds up; 201 lines
  // exceed the ring's 200, and "G" is not a hex digit.
  const std::vector<std::function<void(LiveCitation&)>> breaks = {
      [](LiveCitation& b) { b.live_capture_id = "capture"; },
      [](LiveCitation& b) { b.attachment_id = ""; },
      [](LiveCitation& b) { b.basis = "native"; },
      [](LiveCitation& b) { b.first_sequence = 0; },
      [](LiveCitation& b) { b.captured_sequence = 0; },
      [](LiveCitation& b) { b.excluded_partial_bytes = 1; },
      [](LiveCitation& b) { b.omitted_prefix_bytes = 1; },
      [](LiveCitation& b) { b.utf8_bytes = 3; },
      [](LiveCitation& b) { b.complete_lines = 201; },
      [](LiveCitation& b) { b.source_digest = std::string(64, 'G'); },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A fresh copy each time keeps the breaks from adding up.
    LiveCitation broken = c;
    breaks[i](broken);
    EXPECT_FALSE(live_basis_identity(broken)) << "break " << i;
  }
  LiveCitation braced = c;
  braced.session_id = "{" + braced.session_id + "}";
  EXPECT_TRUE(live_basis_identity(braced));

  context_redaction::Redaction redaction{"varex-context-redaction-1", 2, 3,
                                         crypto::sha256_hex("text"), "heuristic_not_complete"};
  EXPECT_TRUE(check_live_redaction_profile(redaction, "text"));
  EXPECT_FALSE(check_live_redaction_profile(redaction, "text "));
  // The digest matches again for this text, so only the span count can cause the refusal.
  redaction.masked_spans = 2'097'153;
  EXPECT_FALSE(check_live_redaction_profile(redaction, "text"));
  redaction.masked_spans = 2'097'152;
  redaction.coverage = "complete";
  EXPECT_FALSE(check_live_redaction_profile(redaction, "text"));
}

TEST(LiveRing, ContextEscaping) {
  // Backslashes are doubled so that an escape in the result cannot be mistaken for text that was
  // in the output. Control characters, tab included, and direction marks become lower-case hex of
  // at least four digits, while ordinary characters such as the emoji pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"\t\x7f", "\\u{0009}\\u{007f}"},
      {"\xc2\x85", "\\u{0085}"},
      {"\xe2\x80\x8f\xe2\x80\xaf", "\\u{200f}\xe2\x80\xaf"},  // U+202F stays
      {"\xe2\x81\xa9\xd8\x9c", "\\u{2069}\\u{061c}"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(context_redaction::escape_context_control_characters(input)->view(), expected)
        << input;
  // The limit applies to the escaped size. The next input is just as long, but its backslash
  // doubles and brings the result to 1,048,577 bytes.
  EXPECT_TRUE(context_redaction::escape_context_control_characters(std::string(1'048'576, 'a')));
  EXPECT_EQ(message(context_redaction::escape_context_control_characters(
                std::string(1'048'575, 'a') + "\\")),
            "source_memory_budget");
}

}  // namespace context_live_test
}  // namespace
}  // namespace tessaline::terminal::context_live
