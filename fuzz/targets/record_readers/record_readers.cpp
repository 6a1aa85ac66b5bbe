// The record-reading toolkit on its own, over the test records that mirror
// the serde oracle's declarations (tagged actions with nested tagged
// bodies, a record list, an untagged body, a record holding every field
// kind): arbitrary bytes go through the text tokenizer as any JSON value
// and as each record, then through the parsed-value and buffered paths and
// the writer. The product's own record families have targets of their own.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/support/record_checks.h"
#include "tests/records/mirrored_records.h"

namespace {

using namespace tessaline::records;
using tessaline::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
