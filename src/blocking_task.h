// The frame the terminal commands run their blocking work in: a task body
// that stops on an internal fault becomes the command's own sentence, and a
// command body that must wait (hosted API requests, dialogs, the credential
// store, session start) runs on the blocking pool while the command task
// awaits it, a device-key check among it (or that step of it, where the rest
// waits for the store or a dialog); one that waits for the recording store
// runs on the storage pool, and a terminal's own controls take their
// session's turns on the session pool (platform/shell/session_turns.h).
// No body runs on the keyring pool: the device-key read hands only itself
// there (shell::run_keyring_read), so its network requests never hold a read.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "platform/shell/runtime.h"

namespace tessaline::terminal {

// Runs one task body in place; a body that throws answers `failure`.
template <class F>
std::invoke_result_t<F&> run_task(std::string_view failure, F&& body) {
  try {
    return body();
  } catch (...) {
    return fail(std::string(failure));
  }
}

// Runs a whole command body on `pool` and awaits it; a body that could not
// run answers "command {name} failed".
template <class F>
asio::awaitable<Result<Json>> on_pool(shell::Executor pool, std::string_view command, F body) {
  auto joined = co_await shell::spawn_on(pool, std::move(body));
  if (!joined) co_return fail("command " + std::string(command) + " failed");
  co_return std::move(*joined);
}

// The same on the blocking pool.
template <class F>
asio::awaitable<Result<Json>> on_blocking_pool(shell::Runtime& runtime, std::string_view command,
                                               F body) {
  return on_pool(runtime.blocking(), command, std::move(body));
}

// The same on the storage pool, for a body that may wait for the recording
// store's lock.
template <class F>
asio::awaitable<Result<Json>> on_storage_pool(shell::Runtime& runtime, std::string_view command,
                                              F body) {
  return on_pool(runtime.storage(), command, std::move(body));
}

// The step of a command body that asks the hosted API and reads a device
// key (a binding or identity check), on the blocking pool, for a body whose
// other steps wait elsewhere (the recording store, a dialog): its Result, or
// `failure` when it could not run.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool_step(shell::Runtime& runtime,
                                                                std::string_view failure, F body) {
  auto joined = co_await shell::spawn_on(runtime.blocking(), std::move(body));
  if (!joined) co_return fail(std::string(failure));
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal
