// The record-reading toolkit on its own, over the test records that mirror
// the serde oracle's declarations (tagged actions with nested tagged
// bodies, a record list, an untagged body, a record holding every field
// kind): arbitrary bytes go through the text tokenizer as any JSON value
// and as each record, then through the parsed-value and buffered paths and
// the writer; every byte list reader this CPU runs must give the scalar
// reader's outcome on the input taken as the inside of a list. The
// product's own record families have targets of their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/support/record_checks.h"
#include "src/records/byte_list.h"
#include "tests/records/mirrored_records.h"

namespace {

using namespace tessaline::records;
using tessaline::fuzz::require;

void compare_byte_list_readers(std::string_view text) {
  std::vector<std::uint8_t> reference;
  const auto close = read_compact_byte_list(text, 0, reference, ByteListReader::scalar);
  for (const ByteListReader reader : kByteListReaders) {
    if (!byte_list_reader_runs(reader)) continue;
    std::vector<std::uint8_t> bytes;
    if (read_compact_byte_list(text, 0, bytes, reader) != close || bytes != reference) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare_byte_list_readers(text);
  const tessaline::fuzz::Parsed parsed = tessaline::fuzz::parse_text(text);
  tessaline::fuzz::check_record<mirror::ContextAction>(parsed);
  tessaline::fuzz::check_record<std::vector<mirror::Model>>(parsed);
  tessaline::fuzz::check_record<mirror::DesktopApiRequest>(parsed);
  tessaline::fuzz::check_record<mirror::Holder>(parsed);
  if (parsed.value) {
    // The value model's own writer, read back by our tokenizer.
    auto again = read_json_text<tessaline::Json>(tessaline::fuzz::dump_text(*parsed.value));
    require(again.has_value(), "the value model's text reads back");
  }
  return 0;
}
