// The diagnosis request lifecycle: what a begin admits, the single flight
// and the generation bound, the six currency tests, the one original
// response claim, exactly-once completion, and what dropping each guard and
// the last handle does.
#include "src/terminal/diagnosis/diagnosis_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/terminal/diagnosis/bound_diagnosis.h"
#include "tests/terminal/diagnosis/local_ai_fixture.h"

namespace tessaline::terminal::diagnosis_request {
namespace {
namespace diagnosis_request_test {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// A request goes from open through attempting to completed or abandoned, and these tests push it
// along those paths by hand. Fixture supplies the clock, the flight, the account counter and a
// matching binding, and its begin() yields a request handle together with a cancel guard.
// Destroying a handle or guard often has an effect of its own, so the inner blocks, the reset()
// calls and the lifetime of locals are part of what is tested. Time moves only when a test
// advances StepClock or queues instants in SequenceClock, which makes deadlines exact to the
// nanosecond. The last two tests race threads over the shared flight.
constexpr std::string_view kBusy = "Another diagnosis request is still finishing.";
constexpr std::string_view kInvalid = "Diagnosis request lifetime or account invalid.";
constexpr std::string_view kExhausted = "Diagnosis generation capacity exhausted. Restart the app.";
constexpr std::string_view kCannotComplete = "Diagnosis request cannot complete again.";

const std::string kRequestId(64, 'a');

// A monotonic clock the test moves; readable from many threads.
class StepClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  // The count is kept as a bare integer because a time_point cannot be changed atomically with
  // fetch_add; it is wrapped again on each read.
  SteadyTime steady_now() const override { return SteadyTime(SteadyTime::duration(ticks.load())); }
  void set(SteadyTime at) { ticks.store(at.time_since_epoch().count()); }
  // The nanosecond count is added to the ticks unconverted, so this relies on the steady clock's
  // own unit being the nanosecond. The starting value below relies on the same.
  void advance(std::chrono::nanoseconds by) { ticks.fetch_add(by.count()); }
  std::atomic<SteadyTime::rep> ticks{std::chrono::nanoseconds(1h).count()};
};

// Answers the queued instants one read at a time, then the last forever.
class SequenceClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  SteadyTime steady_now() const override {
    std::lock_guard hold(mutex);
    // At least one instant must be queued before the first read, since front() on an empty deque
    // is undefined. The value is copied before the pop removes it.
    const SteadyTime at = instants.front();
    if (instants.size() > 1) instants.pop_front();
    return at;
  }
  // Both members are mutable because steady_now() is const in the interface yet has to consume the
  // queue.
  mutable std::mutex mutex;
  mutable std::deque<SteadyTime> instants;
};

session::Binding a_binding(std::uint64_t generation = 4) {
  return testing::local_ai_binding(generation);
}

// A set of parts from which a begin succeeds. The clock is declared before the flight that reads
// it, so it is constructed first and destroyed last. The counter starts at 4 to equal the account
// generation of a_binding(); a test that moves either one makes the binding out of date.
struct Fixture {
  StepClock clock;
  std::shared_ptr<DiagnosisFlight> flight = std::make_shared<DiagnosisFlight>(clock);
  std::shared_ptr<std::atomic<std::uint64_t>> counter =
      std::make_shared<std::atomic<std::uint64_t>>(4);
  session::Binding binding = a_binding();

  // The default of 120 seconds is also the longest lifetime a begin admits, so tests that advance
  // the clock by 120s land exactly on the deadline.
  Result<BegunDiagnosisRequest> begin(std::chrono::nanoseconds lifetime = 120s,
                                      std::string_view id = kRequestId) {
    return begin_diagnosis_request(flight, binding, counter, id, lifetime);
  }
  // For tests that expect a begin to succeed. It uses EXPECT because the ASSERT macros return
  // without a value and so do not compile in a function that returns one.
  BegunDiagnosisRequest begun() {
    auto begun = begin();
    EXPECT_TRUE(begun.has_value()) << begun.error().message;
    return std::move(*begun);
  }
};

using testing::message_of;

// An id must be exactly 64 lower-case hexadecimal characters and a lifetime must lie between 1 ns
// and 120 s, both included. Each row breaks one rule and leaves the others satisfied; in the last
// row the counter reads 5 while the binding still says 4.
TEST(DiagnosisRequestLifecycle,
     ABeginAdmitsOnlyAWellFormedIdALifetimeUpTo120sAndTheCurrentAccount) {
  struct Case {
    const char* name;
    std::string id;
    std::chrono::nanoseconds lifetime;
    std::uint64_t counter;
    bool admitted;
  };
  const std::string upper = std::string(63, 'a') + "A";
  const Case cases[] = {
      {"120 s exactly", kRequestId, 120s, 4, true},
      {"1 ns", kRequestId, 1ns, 4, true},
      {"120 s and 1 ns", kRequestId, 120s + 1ns, 4, false},
      {"121 s", kRequestId, 121s, 4, false},
      {"zero", kRequestId, 0s, 4, false},
      {"negative", kRequestId, -1ns, 4, false},
      {"upper-case digit", upper, 60s, 4, false},
      {"63 characters", std::string(63, 'a'), 60s, 4, false},
      {"65 characters", std::string(65, 'a'), 60s, 4, false},
      {"not hexadecimal", std::string(63, 'a') + "g", 60s, 4, false},
      {"digits and letters", "0123456789abcdef" + std::string(48, 'f'), 60s, 4, true},
      {"account moved on", kRequestId, 60s, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.counter->store(c.counter);
    auto begun = f.begin(c.lifetime, c.id);
    ASSERT_EQ(begun.has_value(), c.admitted);
    if (c.admitted) {
      EXPECT_EQ(begun->request->generation, 1u);
      EXPECT_EQ(begun->request->request_id, c.id);
      // Equality is exact here because StepClock stands still between the begin and this read.
      EXPECT_EQ(begun->request->deadline, f.clock.steady_now() + c.lifetime);
      EXPECT_TRUE(f.flight->diagnosis_in_flight.load());
    } else {
      // A refusal must leave no trace: the flight is not busy and the generation is still 0, so a
      // later valid begin would get generation 1.
      EXPECT_EQ(begun.error().message, kInvalid);
      EXPECT_FALSE(f.flight->diagnosis_in_flight.load());
      EXPECT_EQ(f.flight->diagnosis_generation.load(), 0u);
    }
  }
}

// With the clock one second below its largest value, adding 2 s would overflow the signed count,
// so the begin has to notice this before it adds. Adding 1 s reaches the maximum without passing
// it and is admitted. That second begin also shows that the refused one did not leave the flight
// busy.
TEST(DiagnosisRequestLifecycle, ADeadlinePastTheClocksRangeIsRefused) {
  Fixture f;
  f.clock.set(SteadyTime::max() - 1s);
  auto begun = f.begin(2s);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().message, "Diagnosis deadline unavailable.");
  EXPECT_FALSE(f.flight->diagnosis_in_flight.load());
  ASSERT_TRUE(f.begin(1s).has_value());  // reaches the largest instant exactly
}

// Each row keeps one thing alive after the begun request itself is gone, then tries a second
// begin. The request handle and the two guards made from it hold the flight; a snapshot and the
// cancel guard do not.
TEST(DiagnosisRequestLifecycle,
     EveryHandleOfTheRequestKeepsTheSingleFlightBusyUntilTheLastIsDropped) {
  struct Case {
    const char* name;
    // Keeps something of the begun request; true when it holds the request.
    std::function<std::function<void()>(BegunDiagnosisRequest&, Fixture&)> keep;
    bool busy;
  };
  const Case cases[] = {
      {"the request",
       [](BegunDiagnosisRequest& b, Fixture&) { return [held = b.request] { (void)held; }; }, true},
      {"an attempt guard",
       [](BegunDiagnosisRequest& b, Fixture&) {
         // The guard goes into a shared_ptr because std::function needs a copyable callable.
         // Copies of the closure then share one guard, and the guard is destroyed with the last
         // copy.
         auto guard = std::make_shared<DiagnosisAttemptGuard>(*start_diagnosis_attempt(b.request));
         return [guard] { (void)guard; };
       },
       true},
      {"an original-response guard",
       [](BegunDiagnosisRequest& b, Fixture& f) {
         auto guard = std::make_shared<OriginalResponseGuard>(
             *claim_original_response_attempt(b.request, f.binding, kRequestId));
         return [guard] { (void)guard; };
       },
       true},
      {"a snapshot",
       [](BegunDiagnosisRequest& b, Fixture&) {
         return [snapshot = snapshot_diagnosis_request(*b.request)] { (void)snapshot; };
       },
       false},
      {"the cancel guard",
       [](BegunDiagnosisRequest& b, Fixture&) {
         auto guard = std::make_shared<DiagnosisCancelGuard>(std::move(b.cancel_guard));
         return [guard] { (void)guard; };
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Declared outside the block so that it outlives begun. When the block ends, whatever kept
    // still holds is all that remains of the first request.
    std::function<void()> kept;
    {
      BegunDiagnosisRequest begun = f.begun();
      kept = c.keep(begun, f);
    }
    auto second = f.begin();
    if (c.busy) {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message, kBusy);
      EXPECT_EQ(f.flight->diagnosis_generation.load(), 1u);  // no generation drawn
      kept = nullptr;                                        // the last handle goes
      EXPECT_FALSE(f.flight->diagnosis_in_flight.load());
      second = f.begin();
    }
    ASSERT_TRUE(second.has_value()) << second.error().message;
    // The second admitted request gets generation 2 in each row, including those where a begin was
    // refused as busy in between.
    EXPECT_EQ(second->request->generation, 2u);
  }
}

// The largest generation is 9,007,199,254,740,991, the top of the range in which a double holds
// each integer exactly. Starting one below it, the next begin receives the largest value and is
// fully usable; the one after that is refused.
TEST(DiagnosisRequestLifecycle, GenerationsStopAtTwoToThe53MinusOne) {
  Fixture f;
  constexpr std::uint64_t kLargest = (std::uint64_t{1} << 53) - 1;
  f.flight->diagnosis_generation.store(kLargest - 1);
  {
    // The inner block ends this request before the next begin. Were it still alive, that begin
    // would be refused as busy and never reach the capacity check.
    BegunDiagnosisRequest begun = f.begun();
    EXPECT_EQ(begun.request->generation, kLargest);
    EXPECT_TRUE(check_diagnosis_request_current(*begun.request, f.binding).has_value());
  }
  auto after = f.begin();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, kExhausted);
  EXPECT_FALSE(f.flight->diagnosis_in_flight.load());
  EXPECT_EQ(f.flight->diagnosis_generation.load(), kLargest);
  // Drawing without a begin meets the same bound. The stored value stays at the largest instead of
  // wrapping or creeping past it, so repeated attempts keep failing.
  auto direct = next_diagnosis_generation(*f.flight);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message, kExhausted);
  EXPECT_EQ(f.flight->diagnosis_generation.load(), kLargest);
}

// The rows cover the given binding, the account counter, cancellation, the deadline, the attempt
// state and the newest generation. Each failure yields the same sentence, so a caller cannot tell
// from the message which test ended the request.
TEST(DiagnosisRequestLifecycle, EachOfTheSixCurrencyTestsEndsTheRequest) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, BegunDiagnosisRequest&, session::Binding&)> change;
    bool current;
  };
  // Builds a row that damages one text field of the given binding through a pointer to member. The
  // pointer is captured by value because the row outlives this call.
  auto field_case = [](const char* name, std::string session::Binding::*member) {
    return Case{name,
                [member](Fixture&, BegunDiagnosisRequest&, session::Binding& given) {
                  given.*member += "x";
                },
                false};
  };
  const Case cases[] = {
      {"nothing changed", [](Fixture&, BegunDiagnosisRequest&, session::Binding&) {}, true},
      field_case("origin", &session::Binding::origin),
      field_case("tenant", &session::Binding::tenant_id),
      field_case("workspace", &session::Binding::workspace_id),
      field_case("owner", &session::Binding::owner_id),
      field_case("device", &session::Binding::device_id),
      field_case("session", &session::Binding::session_id),
      {"the given binding's account generation",
       [](Fixture&, BegunDiagnosisRequest&, session::Binding& given) {
         given.account_generation += 1;
       },
       false},
      {"the account counter moved",
       [](Fixture& f, BegunDiagnosisRequest&, session::Binding&) { f.counter->fetch_add(1); },
       false},
      {"cancelled",
       [](Fixture&, BegunDiagnosisRequest& b, session::Binding&) {
         b.request->state->cancel->cancel();
       },
       false},
      {"one nanosecond before the deadline",
       [](Fixture& f, BegunDiagnosisRequest&, session::Binding&) { f.clock.advance(60s - 1ns); },
       true},
      {"at the deadline",
       [](Fixture& f, BegunDiagnosisRequest&, session::Binding&) { f.clock.advance(60s); }, false},
      {"attempting",
       [](Fixture&, BegunDiagnosisRequest& b, session::Binding&) {
         // Being attempted does not end a request: open and attempting are both current, abandoned
         // and completed are not.
         b.request->state->attempt.store(Attempt::kAttempting);
       },
       true},
      {"abandoned",
       [](Fixture&, BegunDiagnosisRequest& b, session::Binding&) {
         b.request->state->attempt.store(Attempt::kAbandoned);
       },
       false},
      {"completed",
       [](Fixture&, BegunDiagnosisRequest& b, session::Binding&) {
         b.request->state->attempt.store(Attempt::kCompleted);
       },
       false},
      {"a newer generation drawn",
       [](Fixture& f, BegunDiagnosisRequest&, session::Binding&) {
         // Draws a generation directly, because a second begin would be refused as busy while this
         // request is alive.
         ASSERT_TRUE(next_diagnosis_generation(*f.flight).has_value());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BegunDiagnosisRequest begun = *f.begin(60s);
    // A copy, so that a row can alter the binding handed to the checks while the fixture's own
    // stays as the request was begun with it.
    session::Binding given = f.binding;
    c.change(f, begun, given);
    const std::string expected =
        c.current ? "ok" : "Diagnosis request cancelled, expired or account changed.";
    EXPECT_EQ(message_of(check_diagnosis_request_current(*begun.request, given)), expected);
    // With the right id the identity check adds nothing, so it must give the same answer as the
    // currency check in each row.
    EXPECT_EQ(message_of(check_local_request_review_identity(*begun.request, given, kRequestId)),
              expected);
  }
}

TEST(DiagnosisRequestLifecycle, TheReviewIdMustBeTheRequestIdAfterTheCurrencyTest) {
  Fixture f;
  BegunDiagnosisRequest begun = f.begun();
  const std::string other(64, 'b');
  EXPECT_EQ(message_of(check_local_request_review_identity(*begun.request, f.binding, other)),
            "Local request review identity changed.");
  // The first 63 characters of the right id are refused too, so a matching prefix is not enough.
  EXPECT_EQ(message_of(check_local_request_review_identity(
                *begun.request, f.binding, std::string_view(kRequestId).substr(0, 63))),
            "Local request review identity changed.");
  // Now both the account and the id are wrong, and the currency sentence is the one returned. This
  // fixes the order of the two checks.
  f.counter->fetch_add(1);
  EXPECT_EQ(message_of(check_local_request_review_identity(*begun.request, f.binding, other)),
            "Diagnosis request cancelled, expired or account changed.");
}

TEST(DiagnosisRequestLifecycle, TheOriginalResponseIsClaimedOnceAndAnArmedGuardCancelsWhenDropped) {
  Fixture f;
  BegunDiagnosisRequest begun = f.begun();
  // A claim under the wrong id is refused without using up the single claim, which is why the next
  // one with the right id still succeeds.
  auto wrong = claim_original_response_attempt(begun.request, f.binding, std::string(64, 'c'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "Local request review identity changed.");
  {
    auto guard = claim_original_response_attempt(begun.request, f.binding, kRequestId);
    ASSERT_TRUE(guard.has_value()) << guard.error().message;
    EXPECT_TRUE(guard->armed());
    // Disarming tells the guard that its work ended well, so leaving the block does not cancel the
    // request.
    guard->disarm();
  }
  EXPECT_FALSE(begun.request->state->cancel->cancelled());  // disarmed: no cancel
  // The claim stays spent although its guard was disarmed and is gone. Only a new request can be
  // claimed again, hence the second fixture below.
  auto again = claim_original_response_attempt(begun.request, f.binding, kRequestId);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "This original response was already attempted.");

  // An armed guard dropped cancels, and leaves the attempt as it was.
  Fixture g;
  BegunDiagnosisRequest other = g.begun();
  { auto armed = *claim_original_response_attempt(other.request, g.binding, kRequestId); }
  EXPECT_TRUE(other.request->state->cancel->cancelled());
  EXPECT_EQ(other.request->state->attempt.load(), Attempt::kOpen);
}

TEST(DiagnosisRequestLifecycle, ARequestCompletesOnceAndOnlyFromAttempting) {
  Fixture f;
  BegunDiagnosisRequest begun = f.begun();
  // Completing straight from open is refused and leaves the request unharmed, so the attempt
  // started next still works. This differs from an attempting request that fails its tests, which
  // is abandoned.
  EXPECT_EQ(message_of(complete_diagnosis_request(begun.request, f.binding)), kCannotComplete);
  EXPECT_EQ(begun.request->state->attempt.load(), Attempt::kOpen);  // left open

  auto attempt = start_diagnosis_attempt(begun.request);
  ASSERT_TRUE(attempt.has_value());
  // The refused second start hands out no guard, so nothing is dropped here that could abandon the
  // attempt already running.
  EXPECT_FALSE(start_diagnosis_attempt(begun.request).has_value());  // already attempting
  EXPECT_EQ(message_of(complete_diagnosis_request(begun.request, f.binding)), "ok");
  EXPECT_EQ(begun.request->state->attempt.load(), Attempt::kCompleted);
  // A completed request is no longer current, so a second completion stops
  // at the currency test, and leaves the completion as it was.
  EXPECT_EQ(message_of(complete_diagnosis_request(begun.request, f.binding)),
            "Diagnosis request cancelled, expired or account changed.");
  EXPECT_EQ(begun.request->state->attempt.load(), Attempt::kCompleted);
  EXPECT_FALSE(begun.request->state->cancel->cancelled());
  attempt.reset();  // the guard's swap fails after a completion: nothing happens
  EXPECT_EQ(begun.request->state->attempt.load(), Attempt::kCompleted);

  // Dropping the last handle of a completed request does not cancel it.
  const DiagnosisRequestSnapshot snapshot = snapshot_diagnosis_request(*begun.request);
  // The attempt guard also held the request, so this is the last handle only because that guard
  // was reset above. The cancel guard in begun is still alive, which keeps the completed diagnosis
  // uncancelled and therefore current.
  begun.request.reset();
  EXPECT_FALSE(snapshot.state->cancel->cancelled());
  EXPECT_FALSE(f.flight->diagnosis_in_flight.load());
  EXPECT_TRUE(completed_diagnosis_is_current(snapshot, f.binding));
}

// Completion tests currency, swaps the state from attempting to completed, then tests again. A
// failure at either point must end in abandoned and cancelled; the sentence tells which of the two
// it was.
TEST(DiagnosisRequestLifecycle, ACompletionThatFailsItsTestsAbandonsAndCancels) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> before;  // before the completion
    bool second_test;                      // fails only after the swap
    std::string expected;
  };
  const Case cases[] = {
      {"account moved before", [](Fixture& f) { f.counter->fetch_add(1); }, false,
       "Diagnosis request cancelled, expired or account changed."},
      {"deadline passed before", [](Fixture& f) { f.clock.advance(120s); }, false,
       "Diagnosis request cancelled, expired or account changed."},
      {"deadline reached between the test and the swap", [](Fixture&) {}, true,
       "Diagnosis account changed at completion."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SequenceClock sequence;
    if (c.second_test) {
      // The begin reads once, its currency test once, the completion's
      // currency test once; the read after the swap is at the deadline.
      const SteadyTime start = f.clock.steady_now();
      // The request is begun with 120 s, so the fourth instant equals its deadline. The order of
      // reads is essential: one more clock read before the swap would bring the late instant into
      // the first test, and the other sentence would be returned.
      sequence.instants = {start, start, start, start + 120s};
      f.flight = std::make_shared<DiagnosisFlight>(sequence);
    }
    BegunDiagnosisRequest begun = f.begun();
    // The guard has to live until the completion, because dropping it would abandon the request
    // first.
    auto attempt = start_diagnosis_attempt(begun.request);
    c.before(f);
    EXPECT_EQ(message_of(complete_diagnosis_request(begun.request, f.binding)), c.expected);
    EXPECT_EQ(begun.request->state->attempt.load(), Attempt::kAbandoned);
    EXPECT_TRUE(begun.request->state->cancel->cancelled());
  }
}

TEST(DiagnosisRequestLifecycle, DroppingAnUnfinishedRequestCancelsItAndWakesEveryWaiter) {
  struct Case {
    const char* name;
    std::function<void(BegunDiagnosisRequest&)> end;
    Attempt after;
  };
  const Case cases[] = {
      {"last handle of an open request", [](BegunDiagnosisRequest& b) { b.request.reset(); },
       Attempt::kAbandoned},
      {"last handle of an attempting request",
       [](BegunDiagnosisRequest& b) {
         b.request->state->attempt.store(Attempt::kAttempting);
         b.request.reset();
       },
       Attempt::kAbandoned},
      {"an attempt guard",
       [](BegunDiagnosisRequest& b) { (void)start_diagnosis_attempt(b.request); },
       Attempt::kAbandoned},
      {"the cancel guard",
       [](BegunDiagnosisRequest& b) { DiagnosisCancelGuard gone = std::move(b.cancel_guard); },
       Attempt::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BegunDiagnosisRequest begun = f.begun();
    // The state is kept by its own pointer, since the request that led to it may be gone when the
    // results are read.
    const std::shared_ptr<DiagnosisAttemptState> state = begun.request->state;
    std::atomic<int> woken{0};
    auto first = state->cancel->on_cancel([&] { woken.fetch_add(1); });
    auto second = state->cancel->on_cancel([&] { woken.fetch_add(1); });
    std::atomic<bool> blocked_saw{false};
    // Whether this thread starts to wait before or after the cancel, it must see it. With the
    // largest instant as its limit no timeout can rescue it, so a lost wake-up shows as a join
    // that never returns.
    std::thread blocked([&] { blocked_saw = state->cancel->wait_until(SteadyTime::max()); });
    c.end(begun);
    blocked.join();
    EXPECT_TRUE(blocked_saw.load());
    EXPECT_EQ(woken.load(), 2);
    EXPECT_TRUE(state->cancel->cancelled());
    EXPECT_EQ(state->attempt.load(), c.after);
    state->cancel->cancel();  // again: nobody is woken twice
    EXPECT_EQ(woken.load(), 2);
    // A waiter that registers after the fact is woken at once.
    auto late = state->cancel->on_cancel([&] { woken.fetch_add(1); });
    EXPECT_EQ(woken.load(), 3);
  }
}

TEST(DiagnosisRequestLifecycle, ANewerRequestOrAnAccountChangeMakesACompletedDiagnosisStale) {
  Fixture f;
  // The retained reviews keep their cancel guards; the requests end.
  std::vector<DiagnosisCancelGuard> reviews;
  // Runs one request to completion and returns its snapshot. The return value is made before the
  // locals are destroyed, and their destruction then frees the flight for the next call.
  auto complete = [&] {
    BegunDiagnosisRequest begun = f.begun();
    auto attempt = start_diagnosis_attempt(begun.request);
    EXPECT_EQ(message_of(complete_diagnosis_request(begun.request, f.binding)), "ok");
    // The cancel guard must be moved out before begun is destroyed; otherwise its end would cancel
    // the diagnosis just completed and the snapshot would never be current.
    reviews.push_back(std::move(begun.cancel_guard));
    return snapshot_diagnosis_request(*begun.request);
  };
  const DiagnosisRequestSnapshot older = complete();
  EXPECT_TRUE(completed_diagnosis_is_current(older, f.binding));
  const DiagnosisRequestSnapshot newer = complete();  // a begin after the first ended
  EXPECT_FALSE(completed_diagnosis_is_current(older, f.binding));
  EXPECT_TRUE(completed_diagnosis_is_current(newer, f.binding));
  reviews.pop_back();  // the newer review dropped: its diagnosis is cancelled
  EXPECT_FALSE(completed_diagnosis_is_current(newer, f.binding));

  const DiagnosisRequestSnapshot third = complete();
  EXPECT_TRUE(completed_diagnosis_is_current(third, f.binding));
  // Currency is worked out from live values on each call and not remembered: moving the counter to
  // 5 makes the diagnosis stale, and moving it back to 4 makes it current again.
  f.counter->fetch_add(1);
  EXPECT_FALSE(completed_diagnosis_is_current(third, f.binding));
  f.counter->fetch_sub(1);
  EXPECT_TRUE(completed_diagnosis_is_current(third, f.binding));
  // The request's deadline still counts after completion. The clock has not moved in this test
  // until now, so 120 s reaches it exactly.
  f.clock.advance(120s);  // its deadline
  EXPECT_FALSE(completed_diagnosis_is_current(third, f.binding));

  // An open (never completed) request's snapshot is no completed diagnosis.
  Fixture g;
  BegunDiagnosisRequest open = g.begun();
  EXPECT_FALSE(
      completed_diagnosis_is_current(snapshot_diagnosis_request(*open.request), g.binding));
}

// The snapshot is current in each row, so a refusal comes from the one altered candidate field.
// The last row differs only in the case of its final letter, which shows that the state text is
// compared exactly.
TEST(DiagnosisRequestLifecycle, ACandidateMatchesOnlyTheCompletedRequestItNames) {
  struct Case {
    const char* name;
    std::function<void(BoundDiagnosisCandidate&)> change;
    bool matches;
  };
  const Case cases[] = {
      {"as completed", [](BoundDiagnosisCandidate&) {}, true},
      {"another review", [](BoundDiagnosisCandidate& c) { c.review_id = std::string(64, 'b'); },
       false},
      {"another generation", [](BoundDiagnosisCandidate& c) { c.runtime_generation += 1; }, false},
      {"another session", [](BoundDiagnosisCandidate& c) { c.binding.session_id = "other"; },
       false},
      {"another account generation",
       [](BoundDiagnosisCandidate& c) { c.binding.account_generation += 1; }, false},
      {"sources not rechecked",
       [](BoundDiagnosisCandidate& c) { c.source_check_state = "authenticated_sources_recheckeD"; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BegunDiagnosisRequest begun = f.begun();
    auto attempt = start_diagnosis_attempt(begun.request);
    ASSERT_EQ(message_of(complete_diagnosis_request(begun.request, f.binding)), "ok");
    const DiagnosisRequestSnapshot snapshot = snapshot_diagnosis_request(*begun.request);
    // Only four members are filled in; the rest keep their defaults, and the unchanged row still
    // matches, so the match does not depend on them.
    BoundDiagnosisCandidate candidate;
    candidate.binding = f.binding;
    candidate.review_id = kRequestId;
    candidate.runtime_generation = snapshot.generation;
    candidate.source_check_state = "authenticated_sources_rechecked";
    c.change(candidate);
    EXPECT_EQ(completed_diagnosis_matches_request(snapshot, candidate, f.binding), c.matches);
  }
}

// Eight threads make fifty attempts each, and a refused begin is not retried. The number admitted
// therefore varies from run to run, and the checks rest on relations that hold for any number: no
// overlap, at least one success and one generation for each success.
TEST(DiagnosisRequestLifecycle, RacingBeginsLetExactlyOneRequestLiveAtATime) {
  Fixture f;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> admitted{0};
  std::atomic<int> overlapping{0};
  std::atomic<int> alive{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Holds the threads until all eight have arrived, so that they contend from the first round.
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        auto begun = f.begin();
        if (!begun) {
          // A refusal for any reason but a busy flight adds 1000, which fails the zero check below
          // and stands apart from a few true overlaps.
          if (begun.error().message != kBusy) overlapping.fetch_add(1000);
          continue;
        }
        if (alive.fetch_add(1) != 0) overlapping.fetch_add(1);
        admitted.fetch_add(1);
        (void)check_diagnosis_request_current(*begun->request, f.binding);
        // The count must fall before begun is destroyed at the end of the round. If it fell
        // afterwards, another thread could begin in between, find the count still at 1 and report
        // an overlap that never happened.
        alive.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlapping.load(), 0);
  EXPECT_GE(admitted.load(), 1);
  // One generation per admitted request, without gaps.
  EXPECT_EQ(f.flight->diagnosis_generation.load(), static_cast<std::uint64_t>(admitted.load()));
  EXPECT_FALSE(f.flight->diagnosis_in_flight.load());
}

TEST(DiagnosisRequestLifecycle, RacingGenerationDrawsAreDistinctAndContiguous) {
  DiagnosisFlight flight;
  constexpr int kThreads = 8;
  constexpr int kDraws = 500;
  // Sized before the threads start, so each thread appends to its own inner vector and the outer
  // one never reallocates; no lock is needed.
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(*next_diagnosis_generation(flight));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : drawn) all.insert(mine.begin(), mine.end());
  // 8 times 500 gives 4000 draws. A set of 4000 distinct integers whose smallest is 1 and largest
  // is 4000 can have no gap, so these three checks together prove the numbers contiguous.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kDraws));
}

}  // namespace diagnosis_request_test
}  // namespace
}  // namespace tessaline::terminal::diagnosis_request
