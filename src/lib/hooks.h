// The window-event hook and the run-event callback of the application: they
// stop the program's long-lived work in a fixed order when window "main" is
// destroyed and when the application exits, and hold an exit back while the
// owned local AI runtime is starting, held or still stopping.
//
// Every hook runs on the event-loop thread; wait_then_exit runs on the
// blocking pool. The steps set flags, cancel pending work and wake
// waiters; the exit's stop of the live sends also waits for their threads
// (abandoned first, they end at their next check), so that none outlives
// the states it reaches. Each step tolerates being repeated.
#pragma once

#include "platform/shell/shell.h"
#include "src/desktop_api.h"

namespace tessaline::lib {

// The operations the hooks call, in the owners' modules. The managed form
// reaches the six managed states through the application handle; tests put
// a sequence-recording form in its place.
class ShutdownSteps {
 public:
  virtual ~ShutdownSteps() = default;
  // Tells the tasks that ask whether window "main" still exists that it
  // does not.
  virtual void note_main_window_closed() = 0;
  virtual void cancel_pending_org_sign_in() = 0;
  virtual void cancel_pending_google_sign_in() = 0;
  virtual void shutdown_local_ai_owner() = 0;
  virtual void release_owned_slot() = 0;
  virtual void reset_personal_ai_owner() = 0;
  virtual void request_service_sign_in_cancel() = 0;
  virtual void stop_live_sends() = 0;
  virtual void shutdown_all_sessions() = 0;
  virtual void close_command_broker() = 0;
  virtual void close_batch_broker() = 0;
  virtual void close_audit_archive_requests() = 0;
  virtual bool local_ai_runtime_busy() = 0;
  // True only for the first caller in the process.
  virtual bool claim_exit_wait() = 0;
  // Starts wait_then_exit as a blocking task whose handle nobody keeps.
  virtual void start_exit_wait() = 0;
};

class ManagedShutdownSteps final : public ShutdownSteps {
 public:
  explicit ManagedShutdownSteps(shell::AppHandle app) : app_(std::move(app)) {}
  void note_main_window_closed() override;
  void cancel_pending_org_sign_in() override;
  void cancel_pending_google_sign_in() override;
  void shutdown_local_ai_owner() override;
  void release_owned_slot() override;
  void reset_personal_ai_owner() override;
  void request_service_sign_in_cancel() override;
  void stop_live_sends() override;
  void shutdown_all_sessions() override;
  void close_command_broker() override;
  void close_batch_broker() override;
  void close_audit_archive_requests() override;
  bool local_ai_runtime_busy() override;
  bool claim_exit_wait() override;
  void start_exit_wait() override;

 private:
  shell::AppHandle app_;
};

// Starting, held, or stopping (tested in that order), read even through a
// poisoned slot lock.
bool local_ai_runtime_busy(desktop_api::DesktopApiClient& client);

void on_window_event(ShutdownSteps& steps, const shell::Window& window,
                     const shell::WindowEvent& event);
void on_run_event(ShutdownSteps& steps, shell::RunEvent& event);
// The ordered shutdown that both the exit request and the exit event run.
void run_shutdown_sequence(ShutdownSteps& steps);

// Releases the slot, then every 10 ms tests the runtime until it is idle (no
// upper limit), then asks the application to exit with status 0.
void wait_then_exit(shell::AppHandle app);

// The hooks as the shell takes them.
void on_window_event(const shell::AppHandle& app, const shell::Window& window,
                     const shell::WindowEvent& event);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

}  // namespace tessaline::lib
