// Byte lists in the writers' compact form, "[n,n,...,n]" with each n from 0
// to 255 in decimal, no blanks, no sign and no leading zero: the form sealed
// recording bytes (nonces, ciphertexts) take in every recording frame, where
// they make up nearly all of the text. One writer and the readers of that
// form live here.
//
// The readers all accept exactly the same texts and give the same bytes;
// the scalar reader is the reference and the others are faster forms of it
// for CPUs that have the vector instructions they need, chosen at run time.
// A text that is not in the compact form is refused by every reader alike,
// and the caller reads it on its general path (which gives the failure).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/canonical_text.h"

namespace tessaline::records {

// Writes "[" then the bytes as decimal numbers joined by "," then "]".
void append_byte_list(canonical_text::TextSink& out, std::span<const std::uint8_t> bytes);

enum class ByteListReader : std::uint8_t {
  scalar,  // one byte of text at a time; runs everywhere
  avx2,    // 32 bytes of text per step
  avx512,  // 64 bytes per step; needs AVX-512 BW, VBMI and VBMI2
};

inline constexpr ByteListReader kByteListReaders[] = {ByteListReader::scalar, ByteListReader::avx2,
                                                      ByteListReader::avx512};

std::string_view byte_list_reader_name(ByteListReader reader);
// Whether this CPU has the instructions the reader needs.
bool byte_list_reader_runs(ByteListReader reader);
// The fastest reader this CPU runs, decided on the first call.
ByteListReader fastest_byte_list_reader();

// Reads "n,n,...,n" or nothing from `text` at `at` (just after the opening
// "[") up to the closing "]". On success appends the bytes to `out` and
// returns the offset of that "]"; otherwise returns nothing and leaves `out`
// as it was. A reader this CPU does not run is replaced by the scalar one.
std::optional<std::size_t> read_compact_byte_list(std::string_view text, std::size_t at,
                                                  std::vector<std::uint8_t>& out,
                                                  ByteListReader reader);

}  // namespace tessaline::records
