// Coverage-guided fuzz target of the recording storage index: the sealed
// envelope of "storage.vmeta" and the index state inside it (the storage
// policy and the map of recordings by id, which refuses a repeated id and
// more entries than an index may hold). The first input byte picks the
// envelope (even) or the state (odd). A state that reads is written by the
// index writer and read back, sealed, and its envelope read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/secret.h"
#include "fuzz/support/record_checks.h"
#include "src/terminal/recording/capture_storage.h"

namespace {

using namespace tessaline::terminal::capture_storage;
using tessaline::fuzz::require;

bool same_state(const State& a, const State& b) {
  return a.version == b.version && a.scope == b.scope && a.policy == b.policy &&
         a.records == b.records;
}

void read_index_envelope(std::string_view text) {
  (void)read_envelope(text);
}

void read_index_state(const tessaline::fuzz::Parsed& input) {
  tessaline::fuzz::check_record<Metadata>(input);
  auto state = read_state(input.text);
  if (!state) return;
  (void)check_storage_policy_limits(state->policy);
  std::string written;
  if (!write_state(*state, written)) return;
  auto again = read_state(written);
  require(again && same_state(*again, *state), "written index state reads back");
  StorageContext context;
  context.scope = state->scope;
  context.key = tessaline::SecretBytes(32, 0x5a);
  auto sealed = seal_index_plaintext(context, written);
  if (!sealed) return;
  auto envelope = read_envelope(*sealed);
  require(envelope.has_value(), "a sealed index reads as an envelope");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tessaline::fuzz::split_input(data, size);
  if (!input) return 0;
  if (input->selector % 2 == 0) {
    read_index_envelope(input->text);
  } else {
    read_index_state(tessaline::fuzz::parse_text(input->text));
  }
  return 0;
}
