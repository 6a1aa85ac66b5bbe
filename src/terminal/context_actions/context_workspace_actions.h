// The workspace actions of the terminal context command: "compile",
// "load", "recheck", "prepare_inference", "resolve_citation", "documents",
// "commands" and "import_document". Each verifies the session binding
// (online, falling back to the remembered authority only when the hosted
// API cannot be reached or read), gathers the sources it needs and their
// graph facts, and hands the action to the context store worker.
// "prepare_inference" also resolves the chosen destination against the
// freshly fetched registry and needs an online authority; "import_document"
// holds the one context file chooser of the process from before its dialog
// until its answer and verifies the binding again after the dialog.
//
// Blocking: hosted API requests, the dialog and the encrypted stores one
// after another; the dispatch runs it on the blocking pool. No state of its
// own; the chooser claim is the only thing other calls can see.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/context_actions/context_arm_services.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_workspace_actions {

inline constexpr std::string_view kOfflineDestination =
    "Refresh workspace authority before reviewing an AI destination.";
inline constexpr std::string_view kRegistryOrAccountChanged =
    "Provider registry or account changed. Refresh and retry.";
inline constexpr std::string_view kImportAccountChanged =
    "Context account or session changed during import.";

// The action's answer, {"status": "cancelled"} for a dismissed import
// dialog, or the first failing step's sentence. An action of another arm
// is refused by the worker with its fixed sentence.
[[nodiscard]] Result<Json> run_workspace_action(const context_arms::ContextArmServices& services,
                                                const session::SessionReference& reference,
                                                const ipc::ContextAction& action);

}  // namespace tessaline::terminal::context_workspace_actions
