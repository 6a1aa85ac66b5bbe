// The screen corpus: output streams recorded once from real programs on a
// real pseudo terminal (scripts/record-screen-corpus), read back as events.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace tessaline::terminal::testing {

struct StreamEvent {
  enum class Kind { output, resize, check };
  Kind kind = Kind::output;
  std::string bytes;       // output
  std::uint16_t rows = 0;  // resize
  std::uint16_t cols = 0;

  std::span<const std::uint8_t> output() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
};

struct ScreenStream {
  std::string name;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::vector<StreamEvent> events;
};

inline std::filesystem::path screen_corpus_dir() {
  return tessaline::test_support::source_path("tests/terminal/fixtures/screen");
}

// Reads "<word> <n> [<m>]\n" at `at`; false at the end or on a malformed line.
inline bool read_record_line(std::string_view text, std::size_t& at, std::string_view& word,
                             unsigned& first, unsigned& second) {
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return false;
  std::string_view line = text.substr(at, end - at);
  at = end + 1;
  const std::size_t space = line.find(' ');
  word = line.substr(0, space);
  first = second = 0;
  if (space == std::string_view::npos) return true;
  line.remove_prefix(space + 1);
  const auto parsed = std::from_chars(line.data(), line.data() + line.size(), first);
  if (parsed.ec != std::errc{}) return false;
  if (parsed.ptr != line.data() + line.size())
    std::from_chars(parsed.ptr + 1, line.data() + line.size(), second);
  return true;
}

inline ScreenStream load_screen_stream(const std::string& name) {
  ScreenStream stream;
  stream.name = name;
  std::ifstream in(screen_corpus_dir() / (name + ".stream"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  std::string_view word;
  unsigned first = 0;
  unsigned second = 0;
  while (at < text.size()) {
    if (!read_record_line(text, at, word, first, second)) {
      ADD_FAILURE() << name << ": malformed record at byte " << at;
      break;
    }
    StreamEvent event;
    if (word == "screen") {
      stream.rows = static_cast<std::uint16_t>(first);
      stream.cols = static_cast<std::uint16_t>(second);
      continue;
    }
    if (word == "output") {
      event.bytes = text.substr(at, first);
      at += first + 1;
    } else if (word == "resize") {
      event.kind = StreamEvent::Kind::resize;
      event.rows = static_cast<std::uint16_t>(first);
      event.cols = static_cast<std::uint16_t>(second);
    } else if (word == "check") {
      event.kind = StreamEvent::Kind::check;
    } else {
      ADD_FAILURE() << name << ": unknown record " << word;
      break;
    }
    stream.events.push_back(std::move(event));
  }
  EXPECT_GT(stream.rows, 0) << name << ": no screen record";
  return stream;
}

// Streams that never write over half of a wide character, so that every
// cell must match libvterm's own screen; among them bytes that are not
// UTF-8 (libvterm draws U+FFFD, tmux drops them) and text after a
// double-width row filled to its edge.
inline const std::vector<std::string>& strict_streams() {
  static const std::vector<std::string> names = {"shell", "vim",    "less",        "escapes",
                                                 "wide",  "resize", "plain_faults"};
  return names;
}

// Streams that probe the state a screen keeps beside its cells (scroll
// region, origin, insert and autowrap modes, character sets, tab stops, the
// saved cursor, a pending wrap, the alternate screen), one piece each.
inline const std::vector<std::string>& probe_streams() {
  static const std::vector<std::string> names = {"modes"};
  return names;
}

// Streams where the screen follows xterm and tmux and libvterm's state
// alone does not: DEC graphics after a non-ASCII character, cursor moves
// and character edits against the scroll region, erases with the
// background only, many combining marks, a shrink of the alternate screen,
// cursors restored after a shrink, REP after a cursor move, marks after a
// run that ends in the last column, characters two reads cut.
inline const std::vector<std::string>& fidelity_streams() {
  static const std::vector<std::string> names = {"edges", "alternate_shrink", "repairs"};
  return names;
}

// Streams of plain text runs against the edges of the plain-text path.
inline const std::vector<std::string>& plain_streams() {
  static const std::vector<std::string> names = {"plain", "plain_resized"};
  return names;
}

inline std::vector<std::string> all_streams() {
  std::vector<std::string> names = strict_streams();
  names.push_back("wide_halves");
  for (const std::string& name : probe_streams()) names.push_back(name);
  for (const std::string& name : fidelity_streams()) names.push_back(name);
  for (const std::string& name : plain_streams()) names.push_back(name);
  return names;
}

}  // namespace tessaline::terminal::testing
