/*
 * Starts, grows and stops the runtime's thread pools, and passes keyring reads from one pool to
 * another. Each thread records its pool in a thread-local pointer, through which BodyRunning and
 * run_keyring_read find it. BodyRunning counts the bodies in progress, and that count decides when
 * a pool adds a thread. Shutdown ends the keyring pool after those whose bodies may be waiting on
 * it.
 */
#include "platform/shell/runtime.h"

#include <future>
#include <optional>

#include "common/thread_check.h"
#include "platform/shell/session_turns.h"

namespace tessaline::shell {
namespace {

// The pool whose thread this is, set for the thread's whole life.
thread_local void* current_pool = nullptr;

}  // namespace

// A limit below the thread count is raised to it: 4 threads with limit 0 give a pool fixed at 4.
Runtime::Pool::Pool(std::size_t threads, std::size_t limit, Waits waits, Pool* keyring)
    : work_(context_.get_executor()),
      waits_(waits),
      limit_(limit > threads ? limit : threads),
      keyring_(keyring) {
  auto held = threads_.lock();
  (*held)->running.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) start_thread(**held);
}

void Runtime::Pool::start_thread(Threads& threads) {
  threads.running.emplace_back([this] {
    current_pool = this;
    // These marks live on the thread's own stack, so they hold until run() returns, which work_
    // delays until stop().
    std::optional<thread_check::SharedThreadScope> shared;
    std::optional<thread_check::NoWaitScope> no_wait;
    std::optional<thread_check::KeyringThreadScope> keyring;
    if (waits_ != Waits::kTheStore) shared.emplace();
    if (waits_ == Waits::kNothing) no_wait.emplace();
    if (waits_ == Waits::kTheKeyring) keyring.emplace();
    context_.run();
  });
  started_.store(threads.running.size());
}

Runtime::Pool* Runtime::Pool::current() noexcept {
  return static_cast<Pool*>(current_pool);
}

void Runtime::Pool::body_started() noexcept {
  const std::size_t busy = busy_.fetch_add(1) + 1;
  // With 2 threads and limit 4, the second running body makes busy 2 and a third thread starts. A
  // pool at its limit returns here without locking.
  if (busy < started_.load() || started_.load() >= limit_) return;
  auto held = threads_.lock();
  // Checked again under the lock, since another body may have grown the pool meanwhile.
  if (!held || (*held)->joining || (*held)->running.size() >= limit_ ||
      busy < (*held)->running.size())
    return;
  try {
    start_thread(**held);
  } catch (...) {
    // No thread to be had: the bodies queue for the ones there are.
  }
}

void Runtime::Pool::join() {
  std::vector<std::thread> running;
  {
    auto held = threads_.lock_through_poison();
    held->joining = true;
    // Joined outside the lock, because a body still running may need it in body_started. A
    // repeated join finds an empty list.
    running.swap(held->running);
  }
  for (std::thread& thread : running)
    if (thread.joinable()) thread.join();
}

Runtime::Runtime(const RuntimeOptions& options)
    : keyring_(options.keyring_threads, options.keyring_threads, Waits::kTheKeyring, nullptr),
      workers_(options.worker_threads, options.worker_threads, Waits::kAnythingButTheStore,
               &keyring_),
      blocking_(options.blocking_threads, options.blocking_threads_limit,
                Waits::kAnythingButTheStore, &keyring_),
      storage_(options.storage_threads, options.storage_threads, Waits::kTheStore, &keyring_),
      sessions_(options.session_threads, options.session_threads, Waits::kNothing, &keyring_),
      session_turns_(std::make_unique<SessionTurns>(sessions_.executor())) {}

Runtime::~Runtime() {
  shutdown();
  // No pool thread is left to run a turn while the turns are destroyed.
  session_turns_.reset();
}

void Runtime::shutdown() {
  // All four are stopped before the first join, so none takes up queued work while another is
  // awaited.
  workers_.stop();
  blocking_.stop();
  storage_.stop();
  sessions_.stop();
  workers_.join();
  blocking_.join();
  storage_.join();
  sessions_.join();
  // Last: a body that ran to its end above may have waited for a read here.
  keyring_.stop();
  keyring_.join();
}

void run_keyring_read(const std::function<void()>& read) {
  Runtime::Pool* pool = Runtime::Pool::current();
  // A keyring thread reads in place: waiting for its own pool could block the only thread able to
  // answer.
  if (pool == nullptr || pool->keyring() == nullptr) {
    read();
    return;
  }
  // Shared with the read, which may still be leaving set_value when this
  // thread has its answer and goes.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> answered = done->get_future();
  // Borrowing `read` is sound because the caller stays in get() until the promise is set.
  asio::post(pool->keyring()->executor(), [&read, done] {
    const detail::BodyRunning running;
    try {
      read();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  answered.get();
}

namespace detail {

BodyRunning::BodyRunning() noexcept : pool_(Runtime::Pool::current()) {
  if (pool_ != nullptr) pool_->body_started();
}

BodyRunning::~BodyRunning() {
  if (pool_ != nullptr) pool_->body_ended();
}

}  // namespace detail
}  // namespace tessaline::shell
