// Tests that need a real Secret Service run themselves again inside their
// own D-Bus session with an unlocked throw-away gnome-keyring (secrets
// component only) under a private home directory, so nothing of the user's
// keyring is touched and ctest can run them directly.
//
// Usage at the top of such a test:
//   if (!test_support::in_keyring_session()) return;
//
// Blocking; one call per test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/result.h"

namespace tessaline::test_support {

bool inside_keyring_session();

// Runs the one named test of this program inside the session and expects
// it to pass there within `limit`.
void rerun_inside_keyring_session(const std::string& test_name,
                                  std::chrono::seconds limit = std::chrono::seconds(60));

// Runs the current test again inside a keyring session of its own when it
// is not in one, expecting it to pass there within `limit`; true when the
// caller is that rerun and goes on.
bool in_keyring_session(std::chrono::seconds limit = std::chrono::seconds(60));

// The same in a session whose bus starts gnome-keyring by itself on the
// first call, in a home that never had a keyring, with no display for its
// prompter: the keyring has no default collection and cannot make one, as
// on a minimal desktop or over ssh.
void rerun_inside_keyring_session_without_default_collection(
    const std::string& test_name, std::chrono::seconds limit = std::chrono::seconds(60));

// The same in a session with a bus and nothing on it: the test starts its
// own stand-in for the Secret Service there.
void rerun_inside_bus_session(const std::string& test_name,
                              std::chrono::seconds limit = std::chrono::seconds(60));

// Inside a keyring session: replaces its gnome-keyring with a new daemon
// that unlocks the same keyring with the same password, as a crash and
// restart of the user's keyring does; true once it answers unlocked.
bool restart_keyring();

// Inside a keyring session: the process id of the daemon that owns the
// Secret Service's name now, or 0.
pid_t keyring_daemon_pid();

// Inside a keyring session: its keyring stopped (SIGSTOP) while this
// lives, so that every call to it waits; resumed however the test ends.
class StoppedKeyring {
 public:
  StoppedKeyring();
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  ~StoppedKeyring() { resume(); }
  bool stopped() const { return stopped_; }
  bool resume();

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// Inside a keyring session: only its keyring's main thread stopped while
// this lives, held by ptrace (which stops just the thread it is attached
// to), as a service whose main loop hangs: it serves no call, while
// GDBus's worker thread goes on answering what GDBus answers by itself (a
// bus ping). Resumed however the test ends. Made and ended on one thread,
// as ptrace requires.
class StoppedKeyringMainThread {
 public:
  StoppedKeyringMainThread();
  StoppedKeyringMainThread(const StoppedKeyringMainThread&) = delete;
  StoppedKeyringMainThread& operator=(const StoppedKeyringMainThread&) = delete;
  ~StoppedKeyringMainThread() { resume(); }
  bool stopped() const { return stopped_; }
  bool resume();

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// A keyring call's failure as a test prints it: its kind, then its
// sentence ("timed out: ..." for a call the keyring did not answer within
// its bound, which a loaded machine may see, "failed: ..." otherwise).
std::string described(const Error& error);

// Inside a keyring session: how many transfer sessions the keyring holds
// open now (the nodes under /org/freedesktop/secrets/session, as its
// introspection lists them), or nothing when it does not answer within 10
// seconds. The Secret Service has no call that lists them.
std::optional<std::size_t> keyring_open_sessions();

// Inside the session: locks its default collection, as a screen lock or a
// login without the keyring's password leaves it. Nothing can unlock it
// again: its unlock prompt has no display to show on. True once it answers
// locked.
bool lock_default_keyring();

}  // namespace tessaline::test_support
