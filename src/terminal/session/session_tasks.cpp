#include "src/terminal/session/session_tasks.h"

#include <openssl/crypto.h>

#include "src/terminal/session/flow.h"
#include "src/terminal/session/ipc.h"

namespace tessaline::terminal::session_tasks {

Result<Json> start_session_worker(session::Host& host, session::StartRequest request) {
  if (request.account->load() != request.binding.account_generation) {
    session::remove_file_quietly(request.connection_file);
    return fail("Terminal account changed before connection.");
  }
  const session::SessionHandle started =
      TRY(session::start_local_session(host, std::move(request)));
  const session::Diagnostics diagnostics = TRY(session::snapshot_session_state(*started));
  Json reply = Json::object();
  reply["binding"] = session::serialize_binding_to_value(started->binding());
  reply["pid"] = started->pid();
  reply["diagnostics"] = session::serialize_diagnostics_to_value(diagnostics);
  return reply;
}

Result<Json> close_control_session(session::Host& host, const session::SessionReference& reference,
                                   std::string_view attachment_id,
                                   std::uint64_t account_generation) {
  const session::SessionHandle found =
      TRY(session::resolve_control_session(host, reference, account_generation));
  TRY(session::close_session(host, found->binding(), account_generation, attachment_id));
  const session::Diagnostics diagnostics = TRY(session::snapshot_session_state(*found));
  Json reply = Json::object();
  reply["diagnostics"] = session::serialize_diagnostics_to_value(diagnostics);
  return reply;
}

std::optional<Result<Json>> try_control_session(session::Host& host,
                                                const session::SessionReference& reference,
                                                std::string_view attachment_id, Control& control,
                                                std::uint64_t account_generation) {
  std::optional<Result<session::SessionHandle>> found =
      session::try_resolve_control_session(host, reference, account_generation);
  if (!found) return std::nullopt;
  if (!*found) return fail(std::move(*found).error());
  session::LocalSession& target = ***found;
  auto* resize = std::get_if<ResizeControl>(&control);
  // The locks are tried in their order: a held one gives the turn back with
  // nothing done, a poisoned one is the control's answer.
  bool poisoned = false;
  const auto take = [&poisoned](auto& mutex, auto& guard) {
    using Tried = typename std::remove_reference_t<decltype(mutex)>::Tried;
    const Tried tried = mutex.try_lock(guard);
    poisoned = tried == Tried::kPoisoned;
    return tried == Tried::kLocked;
  };
  std::optional<PoisonableMutex<capture_runtime::SessionRecorder>::Guard> recorder;
  std::optional<PoisonableMutex<session::SessionState>::Guard> state;
  std::optional<PoisonableMutex<std::unique_ptr<platform::pty::PtyMaster>>::Guard> master;
  if ((resize != nullptr && !take(target.recording, recorder)) || !take(target.state, state) ||
      (resize != nullptr && !take(target.master, master))) {
    if (!poisoned) return std::nullopt;
    return fail("Terminal session state is unusable.");
  }
  session::SessionState& held = **state;
  const auto answer = [&]() -> Result<Json> {
    if (std::holds_alternative<InspectControl>(control)) {
      Json reply = Json::object();
      reply["binding"] = session::serialize_binding_to_value(target.binding());
      reply["pid"] = target.pid();
      reply["snapshot"] = session::serialize_snapshot_to_value(session::snapshot_screen(held));
      reply["diagnostics"] =
          session::serialize_diagnostics_to_value(session::snapshot_session_state(held));
      return reply;
    }
    if (auto* write = std::get_if<WriteControl>(&control)) {
      const Result<void> written =
          session::write_session_input(target, held, attachment_id, write->bytes);
      // The command's own copy of typed input is wiped at once, queued or not.
      OPENSSL_cleanse(write->bytes.data(), write->bytes.size());
      TRY(written);
    } else if (resize != nullptr) {
      TRY(session::resize_session(target, {**recorder, held, **master}, attachment_id,
                                  resize->size.cols, resize->size.rows));
    } else if (const auto* ack = std::get_if<AckControl>(&control)) {
      TRY(flow::apply_ack(held, attachment_id, ack->sequence, ack->end_offset));
    } else if (std::holds_alternative<DetachControl>(control)) {
      TRY(ipc::detach_session(held, attachment_id));
    } else {
      // A close waits for the session's threads: close_control_session.
      return fail("Terminal control worker failed.");
    }
    Json reply = Json::object();
    reply["diagnostics"] =
        session::serialize_diagnostics_to_value(session::snapshot_session_state(held));
    return reply;
  }();
  master.reset();
  state.reset();
  recorder.reset();
  // An acknowledgement or a detach may free the reader.
  if (std::holds_alternative<AckControl>(control) || std::holds_alternative<DetachControl>(control))
    target.wakeup.notify_all();
  return answer;
}

shell::DirectAnswer ack_session_in_place(session::Host& host,
                                         const session::SessionReference& reference,
                                         std::string_view attachment_id, AckControl ack,
                                         std::uint64_t account_generation, std::string& value) {
  const auto refused = [&value](std::string_view message) {
    value.assign(Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
    return shell::DirectAnswer::kRejected;
  };
  // The caller answers other sessions' calls after this one: it never waits
  // for a lock, which the session's reader holds while its output waits for
  // the recording store.
  const std::optional<Result<session::SessionHandle>> found =
      session::try_resolve_control_session(host, reference, account_generation);
  if (!found) return shell::DirectAnswer::kBusy;
  if (!*found) return shell::DirectAnswer::kNotTaken;
  session::LocalSession& target = ***found;
  {
    std::optional<PoisonableMutex<session::SessionState>::Guard> state;
    switch (target.state.try_lock(state)) {
      case PoisonableMutex<session::SessionState>::Tried::kBusy:
        return shell::DirectAnswer::kBusy;
      case PoisonableMutex<session::SessionState>::Tried::kPoisoned:
        return refused("Terminal session state is unusable.");
      case PoisonableMutex<session::SessionState>::Tried::kLocked:
        break;
    }
    if (auto acked = flow::apply_ack(**state, attachment_id, ack.sequence, ack.end_offset);
        !acked) {
      return refused(acked.error().message);
    }
    value.append(R"({"diagnostics":)");
    session::append_diagnostics_json(value, session::snapshot_session_state(**state));
    value.push_back('}');
  }
  target.wakeup.notify_all();
  return shell::DirectAnswer::kResolved;
}

}  // namespace tessaline::terminal::session_tasks
