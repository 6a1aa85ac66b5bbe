/*
 * Pins the JSON forms of terminal snapshots and diagnostics. The direct text writers are compared
 * with literals and with the dump of the value form, so the two ways of writing cannot drift
 * apart. Snapshots are also read back, from an object and from a positional array. Refusals are
 * compared with a fixture file that gives, for an input, the message of the text reader and that
 * of the value reader.
 */
#include "src/terminal/screen/session_view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tessaline::terminal::session {
namespace {
namespace session_view_test {

Snapshot sample_snapshot() {
  return Snapshot{7, 1234, 80, 24, {3, 9}, true, {0x1b, '[', 'm', 'h', 'i'}, "hi \"there\"\n\x01é"};
}

TEST(ScreenModelSnapshot, WritesMembersInOrder) {
  EXPECT_EQ(
      serialize_snapshot_json(sample_snapshot()),
      R"({"sequence":7,"accepted_bytes":1234,"cols":80,"rows":24,"cursor":[3,9],)"
      R"("alternate_screen":true,"ansi":[27,91,109,104,105],"text":"hi \"there\"\n\u0001é"})");
  // This holds only while the value form keeps insertion order: with sorted keys, accepted_bytes
  // would come before sequence.
  EXPECT_EQ(serialize_snapshot_to_value(sample_snapshot()).dump(),
            serialize_snapshot_json(sample_snapshot()));
}

TEST(ScreenModelSnapshot, DiagnosticsOfAFreshSession) {
  // Unset optional members are written as null, not left out, so the set of keys does not depend
  // on how far the session has come.
  EXPECT_EQ(serialize_diagnostics_to_value(Diagnostics{}).dump(),
            R"({"state":"running","sequence":0,"accepted_bytes":0,"queued_bytes":0,)"
            R"("in_flight_bytes":0,"high_watermark":100000,"ack_threshold":5000,)"
            R"("queue_limit":100000,"input_queue_limit":65536,"read_chunk":4096,)"
            R"("frame_limit":512,"recording":"off","error":null,"exit_code":null,)"
            R"("exit_signal":null,"reader_done":false})");
  Diagnostics ended;
  ended.state = "closed";
  ended.error = "reap_incomplete";
  ended.exit_code = 1;
  ended.exit_signal = "Killed";
  ended.reader_done = true;
  const Json value = serialize_diagnostics_to_value(ended);
  EXPECT_EQ(value["error"], "reap_incomplete");
  EXPECT_EQ(value["exit_code"], 1);
  EXPECT_EQ(value["exit_signal"], "Killed");
  // The fresh text above has the same sixteen keys, so filling the optional members adds none and
  // drops none.
  EXPECT_EQ(value.size(), 16u);
}

// The direct writer gives the text the value's dump gives, whatever the
// diagnostics hold.
TEST(ScreenModelSnapshot, TheDirectDiagnosticsTextIsTheValuesDump) {
  const auto with = [](auto change) {
    Diagnostics diagnostics;
    change(diagnostics);
    return diagnostics;
  };
  const std::vector<Diagnostics> cases{
      Diagnostics{},
      with([](Diagnostics& d) {
        d.state = "closed";
        // The largest unsigned 64-bit value, which a detour through a signed integer or a double
        // would change. The exit code below does the same for 32 bits, where a signed detour would
        // give -1.
        d.sequence = 18446744073709551615u;
        d.accepted_bytes = 1;
        d.in_flight_bytes = 4096;
        d.recording = "recording";
        d.error = "reap_incomplete";
        d.exit_code = 4294967295u;
        d.exit_signal = "Killed";
        d.reader_done = true;
      }),
      // Texts the writer escapes, and texts beyond ASCII.
      with([](Diagnostics& d) { d.error = "a \"quoted\" \\ path\n\t\x01\x1f\x7f end"; }),
      with([](Diagnostics& d) { d.exit_signal = "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"; }),
      // Bytes that are not UTF-8 are replaced as the writer replaces them.
      with([](Diagnostics& d) { d.error = "bad \xFF\xC0 bytes"; }),
      with([](Diagnostics& d) { d.exit_code = 0; }),
  };
  for (const Diagnostics& diagnostics : cases) {
    // The prefix shows that the writer appends: one that cleared or assigned the string would lose
    // it.
    std::string out = "prefix:";
    append_diagnostics_json(out, diagnostics);
    EXPECT_EQ(out, "prefix:" + serialize_diagnostics_to_value(diagnostics)
                                   .dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(ScreenModelSnapshot, ReadsBothForms) {
  const Snapshot snapshot = sample_snapshot();
  const std::string text = serialize_snapshot_json(snapshot);
  EXPECT_EQ(read_terminal_screen_snapshot(std::string_view(text)), snapshot);
  // Members are found by name, so an order other than the writer's must give the same snapshot.
  EXPECT_EQ(
      read_terminal_screen_snapshot(std::string_view(
          R"({"text":"hi \"there\"\n\u0001é","ansi":[27,91,109,104,105],"cursor":[3,9],)"
          R"("rows":24,"cols":80,"alternate_screen":true,"accepted_bytes":1234,"sequence":7})")),
      snapshot);
  // Without names the position decides, and it follows the writer's order: sequence,
  // accepted_bytes, cols, rows, cursor, alternate_screen, ansi, text.
  EXPECT_EQ(read_terminal_screen_snapshot(std::string_view(
                R"([7,1234,80,24,[3,9],true,[27,91,109,104,105],"hi \"there\"\n\u0001é"])")),
            snapshot);
  // Ranges beyond the types are not the reader's business.
  EXPECT_TRUE(read_terminal_screen_snapshot(
      std::string_view(R"([18446744073709551615,0,0,65535,[65535,0],false,[],""])")));
}

// Each fixture line: [input, error of the text reader, error of the value
// reader ("ok" when it reads)], produced by the record-reader oracle.
TEST(ScreenModelSnapshot, RefusesWithTheReaderTexts) {
  std::ifstream fixture(
      tessaline::test_support::source_path("tests/terminal/fixtures/snapshot_reader_errors.jsonl"));
  ASSERT_TRUE(fixture);
  std::string line;
  int cases = 0;
  while (std::getline(fixture, line)) {
    const Json row = Json::parse(line);
    const std::string input = row[0];
    const auto from_text = read_terminal_screen_snapshot(std::string_view(input));
    ASSERT_FALSE(from_text) << input;
    EXPECT_EQ(from_text.error().message, row[1].get<std::string>()) << input;
    // The value model parses "-0" as the integer 0, which reads as 0.
    if (input.find(":-0,") != std::string::npos) continue;
    const auto from_value = read_terminal_screen_snapshot(Json::parse(input));
    EXPECT_EQ(from_value ? std::string("ok") : from_value.error().message,
              row[2].get<std::string>())
        << input;
    ++cases;
  }
  // Keeps an empty or shortened fixture from passing unnoticed. Rows skipped for "-0" do not count
  // towards the total.
  EXPECT_GT(cases, 20);
  EXPECT_EQ(read_terminal_screen_snapshot(std::string_view("[0,")).error().message,
            "invalid JSON text");
  // The result is the zero-based position in the written order: sequence is 0, so ansi is 6 and
  // text is 7. Matching is case-sensitive.
  EXPECT_EQ(match_snapshot_field("ansi"), 6u);
  EXPECT_EQ(match_snapshot_field("text"), 7u);
  EXPECT_FALSE(match_snapshot_field("Text"));
}

}  // namespace session_view_test
}  // namespace
}  // namespace tessaline::terminal::session
