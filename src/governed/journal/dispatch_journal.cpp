/*
 * Turns a verified runbook grant into the binding and context of a journal and hands them to an
 * opener. The opener supplied here runs the request checks and then fails in every case, so
 * callers see a check's sentence for a bad request and the unavailable sentence for a good one.
 * Another opener can be passed in to get past that point.
 */
#include "src/governed/journal/dispatch_journal.h"

#include <string>
#include <utility>

#include "src/governed/journal/dispatch_gate.h"
#include "src/governed/journal/validation.h"

namespace tessaline::terminal_command_journal {
namespace {

class UnavailableDispatchJournalOpener final : public DispatchJournalOpener {
 public:
  Result<CommandJournal> open(Binding binding,
                              std::optional<RunbookContext> context) const override {
    return open_dispatch_journal(std::move(binding), std::move(context));
  }
};

}  // namespace

Result<void> check_dispatch_journal_request(const Binding& binding,
                                            const std::optional<RunbookContext>& context) {
  // The binding is checked first, so its sentence wins when both parts are bad. The context check
  // then takes its times from a binding that has already passed.
  TRY(validate_journal_binding(binding));
  if (context) TRY(check_runbook_journal_source(*context, binding.issued_at, binding.expires_at));
  return {};
}

Result<CommandJournal> open_dispatch_journal(Binding binding,
                                             std::optional<RunbookContext> context) {
  // Moving into locals empties the caller's values into this call, so they are released on return
  // whichever check fails.
  const Binding taken = std::move(binding);
  const std::optional<RunbookContext> taken_context = std::move(context);
  TRY(check_dispatch_journal_request(taken, taken_context));
  return fail("The finite diagnostic dispatch journal is unavailable on this platform.");
}

const DispatchJournalOpener& system_dispatch_journal_opener() {
  // Built once on first use and kept until the program ends, so the returned reference can be
  // held; the opener has no state to share.
  static const UnavailableDispatchJournalOpener opener;
  return opener;
}

Binding runbook_journal_binding(const policy::runbook::Grant& grant, std::string_view grant_digest,
                                const policy::Envelope& envelope) {
  // Filled by position, so the order must follow the declaration of Binding. The first eleven
  // members are all strings, and two swapped ones would still compile but bind the journal to
  // wrong values.
  return {grant.tenant_id,      grant.workspace_id, grant.requester_id,        grant.device_id,
          grant.grant_id,       grant.nonce,        std::string(grant_digest), grant.review_digest,
          grant.command_digest, envelope.key_id,    envelope.signature,        grant.issued_at,
          grant.expires_at};
}

Result<CommandJournal> runbook_dispatch_context(const policy::VerifiedRunbookGrant& verified,
                                                std::string_view device_public_hex,
                                                std::uint64_t original_issued_at,
                                                const DispatchJournalOpener& opener) {
  const policy::runbook::Grant& grant = verified.grant;
  // Also filled by position. The grant's own request id and digest become the original request of
  // the context, and the values are copied, so the opener owns what it gets and the verified grant
  // stays unchanged.
  RunbookContext context{1,
                         std::string(terminal_runbook::kRunbookDispatchContextKind),
                         grant.proposal_id,
                         grant.session_id,
                         grant.source,
                         grant.source_state_digest,
                         grant.conditions_digest,
                         grant.authority_digest,
                         grant.request_id,
                         grant.request_digest,
                         original_issued_at,
                         std::string(device_public_hex)};
  Binding binding =
      runbook_journal_binding(grant, verified.packet.digest, verified.packet.envelope);
  return opener.open(std::move(binding), std::move(context));
}

}  // namespace tessaline::terminal_command_journal
