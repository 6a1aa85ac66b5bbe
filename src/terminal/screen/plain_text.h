// Wide scans for plain text in terminal output: printable ASCII (0x20-0x7E),
// the line ends CR and LF and the tab, the bytes a screen can draw without
// its parser when the character set in force is ASCII. 32 bytes a step with
// AVX2 where the processor has it, 16 with SSE2 otherwise, a byte at a time
// for the rest.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline::terminal {

// How many bytes at the start of `bytes` are printable ASCII.
std::size_t printable_prefix(const std::uint8_t* bytes, std::size_t size);

// How many bytes at the start of `bytes` are plain text (printable ASCII,
// CR, LF or TAB).
std::size_t plain_prefix(const std::uint8_t* bytes, std::size_t size);

// Where the first plain-text byte of `bytes` is; `size` when none is.
std::size_t first_plain(const std::uint8_t* bytes, std::size_t size);

// How many bytes at the start of `bytes` are ASCII (below 0x80).
std::size_t ascii_prefix(const std::uint8_t* bytes, std::size_t size);

}  // namespace tessaline::terminal
