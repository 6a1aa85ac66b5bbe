// The live diagnosis guards: the proposal selection's shape, and the owned
// local send's guard on a retained live review of a real shell, with its
// runtime owner started through the runtime double, its consent signed and
// its send confirmation claimed.
#include "src/terminal/diagnosis/live_guards.h"

#include <string>

#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal/diagnosis/send_confirmation.h"
#include "src/terminal_provider/records/local_profile.h"
#include "tests/terminal/diagnosis/retained_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace live_guards_test {

namespace ownership = context_request_ownership;
using context_consent::check_diagnostic_selection;
using ipc::HumanSelection;

// An accepted selection has a UUID in one of three spellings, a time of 1 to 300 seconds and an
// output limit of 1 to 1,048,576 bytes. Both ends of the two ranges are accepted here and the
// values just outside them (0 and 301, 0 and 1,048,577) are refused. Each refused row spoils one
// field, so the shared sentence can be traced to that field.
TEST(LiveGuards, TheDiagnosticSelectionShape) {
  const std::string uuid = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
  const struct {
    const char* name;
    HumanSelection selection;
    std::string sentence;
  } cases[] = {
      {"hyphenated", {uuid, 1, 1}, "ok"},
      {"in braces, upper case", {"{3F2A1B0C-9D8E-4F7A-8B6C-5D4E3F2A1B0C}", 300, 1'048'576}, "ok"},
      {"URN", {"urn:uuid:" + uuid, 30, 4096}, "ok"},
      {"not a UUID", {"proposal-1", 30, 4096}, "Diagnostic selection invalid."},
      {"no time", {uuid, 0, 4096}, "Diagnostic selection invalid."},
      {"301 seconds", {uuid, 301, 4096}, "Diagnostic selection invalid."},
      {"no output", {uuid, 30, 0}, "Diagnostic selection invalid."},
      {"output over 1 MiB", {uuid, 30, 1'048'577}, "Diagnostic selection invalid."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(check_diagnostic_selection(c.selection)), c.sentence) << c.name;
  }
}

// The release finds the caller's authority offline and cancels only the
// review its ticket names; a ticket that names nothing is no error.
TEST(LiveGuards, TheReleaseCancelsOnlyTheReviewItsTicketNames) {
  // The client options hold a pointer to this store, so it is declared before the client and
  // destroyed after it.
  platform::MemoryCredentialStore store;
  desktop_api::ClientOptions options;
  options.credential_store = &store;
  auto client = desktop_api::DesktopApiClient::make(options);
  ASSERT_TRUE(client) << message(client);
  // The session change comes before the binding is built, because the binding copies the client's
  // account generation as it stands at that moment.
  ASSERT_TRUE((*client)->apply_session_change(SecretString("quarrymint_session=a"), true, 0));
  const session::Binding authority{"http://localhost:8787",
                                   "tenant-1",
                                   "workspace-1",
                                   "owner-1",
                                   "0d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a",
                                   "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                   (*client)->account_generation()};
  // The release looks the authority up by the session reference it is given. Without this step the
  // retained review's own reference would fail like the "another session" row below.
  ASSERT_TRUE((*client)->remember_local_recording_authority(authority));
  const std::string review_id(64, 'a');
  auto begun = diagnosis_request::begin_diagnosis_request(
      std::make_shared<diagnosis_request::DiagnosisFlight>(), authority,
      std::make_shared<std::atomic<std::uint64_t>>(authority.account_generation), review_id,
      std::chrono::seconds(120));
  ASSERT_TRUE(begun) << message(begun);
  // A ticket is the pair of review id and request generation. Both have to match the retained
  // review, so the right id with another generation names nothing.
  const ReviewTicket ticket{review_id, begun->request->generation};
  const auto owner = std::make_shared<ownership::LocalRequestOwner>();
  owner->state.lock_through_poison()->slot.emplace(authority, ticket, nullptr, begun->request,
                                                   std::move(begun->cancel_guard));
  // The slot has its own reference to the request now; dropping this one leaves the test holding
  // none.
  begun->request.reset();

  const auto reference = [&](std::string device_id, std::string session_id) {
    return session::SessionReference{authority.origin,
                                     {authority.tenant_id, authority.workspace_id},
                                     std::move(device_id),
                                     std::move(session_id)};
  };
  const auto mine = reference(authority.device_id, authority.session_id);
  // The rows run in order against one owner. The first four must leave the review retained, the
  // fifth releases it, and the sixth repeats the same ticket to find the slot already empty.
  // Generation 0 makes a ticket malformed and is an error, while generation + 1 is well formed and
  // merely answers false.
  const struct {
    const char* name;
    session::SessionReference reference;
    ReviewTicket ticket;
    std::string answer;
  } cases[] = {
      {"malformed ticket", mine, {review_id, 0}, "Local request ticket invalid."},
      {"another generation", mine, {review_id, ticket.generation + 1}, R"({"released":false})"},
      {"device not a UUID", reference("device-1", authority.session_id), ticket,
       "Invalid device identity."},
      {"another session", reference(authority.device_id, "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d"),
       ticket, "No prior verified local recording authority for this session."},
      {"the retained review", mine, ticket, R"({"released":true})"},
      {"once released", mine, ticket, R"({"released":false})"},
  };
  for (const auto& c : cases) {
    // The answer is either the dumped JSON or the error sentence, so one expected column serves
    // both outcomes.
    auto released = context_consent::release_live_review(**client, *owner, c.reference, c.ticket);
    EXPECT_EQ(released ? released->dump() : released.error().message, c.answer) << c.name;
  }
}

using LiveGuardsOwnedLocal = RetainedStepsTest;

// The claim needs a live review, the fixed local profile and a confirmed send. The saved review
// row also carries the other profile, yet it expects the sentence about the live review, so that
// condition is answered first.
TEST_F(LiveGuardsOwnedLocal, ClaimsOnlyAConfirmedOwnedLocalOriginal) {
  ASSERT_TRUE(record_session());
  auto runtime = runtime_owner();
  ASSERT_TRUE(runtime) << message(runtime);
  const terminal_provider::SelectedProfile fixed{terminal_provider::build_fixed_local_profile(), 7,
                                                 "json"};
  const struct {
    const char* name;
    bool live;
    terminal_provider::SelectedProfile profile;
    bool confirm;
    std::string sentence;
    std::string audit;
  } rows[] = {
      {"another provider's consent", true, destination(), true, "Owned local original required.",
       "reviewed"},
      {"a saved review", false, destination(), true, "Original live review required.", "reviewed"},
      {"an unconfirmed send", true, fixed, false,
       "Exact send confirmation is missing, expired or no longer current. Prepare a new review.",
       "reviewed"},
      {"the owned local original", true, fixed, true, "ok", "begun"},
  };
  for (const auto& row : rows) {
    // A new context and ticket are made for every row, so a refusal in one row cannot affect the
    // next.
    const ContextPreview context = row.live ? live_context(row.profile) : saved_context();
    auto ticket = retain(context, row.profile);
    ASSERT_TRUE(ticket) << row.name << ": " << message(ticket);
    ASSERT_TRUE(ownership::retain_request_live_owner(*owner_, caller(), *ticket, *runtime));
    auto entry = audit_entry(*ticket);
    ASSERT_TRUE(entry) << message(entry);
    // The path is copied now because the entry is moved into the owner on the next line, while its
    // file is read again at the end of the row.
    const auto path = entry->path();
    ASSERT_TRUE(ownership::attach_request_audit(*owner_, caller(), *ticket, std::move(*entry)));
    ASSERT_EQ(acknowledge(*ticket), "ok") << row.name;
    // The confirmation is claimed in the unconfirmed row too. What that row lacks is the answer
    // applied below, not the claim itself.
    auto claim = ownership::claim_send_confirmation(owner_, caller(), *ticket);
    ASSERT_TRUE(claim) << row.name << ": " << message(claim);
    if (row.confirm) {
      ASSERT_TRUE(context_consent::apply_send_confirmation_answer(claim->confirmation, true));
    }
    // This is the call under test; everything before it in the loop has to succeed for every row,
    // so a refusal can come from the row's own inputs.
    auto claimed = context_consent::claim_owned_local_original(*owner_, caller(), *ticket,
                                                               claim->confirmation);
    EXPECT_EQ(message(claimed), row.sentence) << row.name;
    if (claimed) {
      EXPECT_EQ(claimed->ticket, *ticket);
      EXPECT_EQ(claimed->proof.intent["operation"]["provider_id"],
                terminal_provider::kLocalProviderId);
    }
    // A refused claim leaves the audit at reviewed and a granted one moves it to begun. The file
    // is read before the request is cleared, because an audit entry dropped while still open is
    // stamped cancelled.
    EXPECT_EQ(audit_outcome(path), row.audit) << row.name;
    ownership::clear_retained_request(*owner_);
  }
}

}  // namespace live_guards_test
}  // namespace
}  // namespace tessaline::terminal::testing
