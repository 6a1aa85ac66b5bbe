#include "src/terminal/session/commands.h"

#include <utility>
#include <variant>

#include "platform/shell/args.h"
#include "platform/shell/json_scan.h"
#include "platform/shell/session_turns.h"
#include "src/blocking_task.h"
#include "src/desktop_api.h"
#include "src/desktop_api/metadata.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/ipc.h"
#include "src/terminal/session/remote.h"
#include "src/terminal/session/session_tasks.h"
#include "src/terminal/session/shell_command.h"

namespace tessaline::terminal::commands {
namespace {

Result<void> check_dimensions(const Dimensions& size) {
  if (size.cols < 10 || size.cols > 500 || size.rows < 4 || size.rows > 300)
    return fail("Terminal dimensions must be 10–500 columns and 4–300 rows.");
  return {};
}

}  // namespace

Result<Json> terminal_start_now(const shell::AppHandle& app, const StartArgs& args,
                                const Services& services) {
  TRY(check_dimensions(args.size));
  auto& client = app.state<desktop_api::DesktopApiClient>();
  const binding::CheckedBinding checked = TRY(binding::check_session_device_binding(
      client, app.context().identifier, services.load_identity, args.reference, true));
  if (!checked.requester_access) return fail("Workspace is read-only for local terminal creation.");

  if (args.remote_id) {
    const remote::Profile profile = TRY(run_task("Connection store worker failed.", [&] {
      return remote::load_saved_remote_connection(services.credentials, app.context().identifier,
                                                  checked.binding, *args.remote_id);
    }));
    const binding::CheckedBinding again = TRY(binding::check_session_device_binding(
        client, app.context().identifier, services.load_identity, args.reference, true));
    if (session::verified_authority_differs(checked.binding, again.binding) ||
        !again.requester_access) {
      return fail("Terminal account or workspace changed during connection setup.");
    }
    // This platform opens no remote terminal: the start always ends here.
    return fail(remote::remote_terminal_unavailable(profile));
  }

  ShellCommand command = TRY(build_local_shell_command());
  auto& host = app.state<session::Host>();
  return run_task("Terminal start worker failed.", [&] {
    return session_tasks::start_session_worker(host, {.binding = checked.binding,
                                                      .account = client.account_counter(),
                                                      .command = std::move(command),
                                                      .cols = args.size.cols,
                                                      .rows = args.size.rows});
  });
}

Result<Json> terminal_attach_now(const shell::AppHandle& app, const AttachArgs& args,
                                 const Services& services) {
  auto& client = app.state<desktop_api::DesktopApiClient>();
  const binding::CheckedBinding checked = TRY(binding::check_session_device_binding(
      client, app.context().identifier, services.load_identity, args.reference, true));
  auto& host = app.state<session::Host>();
  const session::SessionHandle found =
      TRY(session::lookup_owned_session(host, checked.binding, checked.binding.account_generation));
  // Without requester access the view may only watch, whatever it asked.
  const bool read_only = args.read_only || !checked.requester_access;
  const ipc::Attachment attachment =
      TRY(ipc::attach_session(*found, read_only, ipc::channel_event_sender(args.output)));
  return ipc::serialize_attachment_to_value(attachment);
}

Result<Json> terminal_close_now(const shell::AppHandle& app, const ControlArgs& args) {
  TRY(binding::validate_binding_identity(args.reference));
  const std::uint64_t generation = app.state<desktop_api::DesktopApiClient>().account_generation();
  auto& host = app.state<session::Host>();
  return run_task("Terminal control worker failed.", [&] {
    return session_tasks::close_control_session(host, args.reference, args.attachment_id,
                                                generation);
  });
}

shell::DirectAnswer terminal_control_direct(const shell::AppHandle& app, std::string_view args,
                                            std::string& value) {
  namespace json_scan = shell::json_scan;
  const auto member = [args](std::string_view key) { return json_scan::member_text(args, key); };
  const auto control_text = member("control");
  const auto ack = control_text ? read_plain_ack(*control_text) : std::nullopt;
  if (!ack) return shell::DirectAnswer::kNotTaken;
  const auto attachment_text = member("attachmentId");
  const auto attachment_id =
      attachment_text ? json_scan::plain_string(*attachment_text) : std::nullopt;
  const auto reference_text = member("reference");
  if (!attachment_id || !reference_text) return shell::DirectAnswer::kNotTaken;
  // The reference a view names is the same from one acknowledgement to the
  // next: it is kept on each answering thread with its identity check, which
  // depends on its texts alone and is made again only when they change.
  struct Kept {
    session::SessionReference reference;
    bool valid = false;
  };
  thread_local Kept kept;
  bool changed = false;
  if (!session::read_plain_reference(*reference_text, kept.reference, changed)) {
    kept.valid = false;
    kept.reference = {};
    return shell::DirectAnswer::kNotTaken;
  }
  if (changed || !kept.valid)
    kept.valid = binding::validate_binding_identity(kept.reference).has_value();
  if (!kept.valid) return shell::DirectAnswer::kNotTaken;
  const std::uint64_t generation = app.state<desktop_api::DesktopApiClient>().account_generation();
  auto& host = app.state<session::Host>();
  return session_tasks::ack_session_in_place(host, kept.reference, *attachment_id, *ack, generation,
                                             value);
}

std::optional<std::string_view> terminal_control_direct_key(std::string_view args) {
  namespace json_scan = shell::json_scan;
  const auto control_text = json_scan::member_text(args, "control");
  if (!control_text || !read_plain_ack(*control_text)) return std::nullopt;
  const auto reference_text = json_scan::member_text(args, "reference");
  if (!reference_text) return std::nullopt;
  return json_scan::member_text(*reference_text, "session_id");
}

Result<Json> terminal_host_now(const shell::AppHandle& app, const HostArgs& args) {
  const std::string path =
      TRY(records::validate_terminal_scope(args.scope.tenant_id, args.scope.workspace_id));
  auto& client = app.state<desktop_api::DesktopApiClient>();
  const Json answer = TRY(desktop_api::terminal_metadata_request(client, args.origin, path,
                                                                 std::nullopt, std::nullopt));
  if (!binding::workspace_names_scope(answer, args.scope))
    return fail("Terminal workspace is unavailable.");
  auto& host = app.state<session::Host>();
  if (args.limit) {
    if (!binding::has_requester_role(answer["workspace"])) return fail("Workspace is read-only.");
    TRY(session::set_session_limit(host, *args.limit));
  }
  const session::SessionLimits limits = TRY(session::read_session_limits(host));
  const auto listed =
      TRY(session::list_scope_sessions(host, args.origin, args.scope.tenant_id,
                                       args.scope.workspace_id, client.account_generation()));
  Json sessions = Json::array();
  for (const auto& [session_id, diagnostics] : listed) {
    Json entry = Json::object();
    entry["session_id"] = session_id;
    entry["diagnostics"] = session::serialize_diagnostics_to_value(diagnostics);
    sessions.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["max_sessions"] = limits.limit;
  reply["session_count"] = limits.session_count;
  reply["sessions"] = std::move(sessions);
  return reply;
}

asio::awaitable<Result<Json>> terminal_start(command_call::CommandContext& call, StartArgs args,
                                             const Services& services) {
  auto body = [app = call.app, args = std::move(args), &services] {
    return terminal_start_now(app, args, services);
  };
  co_return co_await on_blocking_pool(call.app.runtime(), call.command, std::move(body));
}

asio::awaitable<Result<Json>> terminal_attach(command_call::CommandContext& call, AttachArgs args,
                                              const Services& services) {
  auto body = [app = call.app, args = std::move(args), &services] {
    return terminal_attach_now(app, args, services);
  };
  co_return co_await on_blocking_pool(call.app.runtime(), call.command, std::move(body));
}

namespace {

// One control's turn on the session pool, tried until its session can be
// had; its order key is the session it names.
struct ControlTurn {
  shell::AppHandle app;
  ControlArgs args;

  std::string_view order_key() const { return args.reference.session_id; }
  std::optional<Result<Json>> operator()() {
    const std::uint64_t generation =
        app.state<desktop_api::DesktopApiClient>().account_generation();
    auto& host = app.state<session::Host>();
    return run_task("Terminal control worker failed.", [&] {
      return session_tasks::try_control_session(host, args.reference, args.attachment_id,
                                                args.control, generation);
    });
  }
};

}  // namespace

asio::awaitable<Result<Json>> terminal_control(command_call::CommandContext& call,
                                               ControlArgs args) {
  // A terminal's write, resize, acknowledgement, detach and inspect take
  // their session's turns on the session pool: each waits for its own
  // session only, in the order its session's controls came (the place its
  // call took as it arrived, which a control refused here gives up as it
  // goes), and while that session is held (its output waiting for the
  // recording store) it holds no thread, so no other terminal's control
  // waits behind it; storage, network and dialog work never runs there. A
  // close waits for the session's threads to end, which may take as long as
  // its reader's wait for the storage, so it runs on the blocking pool,
  // where no storage work runs either, and gives its place up first.
  if (std::holds_alternative<ControlClose>(args.control)) {
    call.place.let_go();
    auto body = [app = call.app, args = std::move(args)] { return terminal_close_now(app, args); };
    co_return co_await on_blocking_pool(call.app.runtime(), call.command, std::move(body));
  }
  CO_TRY(binding::validate_binding_identity(args.reference));
  ControlTurn turn{call.app, std::move(args)};
  auto joined =
      co_await shell::take_turn(call.app.runtime().session_turns(), call.place, std::move(turn));
  if (!joined) co_return fail("command " + std::string(call.command) + " failed");
  co_return std::move(*joined);
}

asio::awaitable<Result<Json>> terminal_host(command_call::CommandContext& call, HostArgs args) {
  auto body = [app = call.app, args = std::move(args)] { return terminal_host_now(app, args); };
  co_return co_await on_blocking_pool(call.app.runtime(), call.command, std::move(body));
}

}  // namespace tessaline::terminal::commands
