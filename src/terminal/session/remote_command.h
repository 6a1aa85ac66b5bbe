// The "terminal_remote_profiles" command: lists, saves (after the user's
// approval in a native dialog) and removes the saved remote connections of
// a workspace, with the account and workspace checked against the hosted
// API before the dialog and again after it, and its three blocking tasks.
//
// The command body runs as a command task; the hosted API requests, the
// peer check, the dialog and the store run on the blocking pool. No state
// of its own.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/credential_store.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"
#include "src/terminal/session/remote.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal::remote {

// The approval dialog's text for a profile.
std::string approval_message(const Profile& profile);

// The blocking tasks. The review answers true only for OK, and nothing when
// the dialog service could not show the dialog.
Result<void> tailscale_check_worker(const std::string& host, const std::string& tailnet,
                                    const std::string& peer_id);
std::optional<bool> connection_review_worker(const shell::AppHandle& app,
                                             const std::string& message);

struct RemoteProfilesArgs {
  std::string origin;
  policy::Scope scope;
  std::string operation;
  std::optional<Profile> profile;
  std::optional<std::string> id;
};

// The body on a blocking thread: every check, the peer check and dialog,
// the checks again, then the store.
Result<Json> manage_remote_profiles_now(const shell::AppHandle& app,
                                        const std::optional<shell::Window>& window,
                                        const RemoteProfilesArgs& args,
                                        platform::CredentialStore* credentials);

// The command body over the remote connection store in `credentials`.
asio::awaitable<Result<Json>> manage_remote_profiles(command_call::CommandContext& call,
                                                     RemoteProfilesArgs args,
                                                     platform::CredentialStore* credentials);

}  // namespace tessaline::terminal::remote
