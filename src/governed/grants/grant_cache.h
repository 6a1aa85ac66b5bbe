// The grant cache of the runbook grant flows: one grant cache file opened
// for the grant-state commit, the comparison of a new grant-state record
// that guards a stored one against rollback, and the opening of the finite
// command grant storage, which this platform does not provide.
//
// Functions keep no state; file access goes through the file layer it is
// given. Safe from any thread.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "terminal-policy/src/grant_trust.h"

namespace tessaline::terminal_runbook_broker {

inline constexpr std::string_view kGrantCacheUnavailable = "Grant cache file unavailable.";
inline constexpr std::string_view kGrantCacheInvalid = "Grant cache file invalid.";
inline constexpr std::string_view kGrantStorageUnavailable =
    "Finite command grant storage is unavailable on this platform.";

// The file at `path` opened for reading and writing: created and new with
// `create_new`, else existing. kGrantCacheInvalid for a directory or a
// symbolic link at the path, kGrantCacheUnavailable for any other failure;
// nothing stays open after a failure.
Result<platform::UniqueFd> read_grant_cache_file(const platform::file_io::FileIo& io,
                                                 const std::filesystem::path& path,
                                                 bool create_new);

// True when the new state keeps the stored scope and safe counters, and is
// either the initial state (no digest, version and time 0) or names a
// lower-case 64-hex trust digest with a version above 0.
bool grant_state_matches(const policy::GrantTrustState& state,
                         const policy::GrantTrustState& previous);

// The finite command grant storage of `directory`. This platform has none:
// nothing is created or read, and the answer is kGrantStorageUnavailable.
struct CommandGrantStorage {};
Result<CommandGrantStorage> open_command_grant_storage(const std::filesystem::path& directory);

}  // namespace tessaline::terminal_runbook_broker
