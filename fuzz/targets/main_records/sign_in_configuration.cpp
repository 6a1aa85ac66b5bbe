// Organization sign-in configuration, as the native sign-in status reply
// carries it.
#include "fuzz/targets/main_records/families.h"
#include "src/desktop_oidc/configuration.h"

namespace tessaline::fuzz::main_records {

void read_sign_in_configuration(const Parsed& input) {
  using namespace desktop_oidc;
  check_record<Configuration>(input);
  check_reader<Configuration>(input, read_oidc_configuration);
  if (!input.value) return;
  if (auto loaded = load_org_sign_in_configuration(*input.value); loaded && *loaded) {
    const Json status = org_sign_in_status(**loaded);
    require(status.is_object(), "a loaded configuration has a status");
  }
}

}  // namespace tessaline::fuzz::main_records
