// Coverage-guided fuzz target of the policy library's strict payload reader:
// every input is read as each of the eight signed whole-payload records, as
// the grant and consumption packets and as each record nested in them (and
// as a bare buffered value); whatever reads is written again in canonical
// form and read back, which must give the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/canonical_text.h"
#include "fuzz/support/require.h"
#include "terminal-policy/src/buffered_value.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/records.h"

namespace {

using namespace tessaline::policy;
using tessaline::fuzz::require;

template <class Record>
void read_and_rewrite(std::string_view text) {
  tessaline::Result<Record> record = read_payload_record<Record>(text);
  if (!record) return;
  // The canonical writer's precondition, checked first as the product's
  // canonical bytes do: member names of the key alphabet, safe integers,
  // bounded depth. A record read from a payload may hold free JSON that
  // keeps none of them.
  const tessaline::Json value = to_json(*record);
  if (!json_value_within_limits(value, 0)) return;
  // Not nlohmann's dump: a read text need not be UTF-8, and the canonical
  // writer refuses such a record without throwing.
  std::string rewritten;
  if (!tessaline::canonical_text::write_sorted_compact(value, rewritten)) return;
  tessaline::Result<Record> again = read_payload_record<Record>(rewritten);
  require(again.has_value(), "canonical text of a payload record reads back");
  require(*again == *record, "canonical text of a payload record reads back equal");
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
  read_and_rewrite<GrantPacket>(text);
  read_and_rewrite<ConsumptionPacket>(text);
  read_and_rewrite<Scope>(text);
  read_and_rewrite<Envelope>(text);
  read_and_rewrite<Consent>(text);
  read_and_rewrite<ApprovalReference>(text);
  read_and_rewrite<BatchContext>(text);
  read_and_rewrite<boundary::Target>(text);
  read_and_rewrite<LocalTarget>(text);
  read_and_rewrite<Adapter>(text);
  read_and_rewrite<ProviderRule>(text);
  read_and_rewrite<Source>(text);
  read_and_rewrite<CedarResult>(text);
  read_and_rewrite<Receipt>(text);
  PayloadReader in(text);
  (void)read_buffered_value(in);
  return 0;
}
