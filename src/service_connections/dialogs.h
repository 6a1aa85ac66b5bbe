// The native dialogs of the service connection operation, each shown from
// the blocking pool: the confirmation before a change to an outside
// service, the chooser of a downloaded desktop OAuth client file, and the
// two-step connection of a source by a provider-issued token. A chosen file
// is read as a private file of the user (owner only, at most 8 KiB) on the
// open descriptor; its bytes come back unchanged in a wiping buffer.
//
// Stateless; each call blocks until the user answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "platform/file_io.h"
#include "platform/shell/shell.h"

namespace tessaline::service_connections {

// The warning "Confirm service action" with the command's text; true for
// OK.
bool service_action_confirm_worker(shell::Dialogs& dialogs, std::string_view confirmation);

// The chooser "Select downloaded Google Desktop OAuth client JSON"; nothing
// when closed, "Choose a local desktop OAuth client file." for a choice
// that is no local file, the private-file reader's sentence for a file it
// refuses, the file's bytes otherwise.
Result<std::optional<SecretBytes>> oauth_client_file_worker(
    shell::Dialogs& dialogs,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// "Connect source" naming the connection's endpoint, then the chooser
// "Choose private service token file"; nothing when either is declined or
// closed, "Choose a local private token file." for a choice that is no
// local file, the reader's sentence, or the token's exact bytes.
Result<std::optional<SecretBytes>> service_token_file_worker(
    shell::Dialogs& dialogs, std::string_view endpoint,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

}  // namespace tessaline::service_connections
