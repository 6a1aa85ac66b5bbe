// Coverage-guided fuzz target of the strict payload reader: every input is
// read as each of the eight whole-payload records (and as a bare buffered
// value), and whatever reads is written again and read back, which must give
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/canonical_text.h"
#include "terminal-policy/src/buffered_value.h"
#include "terminal-policy/src/records/records.h"

namespace {

using namespace tessaline::policy;

template <class Record>
void read_and_rewrite(std::string_view text) {
  tessaline::Result<Record> record = read_payload_record<Record>(text);
  if (!record) return;
  // The canonical writer, not nlohmann's dump: a read text need not be
  // UTF-8, and the canonical writer refuses such a record without throwing.
  std::string rewritten;
  if (!tessaline::canonical_text::write_sorted_compact(to_json(*record), rewritten)) return;
  tessaline::Result<Record> again = read_payload_record<Record>(rewritten);
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_and_rewrite<TrustManifest>(text);
  read_and_rewrite<Bundle>(text);
  read_and_rewrite<Sync>(text);
  read_and_rewrite<Authority>(text);
  read_and_rewrite<command::Grant>(text);
  read_and_rewrite<runbook::Grant>(text);
  read_and_rewrite<command::Consumed>(text);
  read_and_rewrite<runbook::Consumed>(text);
  PayloadReader in(text);
  (void)read_buffered_value(in);
  return 0;
}
