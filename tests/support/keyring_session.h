// Tests that need a real Secret Service run themselves again inside their
// own D-Bus session with an unlocked throw-away gnome-keyring (secrets
// component only) under a private home directory, so nothing of the user's
// keyring is touched and ctest can run them directly.
//
// Usage at the top of such a test:
//   if (!test_support::inside_keyring_session()) {
//     test_support::rerun_inside_keyring_session("Suite.Test");
//     return;
//   }
//
// Blocking; one call per test.
#pragma once

#include <chrono>
#include <string>

namespace tessaline::test_support {

bool inside_keyring_session();

// Runs the one named test of this program inside the session and expects
// it to pass there within `limit`.
void rerun_inside_keyring_session(const std::string& test_name,
                                  std::chrono::seconds limit = std::chrono::seconds(60));

// The same in a session whose bus starts gnome-keyring by itself on the
// first call, in a home that never had a keyring, with no display for its
// prompter: the keyring has no default collection and cannot make one, as
// on a minimal desktop or over ssh.
void rerun_inside_keyring_session_without_default_collection(
    const std::string& test_name, std::chrono::seconds limit = std::chrono::seconds(60));

// Inside the session: locks its default collection, as a screen lock or a
// login without the keyring's password leaves it. Nothing can unlock it
// again: its unlock prompt has no display to show on. True once it answers
// locked.
bool lock_default_keyring();

}  // namespace tessaline::test_support
