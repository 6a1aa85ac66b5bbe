// Coverage-guided fuzz target of the main library's record families: the
// first input byte picks a family (families.h), the rest is read by that
// family's records on the text, parsed-value and buffered paths, and what
// reads is written and read back.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/targets/main_records/families.h"

namespace {

using namespace tessaline::fuzz::main_records;
using Family = void (*)(const tessaline::fuzz::Parsed&);

constexpr std::array<Family, 15> kFamilies = {
    read_identity,
    read_review,
    read_desktop_api_request,
    read_provider,
    read_distribution,
    read_command_journal,
    read_context_consent,
    read_service_connections,
    read_sign_in_configuration,
    read_remote_profile_store,
    read_policy_types,
    read_grant_packets,
    read_frozen_batch,
    read_context_actions,
    read_provider_rules,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tessaline::fuzz::split_input(data, size);
  if (!input) return 0;
  kFamilies[input->selector % kFamilies.size()](tessaline::fuzz::parse_text(input->text));
  return 0;
}
