// DesktopApiClient: the one client of the maker's hosted API and the
// managed state through which the window and exit hooks reach the owners of
// other subsystems' state.
//
// It holds the HTTP client of every bridge and metadata call, the signed-in
// session (the "quarrymint_session" cookie), the account generation that
// counts account changes, the local recording authorities verified online,
// the saved-sign-in restore flag, and the owners other subsystems keep their
// state in (src/desktop_api/session_owners.h), which it resets on an account
// change and stops when the window or the application goes. It sees those
// owners only through the operations it calls on them; the subsystems' own
// commands reach them through the services start-up gives dispatch.
//
// Thread-safety: every member is safe to use from many threads at once.
// Lock order: saved_mutex_, then restore_mutex_, then session_mutex_, then
// the locks taken in the account-change reset (the hooks' own, then
// authorities_mutex_). google_mutex_ comes before session_mutex_ when both
// are held; the organization sign-in slot's locks are taken only with
// neither held. No lock is held across a network wait, and only
// saved_mutex_ across a credential-store call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/clock.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/credential_store.h"
#include "src/desktop_api/saved_sign_in.h"
#include "src/desktop_api/session_owners.h"
#include "src/desktop_api/sign_in_platform.h"
#include "src/http_client.h"
#include "src/send_threads.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::desktop_api {

struct ClientOptions {
  // Where the saved sign-in lives; not owned, must outlive the client.
  platform::CredentialStore* credential_store = nullptr;
  // The hosted API base URL; the build's api_base_url() unless a test
  // points the client at another allowed origin.
  std::string api_base_url = desktop_api::api_base_url();
  const Clock* clock = &system_clock();
  http_client::Settings http;
  SignInPlatform sign_in;
};

class DesktopApiClient {
 public:
  // Start-up stops with "desktop API client initialization failed" when
  // this fails. Without a credential store every saved sign-in operation
  // reports the store as locked.
  static Result<std::unique_ptr<DesktopApiClient>> create(
      platform::CredentialStore* credential_store = nullptr);
  static Result<std::unique_ptr<DesktopApiClient>> make(ClientOptions options);

  // A client with the build's settings and no credential store, for hook
  // tests that subclass the client.
  DesktopApiClient();
  DesktopApiClient(const DesktopApiClient&) = delete;
  DesktopApiClient& operator=(const DesktopApiClient&) = delete;
  virtual ~DesktopApiClient();

  // Hands the client the owners it resets and stops. Start-up calls it once,
  // before the client is registered and shared; a client never given an
  // owner (the desktop API's own tests) has nothing of it to reset.
  void install_session_owners(SessionOwners owners) { owners_ = std::move(owners); }

  // Operations the window and exit hooks call. None fails or blocks for
  // long, and each may be called again with the same effect.
  // Ends a pending organization sign-in with the cancelled sentence and
  // advances the slot's attempt generation.
  virtual void cancel_pending_org_sign_in();
  virtual void cancel_pending_google_sign_in() { invalidate_google_attempt(); }
  virtual void shutdown_local_ai_owner();
  // Releases the owned local AI runtime slot and advances its generation.
  virtual void release_owned_slot();
  virtual void reset_personal_ai_owner();
  // Whether the owned local AI runtime is starting, held or still stopping.
  virtual bool local_ai_runtime_busy();
  // Abandons the live sends still running and waits for their threads;
  // refuses every later send. The exit runs it before the session host
  // and the other states a send reaches are shut down.
  virtual void stop_live_sends() { live_sends->stop(); }

  // The threads of the live sends, one abandoned at its deadline included;
  // stopped and joined by the exit's shutdown.
  std::shared_ptr<terminal::send_threads::SendThreads> live_sends =
      std::make_shared<terminal::send_threads::SendThreads>();
  // Asks a running service-connection sign-in to stop; both shutdown paths
  // set it, a new service-connection operation clears it.
  std::atomic<bool> service_sign_in_cancel_requested{false};
  // Set by the first exit request that has to wait for the local AI
  // runtime; never cleared, so the wait starts at most once per process.
  std::atomic<bool> exit_wait_started{false};
  // Set by the window hook once window "main" is destroyed; never cleared,
  // as the application opens its main window once. Tasks that outlive a
  // dialog of that window ask it before they act on the answer.
  std::atomic<bool> main_window_closed{false};

  // --- session state ---------------------------------------------------
  const http_client::Client& http() const { return *http_; }
  const std::string& api_base_url() const { return saved_.base_url(); }
  const SavedSignIn& saved_sign_in() const { return saved_; }
  std::uint64_t account_generation() const { return account_generation_->load(); }
  // The live counter, shared with the sign-in attempts that watch it.
  std::shared_ptr<const std::atomic<std::uint64_t>> account_counter() const {
    return account_generation_;
  }
  const SignInPlatform& sign_in_platform() const { return sign_in_; }

  Result<std::optional<SecretString>> read_session_cookie();
  struct SourceDownloadSession {
    std::uint64_t account_generation;
    SecretString cookie;
  };
  Result<SourceDownloadSession> session_for_source_download();
  // Runs `step` with the session lock held, when someone is signed in and
  // the account generation still equals `expected`: no sign-out or account
  // switch can take effect between that check and the step's end. "The
  // desktop session is unavailable." on a poisoned lock, "Your account
  // changed. Download the source again." otherwise.
  Result<void> under_source_save_session(std::uint64_t expected,
                                         const std::function<Result<void>()>& step);

  // The new account generation, or nothing when the change was skipped
  // because the account changed since `expected`.
  Result<std::optional<std::uint64_t>> apply_session_change(std::optional<SecretString> cookie,
                                                            bool only_if_unchanged,
                                                            std::uint64_t expected);
  Result<std::optional<std::uint64_t>> apply_session_set_cookie(
      const std::vector<http_client::Header>& headers, std::uint64_t expected);
  Result<void> commit_google_session(const std::optional<SecretString>& reply_cookie,
                                     std::uint64_t expected, bool linking);

  // Brings a valid saved sign-in into an empty session, once per process
  // until it succeeds.
  Result<void> restore_saved_sign_in();
  // Writes the held session to the saved sign-in (deletes it when none).
  // The store sees the session as it was when the write began: a clear
  // that comes meanwhile removes the entry once the write is done.
  Result<void> persist_session_cookie();

  // The snapshot the bridge sends with: the cookie and the generation read
  // together under the session lock.
  struct SessionSnapshot {
    std::optional<SecretString> cookie;
    std::uint64_t account_generation;
  };
  Result<SessionSnapshot> snapshot_session();
  // Saves the held session after a sign-in, if the generation still equals
  // `expected` when the write begins ("Account session changed during
  // sign-in." otherwise).
  Result<void> save_session_after_sign_in(std::uint64_t expected);

  // A session and device binding verified online is remembered as the
  // session's local recording authority, so that recordings can be opened
  // while the hosted API cannot be reached.
  Result<terminal::session::Binding> check_offline_recording_authority(
      const std::string& origin, const std::string& tenant_id, const std::string& workspace_id,
      const std::string& device_id, const std::string& session_id);
  Result<void> remember_local_recording_authority(terminal::session::Binding authority);

  void invalidate_google_attempt();
  std::uint64_t google_attempt_generation() const { return google_generation_->load(); }
  // The Google sign-in's shared in-progress flag (its flow sets and clears
  // it).
  std::shared_ptr<std::atomic<bool>> google_in_progress() const { return google_in_progress_; }
  std::shared_ptr<const std::atomic<std::uint64_t>> google_attempt_counter() const {
    return google_generation_;
  }
  // The attempt lock, held by a Google sign-in around its last check and
  // its session commit; nothing when poisoned.
  std::optional<PoisonableMutex<std::monostate>::Guard> lock_google_attempt() {
    return google_mutex_.lock();
  }

  // For tests of the poisoned-lock paths.
  void poison_session_lock_for_test() { session_mutex_.lock_through_poison().poison(); }
  void poison_restore_lock_for_test() { restore_mutex_.lock_through_poison().poison(); }
  void poison_authorities_lock_for_test() { authorities_mutex_.lock_through_poison().poison(); }
  void poison_google_lock_for_test() { google_mutex_.lock_through_poison().poison(); }
  void poison_saved_lock_for_test() { saved_mutex_.lock_through_poison().poison(); }

 protected:
  explicit DesktopApiClient(ClientOptions options, std::shared_ptr<const http_client::Client> http);

 private:
  // Runs with session_mutex_ held (`session` is its value): advances the
  // generation, resets the other owners and installs the new session.
  void reset_for_account_change(std::optional<SecretString>& session,
                                std::optional<SecretString> cookie);
  // Writes the session held now to the saved sign-in, or deletes the entry
  // when none is held; with `expected`, only while the generation still
  // equals it.
  Result<void> save_held_session(std::optional<std::uint64_t> expected);
  // Deletes the saved sign-in for the clear that made `generation`, unless
  // a save of a later session has reached the store already.
  Result<void> remove_saved_session(std::uint64_t generation);

  std::unique_ptr<platform::CredentialStore> fallback_store_;  // when none was given
  std::shared_ptr<const http_client::Client> http_;
  SavedSignIn saved_;
  const SignInPlatform sign_in_;

  // Advanced only inside reset_for_account_change, with session_mutex_ held;
  // read without a lock.
  std::shared_ptr<std::atomic<std::uint64_t>> account_generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // Owns the saved sign-in's writes and removals, so that a credential
  // store that is slow to answer holds only them: the session lock is held
  // for memory alone, never across a store call, and a request that only
  // sends the session never waits for the store. A write takes this lock,
  // then the session lock just long enough to check the generation and copy
  // the session, and writes with only this lock held; a clear changes
  // memory under the session lock first and takes this lock afterwards to
  // remove the entry. So whichever comes first, a clear's removal follows
  // every write that copied the session before it, and the entry never ends
  // holding a session that memory has cleared since. The value is the
  // account generation whose session the entry was last made to hold: a
  // removal for an older clear, which reached this lock after a later
  // sign-in's save, leaves that save alone. First in order, and never taken
  // with another of the client's locks held.
  PoisonableMutex<std::uint64_t> saved_mutex_;

  // Whether a restore of the saved sign-in was attempted; after saved_mutex_.
  PoisonableMutex<bool> restore_mutex_;

  // The signed-in session; after restore_mutex_.
  PoisonableMutex<std::optional<SecretString>> session_mutex_;

  // The verified local recording authorities by session id; never taken with
  // session_mutex_ from callers.
  PoisonableMutex<std::unordered_map<std::string, terminal::session::Binding>> authorities_mutex_;

  // The Google sign-in's attempt lock guards no data; it orders attempts
  // against invalidation. Taken before session_mutex_.
  PoisonableMutex<std::monostate> google_mutex_;
  std::shared_ptr<std::atomic<bool>> google_in_progress_ =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> google_generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // The retained local request review, the local AI runtime slot, the
  // personal assistant's owner and the pending organization sign-in; the
  // client is the one owner of each. Declared last, so they go first when
  // the client goes: the retained review's end closes it and ends the
  // review-expiry thread before anything else of the client is dropped.
  SessionOwners owners_;
};

}  // namespace tessaline::desktop_api
