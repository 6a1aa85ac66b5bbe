// The turns the terminals' controls take on the session pool: the controls
// of one session (one order key) run one at a time, in the order they were
// handed over, and the controls of different sessions run side by side. They
// are the keyed queue's items on that pool (keyed_queue.h), which the direct
// acknowledgements take on the shells' lanes too.
//
// A control's body never waits for its session: while what it needs is held
// (the session's state, which its reader holds for a moment with each chunk
// of output, and for seconds while that output waits for the recording
// store) it answers busy and gives its thread back. Its session's turn then
// waits for the queue's timer and back-off, and the same control is tried
// again before any later one of its key; every other session's controls go
// on meanwhile. So a held session delays only itself, however many sessions
// are held.
//
// Thread-safety: hand_over and take_turn from any thread. A turn handed
// over after the runtime's shutdown never runs; it is destroyed with the
// turns, and its awaiting command with it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/shell/asio.h"
#include "platform/shell/keyed_queue.h"

namespace tessaline::shell {

class SessionTurns {
 public:
  using Executor = asio::io_context::executor_type;

  // One control: try_run() does it and answers true, or answers false
  // without doing anything while its session is held. Its key is a view
  // that stays valid while the turn lives.
  class Turn {
   public:
    virtual ~Turn() = default;
    virtual std::string_view order_key() const = 0;
    virtual bool try_run() = 0;
  };

  explicit SessionTurns(Executor pool)
      : queue_(pool, [](Handed& handed) { return handed.turn->try_run(); }) {}
  SessionTurns(const SessionTurns&) = delete;
  SessionTurns& operator=(const SessionTurns&) = delete;
  ~SessionTurns() = default;

  void hand_over(std::unique_ptr<Turn> turn) { queue_.hand_over(Handed{std::move(turn)}); }
  // A control's place in the order the controls came, taken as its call
  // arrives (see queue_place.h); its turn is handed over in that place.
  QueuePlace take_place() { return queue_.take_place(); }
  void hand_over(const QueuePlace& place, std::unique_ptr<Turn> turn) {
    queue_.hand_over(place, Handed{std::move(turn)});
  }

 private:
  struct Handed {
    std::unique_ptr<Turn> turn;
    std::string_view order_key() const { return turn->order_key(); }
  };
  KeyedQueue<Handed> queue_;
};

namespace detail {

// A turn whose body answers std::optional<R> (nothing: busy) and whose
// result goes to an awaiting command through `handler`.
template <class F, class Handler, class R>
class AwaitedTurn final : public SessionTurns::Turn {
 public:
  AwaitedTurn(F body, Handler handler, std::optional<R>& result)
      : body_(std::move(body)), handler_(std::move(handler)), result_(result) {}

  std::string_view order_key() const override { return body_.order_key(); }

  bool try_run() override {
    bool ran = true;
    try {
      std::optional<R> done = body_();
      if (!done) return false;
      result_ = std::move(*done);
    } catch (...) {
      ran = false;
    }
    // The command resumes on its own executor, never on the session pool.
    const auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), ran]() mutable { handler(ran); });
    return true;
  }

 private:
  F body_;
  Handler handler_;
  std::optional<R>& result_;  // in the awaiting command's frame
};

}  // namespace detail

// Runs `body` (which answers std::optional<R>, nothing while its session is
// held, and names its session with `std::string_view order_key() const`) in
// its session's turn until it answers, and resumes the awaiting command with
// its answer; nothing when the body threw or never ran. With a place (taken
// as the call came) the turn keeps that place among its session's turns.
// Pass a named body, as with spawn_on.
template <class F>
asio::awaitable<std::optional<typename std::invoke_result_t<F&>::value_type>> take_turn(
    SessionTurns& turns, const QueuePlace& place, F body) {
  using R = typename std::invoke_result_t<F&>::value_type;
  std::optional<R> result;
  auto initiate = [&turns, &place, &body, &result](auto handler) {
    using Handler = decltype(handler);
    turns.hand_over(place, std::make_unique<detail::AwaitedTurn<F, Handler, R>>(
                               std::move(body), std::move(handler), result));
  };
  const bool ran = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      initiate, asio::use_awaitable);
  if (!ran) result.reset();
  co_return std::move(result);
}

template <class F>
asio::awaitable<std::optional<typename std::invoke_result_t<F&>::value_type>> take_turn(
    SessionTurns& turns, F body) {
  const QueuePlace none;
  co_return co_await take_turn(turns, none, std::move(body));
}

}  // namespace tessaline::shell
