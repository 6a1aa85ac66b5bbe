#include "src/terminal/screen/plain_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaline::terminal {
namespace {

// Each byte value at the edges of printable ASCII, the line ends and TAB
// stands once at every position of texts of every length up to past two
// wide steps, among bytes of the other kind: the scans find it where a
// byte-by-byte look does, whichever step (32, 16 or one byte) reads it.
TEST(PlainText, ScansFindTheEdgeOfPlainTextAtEveryPosition) {
  struct Edge {
    std::uint8_t byte;
    bool printable;
    bool plain;
  };
  const Edge edges[] = {{0x00, false, false}, {0x08, false, false}, {0x09, false, true},
                        {0x0A, false, true},  {0x0B, false, false}, {0x0C, false, false},
                        {0x0D, false, true},  {0x1B, false, false}, {0x1F, false, false},
                        {0x20, true, true},   {0x41, true, true},   {0x7E, true, true},
                        {0x7F, false, false}, {0x80, false, false}, {0x8A, false, false},
                        {0x8D, false, false}, {0xC3, false, false}, {0xFF, false, false}};
  for (std::size_t size = 0; size <= 70; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const Edge& edge : edges) {
        // The byte among printable text, for the prefixes...
        std::vector<std::uint8_t> text(size, 'a');
        text[at] = edge.byte;
        EXPECT_EQ(printable_prefix(text.data(), size), edge.printable ? size : at)
            << "size " << size << ", byte " << int{edge.byte} << " at " << at;
        EXPECT_EQ(plain_prefix(text.data(), size), edge.plain ? size : at)
            << "size " << size << ", byte " << int{edge.byte} << " at " << at;
        // ...and among other controls, for the first plain byte.
        std::vector<std::uint8_t> controls(size, 0x01);
        controls[at] = edge.byte;
        EXPECT_EQ(first_plain(controls.data(), size), edge.plain ? at : size)
            << "size " << size << ", byte " << int{edge.byte} << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tessaline::terminal
