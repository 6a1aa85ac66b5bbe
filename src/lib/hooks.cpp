/*
 * Turns window and run events into an ordered shutdown. The free hooks decide when and in what
 * order the steps run, while ManagedShutdownSteps carries them out on states looked up through the
 * application handle. An exit requested while the runtime is busy is held back and handed to one
 * background wait, which asks for the exit again once the runtime is idle. Progress that must
 * outlast an event lives in the client's atomic flags, since a steps object lasts for one event
 * only.
 */
#include "src/lib/hooks.h"

#include <chrono>
#include <thread>

#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/terminal/session/session.h"
#include "src/terminal_audit.h"

namespace tessaline::lib {

using desktop_api::DesktopApiClient;

void ManagedShutdownSteps::note_main_window_closed() {
  app_.state<DesktopApiClient>().main_window_closed.store(true);
}
void ManagedShutdownSteps::cancel_pending_org_sign_in() {
  app_.state<DesktopApiClient>().cancel_pending_org_sign_in();
}
void ManagedShutdownSteps::cancel_pending_google_sign_in() {
  app_.state<DesktopApiClient>().cancel_pending_google_sign_in();
}
void ManagedShutdownSteps::shutdown_local_ai_owner() {
  app_.state<DesktopApiClient>().shutdown_local_ai_owner();
}
void ManagedShutdownSteps::release_owned_slot() {
  app_.state<DesktopApiClient>().release_owned_slot();
}
void ManagedShutdownSteps::reset_personal_ai_owner() {
  app_.state<DesktopApiClient>().reset_personal_ai_owner();
}
// Only raises a flag, so it returns without waiting for the sign-in to end.
void ManagedShutdownSteps::request_service_sign_in_cancel() {
  app_.state<DesktopApiClient>().service_sign_in_cancel_requested.exchange(true);
}
void ManagedShutdownSteps::stop_live_sends() {
  app_.state<DesktopApiClient>().stop_live_sends();
}
void ManagedShutdownSteps::shutdown_all_sessions() {
  terminal::session::shutdown_all_sessions(app_.state<terminal::session::Host>());
}
void ManagedShutdownSteps::close_command_broker() {
  terminal_command_broker::close_command_broker(app_.state<terminal_command_broker::Broker>());
}
void ManagedShutdownSteps::close_batch_broker() {
  terminal_batch_broker::close_batch_broker(app_.state<terminal_batch_broker::Broker>());
}
void ManagedShutdownSteps::close_audit_archive_requests() {
  terminal_audit::close_audit_archive_requests(app_.state<terminal_audit::AuditHost>());
}
bool ManagedShutdownSteps::local_ai_runtime_busy() {
  // The qualifier is needed: inside the class the bare name finds this member, which takes no
  // argument.
  return lib::local_ai_runtime_busy(app_.state<DesktopApiClient>());
}
bool ManagedShutdownSteps::claim_exit_wait() {
  // The exchange reads and sets in one atomic step: the first call reads false and returns true,
  // later ones read true and return false.
  return !app_.state<DesktopApiClient>().exit_wait_started.exchange(true);
}
void ManagedShutdownSteps::start_exit_wait() {
  // The task captures its own copy of the handle, because this steps object is a local of the
  // event hook and can be gone long before the wait ends.
  shell::spawn_blocking_detached(app_.runtime(), [app = app_] { wait_then_exit(app); });
}

bool local_ai_runtime_busy(DesktopApiClient& client) {
  return client.local_ai_runtime_busy();
}

void on_window_event(ShutdownSteps& steps, const shell::Window& window,
                     const shell::WindowEvent& event) {
  // Other windows, and other events of the main one, leave the running work alone.
  if (window.label != "main" || event.kind != shell::WindowEventKind::kDestroyed) return;
  // First, so that a save dialog returning while the rest runs already
  // finds its window gone.
  steps.note_main_window_closed();
  steps.cancel_pending_org_sign_in();
  steps.cancel_pending_google_sign_in();
  steps.shutdown_local_ai_owner();
  steps.release_owned_slot();
  steps.reset_personal_ai_owner();
  steps.request_service_sign_in_cancel();
  steps.shutdown_all_sessions();
  steps.close_command_broker();
  steps.close_batch_broker();
  steps.close_audit_archive_requests();
}

void run_shutdown_sequence(ShutdownSteps& steps) {
  // The local AI owner and slot are not released here: an exit only goes
  // ahead once the runtime is idle, and the window hook already released them.
  steps.reset_personal_ai_owner();
  steps.cancel_pending_org_sign_in();
  steps.cancel_pending_google_sign_in();
  steps.request_service_sign_in_cancel();
  // A send reaches the client, the session host and the dialogs: it ends
  // before the sessions do, while every state still exists.
  steps.stop_live_sends();
  steps.shutdown_all_sessions();
  steps.close_command_broker();
  steps.close_batch_broker();
  steps.close_audit_archive_requests();
}

void on_run_event(ShutdownSteps& steps, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::kExitRequested:
      if (!steps.local_ai_runtime_busy()) {
        run_shutdown_sequence(steps);
        return;
      }
      // Prevented before the claim is tested, so a second request during the wait is held back too
      // but starts no second task.
      event.exit_control->prevent();
      if (!steps.claim_exit_wait()) return;
      // Told to stop before the wait starts; the rest of the sequence is left for the exit that
      // follows the wait.
      steps.shutdown_local_ai_owner();
      steps.start_exit_wait();
      return;
    case shell::RunEvent::Kind::kExit:
      // Runs even if an exit request already ran the sequence, which relies on the steps being
      // repeatable.
      run_shutdown_sequence(steps);
      return;
    default:
      return;
  }
}

void wait_then_exit(shell::AppHandle app) {
  auto& client = app.state<DesktopApiClient>();
  // A held slot counts as busy, so without this release the loop below might not end.
  client.release_owned_slot();
  while (local_ai_runtime_busy(client)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app.request_exit(0);
}

void on_window_event(const shell::AppHandle& app, const shell::Window& window,
                     const shell::WindowEvent& event) {
  ManagedShutdownSteps steps(app);
  on_window_event(steps, window, event);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  ManagedShutdownSteps steps(app);
  on_run_event(steps, event);
}

}  // namespace tessaline::lib
