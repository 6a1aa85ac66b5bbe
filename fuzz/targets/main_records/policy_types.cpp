// The policy library's record types as the main library reads them (from
// parsed replies and stored text, with the main library's tables): scope,
// envelope, trust documents and states, targets, adapters, authority,
// standard input, operations, the boundary request and receipt, approvals,
// batch context, runbook grant and consumption packet.
#include "fuzz/targets/main_records/families.h"
#include "src/records/policy_records.h"

namespace tessaline::fuzz::main_records {

void read_policy_types(const Parsed& input) {
  using namespace policy;
  check_record<Scope>(input);
  check_record<Envelope>(input);
  check_record<TrustManifest>(input);
  check_record<Bundle>(input);
  check_record<boundary::State>(input);
  check_record<GrantTrustState>(input);
  check_record<Source>(input);
  check_record<boundary::Target>(input);
  check_record<LocalTarget>(input);
  check_record<AuthorityTarget>(input);
  check_record<Adapter>(input);
  check_record<ProviderRule>(input);
  check_record<Consent>(input);
  check_record<Authority>(input);
  check_record<boundary::Stdin>(input);
  check_record<boundary::Operation>(input);
  check_record<boundary::Request>(input);
  check_record<CedarResult>(input);
  check_record<Receipt>(input);
  check_record<ApprovalReference>(input);
  check_record<BatchContext>(input);
  check_record<runbook::Grant>(input);
  check_record<ConsumptionPacket>(input);
}

}  // namespace tessaline::fuzz::main_records
