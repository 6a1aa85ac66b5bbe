#include "src/terminal/screen/plain_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaline::terminal {
namespace {

// Each byte value at the edges of printable ASCII stands once at every
// position of texts of every length up to past two wide steps, among
// bytes of the other kind: the scans find it where a byte-by-byte look
// does, whichever step (32, 16 or one byte) reads it.
TEST(PlainText, ScansFindTheEdgeOfPrintableAsciiAtEveryPosition) {
  struct Edge {
    std::uint8_t byte;
    bool printable;
  };
  const Edge edges[] = {{0x00, false}, {0x1B, false}, {0x1F, false}, {0x20, true},  {0x41, true},
                        {0x7E, true},  {0x7F, false}, {0x80, false}, {0xC3, false}, {0xFF, false}};
  for (std::size_t size = 0; size <= 70; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const Edge& edge : edges) {
        // The byte among printable text, for the prefix...
        std::vector<std::uint8_t> text(size, 'a');
        text[at] = edge.byte;
        EXPECT_EQ(printable_prefix(text.data(), size), edge.printable ? size : at)
            << "size " << size << ", byte " << int{edge.byte} << " at " << at;
        // ...and among controls, for the first printable byte.
        std::vector<std::uint8_t> controls(size, '\n');
        controls[at] = edge.byte;
        EXPECT_EQ(first_printable(controls.data(), size), edge.printable ? at : size)
            << "size " << size << ", byte " << int{edge.byte} << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tessaline::terminal
