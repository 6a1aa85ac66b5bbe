/*
 * Pins the JSON forms of the terminal snapshot and diagnostics records, both written and read. One
 * sample snapshot goes through the text writer and the value writer, which must agree byte for
 * byte, and its text then goes back through the reader. The reader takes an object with its
 * members in a different order or an array matched by position. Refusals are compared as whole
 * messages, so rewording one in the reader breaks a case here.
 */
#include "src/terminal/session_view.h"

#include <gtest/gtest.h>

namespace tessaline::terminal::session {
namespace {

Snapshot sample_snapshot() {
  return Snapshot{7, 1234, 80, 24, {3, 9}, true, {0x1b, '[', 'm', 'h', 'i'}, "hi \"there\"\n\x01é"};
}

// Comparing whole strings fixes the member order as well as the values. The cursor is a
// two-element array and ansi an array of numbers, not a string.
TEST(ScreenModelSnapshot, WritesMembersInOrder) {
  EXPECT_EQ(
      serialize_snapshot_json(sample_snapshot()),
      R"({"sequence":7,"accepted_bytes":1234,"cols":80,"rows":24,"cursor":[3,9],)"
      R"("alternate_screen":true,"ansi":[27,91,109,104,105],"text":"hi \"there\"\n\u0001é"})");
  // The value writer must insert its members in the same order as the text writer, since dump() is
  // compared as text.
  EXPECT_EQ(serialize_snapshot_to_value(sample_snapshot()).dump(),
            serialize_snapshot_json(sample_snapshot()));
}

TEST(ScreenModelSnapshot, DiagnosticsOfAFreshSession) {
  // A default-constructed record already carries the limits, so changing a default changes this
  // string. The absent error, exit code and exit signal are written as null, not left out.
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
  // Sixteen is also the number of members in the fresh record above: filling in the optional
  // values replaces nulls and adds no member.
  EXPECT_EQ(value.size(), 16u);
}

TEST(ScreenModelSnapshot, ReadsBothForms) {
  const Snapshot snapshot = sample_snapshot();
  const std::string text = serialize_snapshot_json(snapshot);
  // The explicit string_view picks the overload that parses text. Comparing the result with the
  // snapshot itself requires an engaged result holding equal members.
  EXPECT_EQ(read_terminal_screen_snapshot(std::string_view(text)), snapshot);
  EXPECT_EQ(
      read_terminal_screen_snapshot(std::string_view(
          R"({"text":"hi \"there\"\n\u0001é","ansi":[27,91,109,104,105],"cursor":[3,9],)"
          R"("rows":24,"cols":80,"alternate_screen":true,"accepted_bytes":1234,"sequence":7})")),
      snapshot);
  // The array form has no names, so its elements must follow the written order: sequence, accepted
  // bytes, cols, rows, cursor, alternate screen, ansi, text.
  EXPECT_EQ(read_terminal_screen_snapshot(std::string_view(
                R"([7,1234,80,24,[3,9],true,[27,91,109,104,105],"hi \"there\"\n\u0001é"])")),
            snapshot);
  // Ranges beyond the types are not the reader's business.
  EXPECT_TRUE(read_terminal_screen_snapshot(
      std::string_view(R"([18446744073709551615,0,0,65535,[65535,0],false,[],""])")));
}

// Messages quote the offending value and say what was expected. Integer ranges stop at the type:
// 256 fails as u8 and 65536 as u16. A floating number is refused for an integer even when whole,
// and 1.0 is then quoted as `1`.
TEST(ScreenModelSnapshot, RefusesWithTheReaderTexts) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Some cases hold more than one fault and so fix which is reported. The object with cols twice
  // also lacks rows and others, yet the duplicate is named; the empty object names sequence, the
  // first member. A short array and a long one get different texts: 7 elements against the
  // expected 8, 9 against "fewer elements".
  const Case cases[] = {
      {R"({"sequence":0,"accepted_bytes":0,"cols":0,"rows":0,"cursr":[0,0]})",
       "unknown field `cursr`, expected one of `sequence`, `accepted_bytes`, `cols`, `rows`, "
       "`cursor`, `alternate_screen`, `ansi`, `text`"},
      {R"({"sequence":0,"cols":1,"cols":2})", "duplicate field `cols`"},
      {R"({"sequence":0,"accepted_bytes":0,"cols":0,"rows":0,"cursor":[0,0],"ansi":[],"text":""})",
       "missing field `alternate_screen`"},
      {R"([0,0,0,0,[0,0],false,[]])", "invalid length 7, expected struct Snapshot with 8 elements"},
      {R"([0,0,0,0,[0,0],false,[],"",1])", "invalid length 9, expected fewer elements in array"},
      {R"([0,0,0,0,[0,0],false,"AAEC",""])", "invalid type: string \"AAEC\", expected a sequence"},
      {R"([0,0,0,0,[0,0],false,[256],""])", "invalid value: integer `256`, expected u8"},
      {R"([0,0,65536,0,[0,0],false,[],""])", "invalid value: integer `65536`, expected u16"},
      {R"([-1,0,0,0,[0,0],false,[],""])", "invalid value: integer `-1`, expected u64"},
      {R"([1.0,0,0,0,[0,0],false,[],""])", "invalid type: floating point `1`, expected u64"},
      {R"([1.5,0,0,0,[0,0],false,[],""])", "invalid type: floating point `1.5`, expected u64"},
      {R"([true,0,0,0,[0,0],false,[],""])", "invalid type: boolean `true`, expected u64"},
      {R"([[1],0,0,0,[0,0],false,[],""])", "invalid type: sequence, expected u64"},
      {R"([0,0,0,0,{"a":1},false,[],""])", "invalid type: map, expected a tuple of size 2"},
      {R"([])", "invalid length 0, expected struct Snapshot with 8 elements"},
      {R"({})", "missing field `sequence`"},
      {R"(null)", "invalid type: null, expected struct Snapshot"},
      {R"([0,0,0,0,[0],false,[],""])", "invalid length 1, expected a tuple of size 2"},
      {R"([0,0,0,0,[0,0,0],false,[],""])", "invalid length 3, expected fewer elements in array"},
      {R"([0,0,0,0,[0,0],1,[],""])", "invalid type: integer `1`, expected a boolean"},
      {R"([0,0,0,0,[0,0],false,[],null])", "invalid type: null, expected a string"},
      {R"("snapshot")", "invalid type: string \"snapshot\", expected struct Snapshot"},
  };
  for (const Case& c : cases) {
    const auto result = read_terminal_screen_snapshot(c.json);
    // This must be an ASSERT, since the next line reads error(), which exists only when the read
    // failed.
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error().message, c.error) << c.json;
  }
  // The match gives the zero-based place in the written order, so ansi is 6 and text, the last of
  // eight, is 7. Names are compared with case.
  EXPECT_EQ(match_snapshot_field("ansi"), 6u);
  EXPECT_EQ(match_snapshot_field("text"), 7u);
  EXPECT_FALSE(match_snapshot_field("Text"));
}

}  // namespace
}  // namespace tessaline::terminal::session
