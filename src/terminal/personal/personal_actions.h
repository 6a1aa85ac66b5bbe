// The personal assistant's actions, the "personal_ai" arm of the terminal
// context command: the caller's terminal resolved to its verified binding,
// then select, status and cancel answered at once, and every other action
// under a snapshot of the selection (with a restart for save, restore,
// remove, discover and preview; without for send and freshness): the
// connection changes and loads on the blocking pool, the model discovery,
// the analysis preview with its expiry task, the one send of a preview and
// its freshness.
//
// The handler keeps nothing between calls; what outlives a call is the
// application's personal assistant owner and its connection store, which
// the desktop API client resets. It never holds the owner lock across a
// wait.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "platform/shell/runtime.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/terminal/personal/client_run.h"
#include "src/terminal/personal/personal_ipc.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/personal/personal_preview.h"
#include "src/terminal/personal/personal_tasks.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::personal_actions {

// What the actions reach beyond the application: the program's unless a
// test gives its own.
struct PersonalActionServices {
  personal_tasks::PersonalTaskServices tasks = personal_tasks::default_personal_task_services();
  // Starts the Codex and Grok clients; the program's starts none.
  std::shared_ptr<personal_ai::ClientRunner> runner{};  // null: embedded_client_runner()
  // How long a preview's expiry task sleeps.
  std::chrono::steady_clock::duration preview_expiry = personal_owner::kPreviewLifetime;
};

// The answer of `action` for the terminal view `attachment_id` of the
// session `reference` names: a JSON value, or the first failure's sentence.
// `client` is the application's managed DesktopApiClient, `owner` the
// application's personal assistant owner. Awaits only the blocking workers
// it starts.
asio::awaitable<Result<Json>> handle_personal_ai_action(
    shell::AppHandle app, desktop_api::DesktopApiClient& client,
    std::shared_ptr<personal_owner::PersonalOwner> owner, session::SessionReference reference,
    std::string attachment_id, personal_ipc::PersonalAction action,
    PersonalActionServices services = {});

}  // namespace tessaline::terminal::personal_actions
