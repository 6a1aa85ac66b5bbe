// The first judgement of a terminal_context action, kind by kind at the
// edges of each bound, and the local authority that an earlier online
// binding check left in the client.
#include "src/terminal/context_actions/context_action_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/terminal/session/binding.h"

namespace tessaline::terminal::context_action_checks {
namespace {
namespace context_action_checks_test {

namespace action = ipc::context_action;
using context_request_ownership::ReviewTicket;

// This is 2^53-1, the end of the range in which a double holds each integer exactly. A JSON reader
// that uses doubles could confuse larger generations with their neighbours.
constexpr std::uint64_t kLargestGeneration = 9'007'199'254'740'991;
// Has the shape of a SHA-256 digest in lower-case hex, 64 digits. The argument checks look at the
// shape only, so no such context needs to exist.
const std::string kHex(64, 'a');
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Reduces a check to one text, so that accepted and refused rows can share a table.
std::string sentence(const ipc::ContextAction& a) {
  auto checked = check_context_action_arguments(a);
  return checked ? "ok" : checked.error().message;
}

// The defaults make a valid ticket, so a row names only the part it wants to be wrong.
ReviewTicket ticket(std::uint64_t generation = 1, std::string id = kHex) {
  return {std::move(id), generation};
}

// The identity in the selection is well formed in each proposal, which leaves the ticket and the
// two numbers to decide the answer.
action::PrepareInferenceProposal proposal(ReviewTicket t, std::uint64_t timeout,
                                          std::uint64_t output) {
  return {std::move(t), {kUuid, timeout, output}};
}

// Only the first budget varies. The selection and the second number stay fixed, so the rows with
// 256 and 255 differ in nothing else.
context::ContextRequest compile_request(std::uint64_t budget) {
  return {{context::SourceSelection{kUuid, 1, 2, false}}, budget, 4096};
}

TEST(ContextActionChecks, EachKindAtTheEdgesOfItsBounds) {
  // Has the full 64 characters and one upper-case digit at the end, so a refusal is due to the
  // case and not to the length.
  const std::string upper = std::string(63, 'a') + "A";
  // Most bounds have a row on each side: generation 2^53-1 and 2^53, citation item 31 and 32, a
  // time limit of 300 and 301. The longest question is built as 8,191 letters and a question mark,
  // which makes 8,192 bytes. The blank question ends in a no-break space, so blanks beyond ASCII
  // count as well. The proposal with a bad ticket and a bad selection gets the ticket's sentence,
  // which fixes the order of the checks.
  const struct {
    const char* what;
    ipc::ContextAction action;
    std::string expected;
  } rows[] = {
      {"ticket generation 1", action::CancelInferenceReview{ticket(1)}, "ok"},
      {"ticket generation 2^53-1", action::ReadInferenceConsent{ticket(kLargestGeneration)}, "ok"},
      {"ticket generation 2^53", action::AcknowledgeInferenceReview{ticket(kLargestGeneration + 1)},
       "Local request ticket invalid."},
      {"ticket generation 0", action::RevokeInferenceConsent{ticket(0)},
       "Local request ticket invalid."},
      {"ticket upper-case digit", action::CheckInferencePolicy{ticket(1, upper)},
       "Local request ticket invalid."},
      {"ticket 63 digits", action::ReadInferenceResult{ticket(1, kHex.substr(1))},
       "Local request ticket invalid."},
      {"question of 8,192 bytes", action::ReviewInference{{kHex, std::string(8'191, 'q') + "?"}},
       "ok"},
      {"question of 8,193 bytes", action::ReviewInference{{kHex, std::string(8'193, 'q')}},
       "Choose a saved context and a question of at most 8 KiB."},
      {"question of blanks only", action::ReviewInference{{kHex, " \n\t\u00a0"}},
       "Choose a saved context and a question of at most 8 KiB."},
      {"review of a 65-digit id", action::ReviewInference{{kHex + "a", "why?"}},
       "Choose a saved context and a question of at most 8 KiB."},
      {"citation item 31", action::ResolveCitation{kHex, 31}, "ok"},
      {"citation item 32", action::ResolveCitation{kHex, 32},
       "Context citation selection invalid."},
      {"citation of an upper-case id", action::ResolveCitation{upper, 0},
       "Context citation selection invalid."},
      {"load of an upper-case id", action::Load{upper}, "Context identity invalid."},
      {"recheck of 63 digits", action::Recheck{kHex.substr(1)}, "Context identity invalid."},
      {"proposal at its largest", proposal(ticket(), 300, 1'048'576), "ok"},
      {"proposal of 301 seconds", proposal(ticket(), 301, 1), "Diagnostic selection invalid."},
      {"proposal of 0 bytes", proposal(ticket(), 1, 0), "Diagnostic selection invalid."},
      {"proposal of 1,048,577 bytes", proposal(ticket(), 1, 1'048'577),
       "Diagnostic selection invalid."},
      {"proposal with a bad ticket first", proposal(ticket(0), 301, 0),
       "Local request ticket invalid."},
      {"commands of a UUID", action::Commands{kUuid}, "ok"},
      {"commands of another text", action::Commands{"recording-1"}, "Recording identity invalid."},
      {"compile within its budget", action::Compile{compile_request(256)}, "ok"},
      {"compile under its budget", action::Compile{compile_request(255)},
       "Context selection or budget invalid."},
      {"destination without a capability",
       action::PrepareInference{{kHex, "local", "model-0", "", 1}},
       "Context destination selection invalid."},
      {"personal actions judge themselves", action::PersonalAi{"", {}}, "ok"},
      {"documents", action::Documents{}, "ok"},
  };
  // Goes on after a failed row, and the label tells which one it was.
  for (const auto& row : rows) EXPECT_EQ(sentence(row.action), row.expected) << row.what;
}

TEST(ContextActionChecks, LocalAuthorityIsTheOneTheOnlineCheckLeft) {
  // The options hold a plain pointer to this store, so it is declared before the client and
  // destroyed after it.
  platform::MemoryCredentialStore store;
  desktop_api::ClientOptions options;
  options.credential_store = &store;
  options.api_base_url = "http://127.0.0.1:8787";
  auto client = desktop_api::DesktopApiClient::make(std::move(options));
  ASSERT_TRUE(client) << client.error().message;
  // A session change has to name the account generation it starts from, so the current one is read
  // from the client in the same call.
  ASSERT_TRUE((*client)->apply_session_change(SecretString("quarrymint-session"), false,
                                              (*client)->account_generation()));
  // Built after the sign-in on purpose, because it records the account generation of the session
  // that is now signed in.
  const session::Binding authority{"http://127.0.0.1:8787",
                                   "tenant-1",
                                   "workspace-1",
                                   "user-1",
                                   kUuid,
                                   "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                   (*client)->account_generation()};
  // Carries over origin, tenant, workspace, device and session but sets no user and no account
  // generation. The check has to supply these from what the client remembers.
  session::SessionReference reference;
  reference.origin = authority.origin;
  reference.scope.tenant_id = authority.tenant_id;
  reference.scope.workspace_id = authority.workspace_id;
  reference.device_id = authority.device_id;
  reference.session_id = authority.session_id;

  // Tells three outcomes apart: the remembered authority, some other binding, or the sentence of
  // an error. A wrong binding can't pass for the right one this way.
  auto result = [&](const session::SessionReference& r) {
    auto checked = binding::check_local_context_authority(**client, r);
    return checked ? (session::same_identity(*checked, authority) ? std::string("authority")
                                                                  : std::string("another"))
                   : checked.error().message;
  };
  // Being signed in with a well-formed reference is not enough; nothing has been remembered yet.
  EXPECT_EQ(result(reference), "No prior verified local recording authority for this session.");
  ASSERT_TRUE((*client)->remember_local_recording_authority(authority));
  EXPECT_EQ(result(reference), "authority");

  session::SessionReference bad_device = reference;
  // Not a UUID, so it is refused for its form and gets another sentence than a reference that is
  // well formed but names a different scope.
  bad_device.device_id = "device-1";
  EXPECT_EQ(result(bad_device), "Invalid device identity.");
  session::SessionReference other_workspace = reference;
  // The changed workspace is well formed, so this reaches the comparison with the remembered
  // authority and fails there.
  other_workspace.scope.workspace_id = "workspace-2";
  EXPECT_EQ(result(other_workspace),
            "Offline recording scope mismatch or signed-in session changed.");
  // Signing in again leaves the remembered authority behind.
  ASSERT_TRUE((*client)->apply_session_change(SecretString("quarrymint-session-2"), false,
                                              (*client)->account_generation()));
  // Fixes only that the old authority is no longer given out. The reference is the same one that
  // succeeded above, so the new session change is what makes the difference.
  EXPECT_NE(result(reference), "authority");
}

}  // namespace context_action_checks_test
}  // namespace
}  // namespace tessaline::terminal::context_action_checks
