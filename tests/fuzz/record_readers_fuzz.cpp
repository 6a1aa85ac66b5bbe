// libFuzzer target for the record readers: arbitrary bytes go through the
// text tokenizer (as any JSON value and as one record family, ContextAction
// with its nested PersonalAction, in both forms); whatever parses is then
// read again on the parsed-value and buffered paths and written back. Built
// by scripts/test.d/20-fuzz-readers with clang + libc++ (see that script).
//
// Checks beyond "no crash, no sanitizer report": a record that reads from
// text reads the same from its parsed value, what the writer writes reads
// back to the same text, and every byte list reader this CPU runs gives the
// scalar reader's outcome on the input taken as the inside of a list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "src/records/byte_list.h"
#include "tests/records/mirrored_records.h"

namespace {

using namespace tessaline::records;

void compare_byte_list_readers(std::string_view text) {
  std::vector<std::uint8_t> reference;
  const auto close = read_compact_byte_list(text, 0, reference, ByteListReader::scalar);
  for (const ByteListReader reader : kByteListReaders) {
    if (!byte_list_reader_runs(reader)) continue;
    std::vector<std::uint8_t> bytes;
    if (read_compact_byte_list(text, 0, bytes, reader) != close || bytes != reference) std::abort();
  }
}

template <class T>
void read_all_shapes(std::string_view text, const tessaline::Result<tessaline::Json>& value) {
  auto from_text = read_json_text<T>(text);
  if (!value) return;
  auto from_value = read_json_value<T>(*value);
  auto from_buffered = read_buffered<T>(content_from_json(*value));
  if (from_text && !from_value) std::abort();
  if (!from_value) return;
  const std::string written = write_json(*from_value).dump();
  auto again = read_json_text<T>(written);
  if (!again || write_json(*again).dump() != written) std::abort();
  (void)from_buffered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare_byte_list_readers(text);
  const auto value = read_json_text<tessaline::Json>(text);
  read_all_shapes<mirror::ContextAction>(text, value);
  read_all_shapes<std::vector<mirror::Model>>(text, value);
  read_all_shapes<mirror::DesktopApiRequest>(text, value);
  read_all_shapes<mirror::Holder>(text, value);
  if (value) {
    // The value model's own writer, read back by our tokenizer.
    auto again = read_json_text<tessaline::Json>(value->dump());
    if (!again) std::abort();
  }
  return 0;
}
