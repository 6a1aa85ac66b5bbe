// Reads an item's secret straight from the Secret Service over the session
// bus. libsecret 0.20's lookup keeps the reply of every GetSecrets call it
// makes (about a kilobyte each, for the process's life), and some callers
// read the same entry on every request (a view's attach checks its device
// key), so the credential store reads through this instead and leaves to
// libsecret only what needs its prompts and its fallbacks.
//
// A read is one OpenSession, one SearchItems and one GetSecrets call. The
// secret travels encrypted under a transfer session of the read's own,
// negotiated as libsecret does: Diffie-Hellman over the 1024-bit IKE group
// 2, HKDF-SHA256 of the shared value into an AES-128 key, each secret in CBC
// with PKCS#7 padding under an IV of the service's choosing. The session is
// closed at the service and its key wiped when the read ends, so nothing
// that opens a secret outlives the read (the reply's IV and ciphertext stay
// in memory GDBus freed, useless without it). A service that restarted
// between a session's opening and its use no longer knows it: the read
// opens a new one and tries once more.
//
// A read's whole exchange (its three calls) waits at most
// kSecretServiceBound, or until the caller's deadline: a healthy service
// answers in milliseconds, and a stopped one must not hold the callers (a
// view's attach) for GDBus's default of 25 seconds a call. A read that ran
// out of time fails with Error::Kind::timed_out. OpenSession is sent
// without a timeout of its own and awaited only until the deadline: a
// service that answers it later has opened a session nobody will use, and
// that session is closed when its answer comes (on the reader's reply
// thread), so a stopped keyring that resumes keeps no session of ours.
//
// Once an exchange has run out of time, the service is taken for one that
// does not answer: the reader probes it with one call that the service's
// own code must serve (a read of its Collections property; a bus ping
// would not do, GDBus answers that on its own thread while the service's
// main loop hangs), and until that probe is answered every exchange that
// asks (answering()) fails at once after a short look for the answer,
// instead of sending calls that would wait their whole bound each. One
// probe is outstanding at a time; the bus giving up on it sends the next.
// Its answer, whenever it comes, makes the service usable again; nothing
// needs a restart.
//
// Thread-safe: any number of reads may run at once. Every call blocks on
// the bus and belongs on a pool whose callers all wait for the keyring.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/secret.h"

namespace tessaline::platform {

// The longest one exchange with the service may take.
inline constexpr std::chrono::milliseconds kSecretServiceBound{3'000};
// How long an exchange that finds the service not answering looks for the
// answer to the reader's probe before it gives up: long enough for a
// service that just resumed to answer, short enough that reads queued
// behind each other add up to little.
inline constexpr std::chrono::milliseconds kSecretServiceRecheck{50};

using SecretServiceDeadline = std::chrono::steady_clock::time_point;

// kSecretServiceBound from now.
SecretServiceDeadline secret_service_deadline();

// Runs `work` once on the reader's reply thread, whose GLib main context
// is the thread's default there: the callbacks of asynchronous calls that
// `work` makes run on that thread whenever their answers come, so no
// caller waits for them.
void run_on_keyring_replies(std::function<void()> work);

class SecretServiceReader {
 public:
  using Attribute = std::pair<std::string_view, std::string_view>;

  SecretServiceReader();
  SecretServiceReader(const SecretServiceReader&) = delete;
  SecretServiceReader& operator=(const SecretServiceReader&) = delete;
  ~SecretServiceReader();

  // The secret of the first unlocked item whose attributes include all of
  // `attributes`; nothing when no unlocked item has them (there may be a
  // locked one: unlocking needs a prompt, which this reader never shows).
  // Gives up at `by` (Error::Kind::timed_out) and then takes the service
  // for one that does not answer.
  [[nodiscard]] Result<std::optional<SecretBytes>> read_unlocked(
      std::span<const Attribute> attributes, SecretServiceDeadline by = secret_service_deadline());

  // Fails (Error::Kind::timed_out, with `sentence`) while the service has
  // not answered since an exchange ran out of time, after looking for the
  // answer for kSecretServiceRecheck; succeeds at once otherwise.
  [[nodiscard]] Result<void> answering(std::string_view sentence);

  // An exchange of the caller's (a libsecret call) ran out of time: the
  // service is taken for one that does not answer, as after a read.
  void ran_out_of_time();

  // Arms a cancellable that is cancelled at `by` on the reader's reply
  // thread, for libsecret calls, whose own calls wait 25 seconds each;
  // disarmed when the returned value goes.
  class Watchdog;
  [[nodiscard]] std::unique_ptr<Watchdog> watch(SecretServiceDeadline by);

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};

// A libsecret call's cancellable, cancelled at its deadline.
class SecretServiceReader::Watchdog {
 public:
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();
  // libsecret's GCancellable*, as an opaque pointer so that callers of the
  // store need not see GLib's headers.
  void* cancellable() const noexcept { return cancellable_; }
  // Whether the deadline came (the cancellable was cancelled by it).
  bool ran_out() const noexcept;

 private:
  friend class SecretServiceReader;
  Watchdog(void* cancellable, void* source) : cancellable_(cancellable), source_(source) {}
  void* cancellable_;
  void* source_;
};

}  // namespace tessaline::platform
