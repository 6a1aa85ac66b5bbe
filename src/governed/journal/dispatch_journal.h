// The opening of a command's dispatch journal: the platform service that
// creates a granted command's journal holding its received event, and the
// runbook path that binds such a journal to its exact step. Both checks
// come first (the grant binding, then the runbook part against the grant's
// times); this platform has no dispatch journal service, so its opener then
// answers "The finite diagnostic dispatch journal is unavailable on this
// platform.". Tests put an opener of their own behind the interface to
// write journals.
//
// Thread-safety: openers may be used from any thread. Blocking: an opener
// that writes runs on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "src/governed/journal/records.h"
#include "src/governed/journal/storage.h"
#include "terminal-policy/src/runbook_grant.h"

namespace tessaline::terminal_command_journal {

class DispatchJournalOpener {
 public:
  virtual ~DispatchJournalOpener() = default;
  // Both arguments are taken over, also on failure.
  virtual Result<CommandJournal> open(Binding binding,
                                      std::optional<RunbookContext> context) const = 0;
};

// The checks every opener makes before anything else: "Command journal
// binding invalid." or "Runbook journal source context invalid.".
[[nodiscard]] Result<void> check_dispatch_journal_request(
    const Binding& binding, const std::optional<RunbookContext>& context);

// This platform's opener: the checks, then the unavailable sentence.
[[nodiscard]] Result<CommandJournal> open_dispatch_journal(Binding binding,
                                                           std::optional<RunbookContext> context);

// The opener whose open is open_dispatch_journal.
const DispatchJournalOpener& system_dispatch_journal_opener();

// A verified runbook grant as its journal names it: the grant from the
// grant's own fields, `grant_digest` from its packet, the issuer key and the
// signature from its envelope. The retained-journal check compares with the
// same binding.
Binding runbook_journal_binding(const policy::runbook::Grant& grant, std::string_view grant_digest,
                                const policy::Envelope& envelope);

// Builds the journal binding and the runbook part (kind
// "terminal_runbook_dispatch_context", the grant's step facts, its request
// as the original one issued at `original_issued_at`, the device key) from
// the verified grant and hands both to `opener`.
[[nodiscard]] Result<CommandJournal> runbook_dispatch_context(
    const policy::VerifiedRunbookGrant& verified, std::string_view device_public_hex,
    std::uint64_t original_issued_at,
    const DispatchJournalOpener& opener = system_dispatch_journal_opener());

}  // namespace tessaline::terminal_command_journal
