#include "src/lib/run.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/exit_signals.h"
#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/http_client.h"
#include "src/lib/app_owners.h"
#include "src/lib/dispatch.h"
#include "src/lib/hooks.h"
#include "src/lib/shell_access.h"
#include "src/terminal/session/session.h"
#include "src/terminal_audit.h"
#include "terminal-policy/src/boundary.h"

namespace tessaline::lib {
namespace {

// What an open of a recording key in progress at the end gets to finish:
// its credential-store read is bounded to a few seconds.
constexpr std::chrono::milliseconds kKeyOpenEndTime{5000};

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Where an exit signal goes: while the application is built, nowhere (the
// program ends at once: no window, session or recording is open yet); once
// it runs, to the session's close.
class ExitSignalTarget {
 public:
  // On the signal reader's thread.
  void signalled() {
    std::lock_guard lock(mutex_);
    if (!application_) end_process(kSignalledDuringStartStatus);
    // Every request to a peer is abandoned once the session lets go, so
    // that none holds the shutdown (a peer that trickles passes any
    // low-speed floor); the window's page still stops its recordings before
    // that.
    application_->close_session(http_client::abandon_every_transfer);
  }
  // On the starting thread, once the application can close its session.
  void attach(shell::Application& application) {
    std::lock_guard lock(mutex_);
    application_ = &application;
  }

 private:
  // The program ends as it does on a close asked for before anything is
  // open: in order, with nothing left to do.
  static constexpr int kSignalledDuringStartStatus = 0;
  std::mutex mutex_;                           // guards application_; a leaf lock
  shell::Application* application_ = nullptr;  // lives until the process ends
};

struct ContextJob {
  std::function<Result<shell::AppContext>()> create;
  std::optional<Result<shell::AppContext>> outcome;
};

void* context_thread_main(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), "create-context");
  try {
    job->outcome = job->create();
  } catch (const std::exception& fault) {
    job->outcome = fail(fault.what());
  } catch (...) {
    job->outcome = fail("unknown fault");
  }
  return nullptr;
}

// Builds the context on its own thread with the given stack and joins it.
Result<shell::AppContext> build_context_on_thread(const StartupParts& parts) {
  // The stored front-end tables are made here and moved into the thread.
  std::function<Result<shell::AppContext>()> generated = [assets = stored_front_end_tables()] {
    return generated_shell_context(assets);
  };
  ContextJob job{parts.create_generated_context ? parts.create_generated_context : generated,
                 std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, parts.context_stack_bytes);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attributes, context_thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (status != 0) {
    return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(status));
  }
  pthread_join(thread, nullptr);
  if (!job.outcome || !*job.outcome) {
    const std::string why = job.outcome ? job.outcome->error().message : "no result";
    std::fprintf(stderr, "tessaline: creating the generated context failed: %s\n", why.c_str());
    end_process(kFatalStatus);
  }
  return std::move(**job.outcome);
}

}  // namespace

Result<void> setup_app(const shell::AppHandle&) {
  return {};
}

Result<std::unique_ptr<shell::Application>> start(shell::Builder& builder,
                                                  const StartupParts& parts) {
  builder.plugin(shell::Plugin::kDialog);

  auto client = parts.new_desktop_api_client();
  if (!client) {
    return fail("desktop API client initialization failed: " + client.error().message);
  }
  // The client is their one owner from here on; the command handler keeps
  // the commands' shared handles of them, and the application keeps the
  // handler as long as its managed states. They stay out of the managed
  // states: each is reached through the client or through dispatch.
  const auto owners = std::make_shared<const AppOwners>(hand_session_owners(**client));
  if (parts.on_owners) parts.on_owners(*owners);
  // A refused registration would mean a type registered twice: a program fault.
  auto registered = [](Result<void> outcome) -> Result<void> {
    if (!outcome) return fail("registering managed state failed: " + outcome.error().message);
    return {};
  };
  TRY(registered(builder.manage(std::move(*client))));
  TRY(registered(builder.manage(terminal::session::new_session_host())));
  TRY(registered(builder.manage(std::make_unique<terminal_command_broker::Broker>())));
  TRY(registered(builder.manage(std::make_unique<terminal_batch_broker::Broker>())));
  TRY(registered(builder.manage(std::make_unique<terminal_audit::AuditHost>())));
  TRY(registered(builder.manage(std::make_unique<policy::PolicyBoundary>())));

  if (parts.command_handler) {
    builder.invoke_handler(
        [owners, handler = parts.command_handler](
            const shell::AppHandle& app, shell::Invoke& call) { return handler(app, call); });
    if (parts.direct_handler) builder.direct_handler(parts.direct_handler);
  } else {
    CommandServices services = program_command_services();
    services.owners = owners.get();
    auto table = std::make_shared<const CommandTable>(build_command_table(services));
    builder.invoke_handler([owners, table](const shell::AppHandle& app, shell::Invoke& call) {
      return dispatch_with(*table, app, call);
    });
    builder.direct_handler(
        [owners, table](const shell::AppHandle& app, const shell::DirectCall& call,
                        std::string& value) {
          return dispatch_direct_with(*table, app, call, value);
        },
        [table](const shell::DirectCall& call) -> std::optional<std::string_view> {
          const CommandEntry* entry = find_command(*table, call.command);
          if (entry == nullptr || !entry->direct || entry->direct_key == nullptr)
            return std::nullopt;
          return entry->direct_key(call.args);
        });
  }
  builder.on_window_event(
      [](const shell::AppHandle& app, const shell::Window& window,
         const shell::WindowEvent& event) { on_window_event(app, window, event); });
  builder.setup(setup_app);

  shell::AppContext context = TRY(build_context_on_thread(parts));

  auto app = builder.build(std::move(context));
  if (!app) return fail("building the application failed: " + app.error().message);
  return std::move(*app);
}

void run(shell::Builder& builder, const StartupParts& parts,
         const std::function<void(shell::Application&)>& on_built) {
  // Caught from here on, and read from here on: a signal during the build
  // (a toolkit that waits for a bus, a display that never answers) ends
  // the program there, while nothing is open yet; one held since main's
  // start lands in the handler now and is read the same way.
  auto signals = platform::ExitSignals::install();
  if (!signals) std::fprintf(stderr, "tessaline: %s\n", signals.error().message.c_str());
  const auto target = std::make_shared<ExitSignalTarget>();
  if (signals) {
    if (auto watched = (*signals)->start([target](int) { target->signalled(); }); !watched) {
      std::fprintf(stderr, "tessaline: %s\n", watched.error().message.c_str());
      // The signals take their default action again.
      signals->reset();
    }
  }
  auto app = start(builder, parts);
  if (!app) {
    std::fprintf(stderr, "tessaline: %s\n", app.error().message.c_str());
    end_process(kFatalStatus);
  }
  if (on_built) on_built(**app);
  // From here a signal ends the session as its user would: the ordered
  // shutdown and the exit rules run as on the window's close or the end of
  // input.
  target->attach(**app);
  const int status = (*app)->run(
      [](const shell::AppHandle& handle, shell::RunEvent& event) { on_run_event(handle, event); });
  // Tasks still running are abandoned with the runtime, as when the
  // process ends on the desktop; but not inside a recording key's open,
  // whose crash lock would then refuse that workspace's recordings in every
  // later run.
  if (!end_recording_key_opens(kKeyOpenEndTime))
    std::fputs("tessaline: a recording key's open did not end in time; its lock stays\n", stderr);
  end_process(status);
}

}  // namespace tessaline::lib
