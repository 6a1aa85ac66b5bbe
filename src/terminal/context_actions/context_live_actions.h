// The live local AI actions of the terminal context command ("local_ai"):
// select a terminal for local analysis, start its owned runtime, switch the
// feature off, review the terminal's recent output as the one retained
// live request, send that request to the runtime once, cancel it, and ask
// whether new output arrived since its capture.
//
// The send runs on a thread of its own raced against the retained
// request's deadline: when the deadline comes first the send is abandoned
// where it stands (its held confirmation released, its diagnosis request
// cancelled) and the answer is "Local analysis exceeded its 120-second
// lifetime."; the abandoned thread ends on its own, holding copies of
// everything it uses, and belongs to the client's send threads, which the
// exit stops and joins before the states the send reaches go. Whatever the outcome, the retained
// request is then cleared by its ticket, so each live request is sent at most once.
//
// Blocking: the hosted API, the runtime start, the capture and the send
// one after another; the dispatch runs it on the blocking pool. The owner
// slots are locked only inside the steps called, never across a wait here.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/context_actions/context_arm_services.h"
#include "src/terminal/context_actions/context_consent_ipc.h"
#include "src/terminal/context_actions/context_send_consent.h"
#include "src/terminal/diagnosis/context_live_ipc.h"
#include "src/terminal/diagnosis/context_live_policy.h"
#include "src/terminal/diagnosis/local_ai_audit.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_live_actions {

inline constexpr std::string_view kSelectAppOwnedShell = "Select an app-owned local shell.";
inline constexpr std::string_view kRuntimeStorageUnavailable = "Local runtime storage unavailable.";
inline constexpr std::string_view kLifetimeExceeded =
    "Local analysis exceeded its 120-second lifetime.";
inline constexpr std::string_view kSendWorkerFailed = "Local analysis send worker failed.";

// The send step; tests put a double here.
using SendDiagnosis = std::function<Result<Json>(const context_send_consent::SendServices&,
                                                 const context_send_consent::SendRequest&)>;

// What the live actions reach beyond the arms' shared services: the audit
// store's file layer and clocks, and what the send needs (copied into the
// send's thread): the consent action's and the live request policy's
// services and the calling window's label. The transport validates as the
// arms' services say.
struct LiveActionServices {
  const context_arms::ContextArmServices& arm;
  local_ai_audit::AuditStoreIo audit_io{};
  // Nothing: "send" answers kSendWorkerFailed.
  std::optional<context_consent_ipc::ConsentServices> consent;
  std::optional<context_live_policy::LivePolicyServices> policy;
  std::string window_label;
  SendDiagnosis send = context_send_consent::send_context_diagnosis;
};

// The answer of the action's kind: {"state": "selected"}, the runtime's
// readiness, {"state": "unavailable"}, the live review, the send's
// completed diagnosis, {"state": "cancelled"}, the capture's freshness;
// or the first failing step's sentence.
[[nodiscard]] Result<Json> run_live_action(const LiveActionServices& services,
                                           const session::SessionReference& reference,
                                           const context_live_ipc::LiveAction& action);

}  // namespace tessaline::terminal::context_live_actions
