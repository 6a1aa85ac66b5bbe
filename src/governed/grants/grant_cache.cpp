/*
 * Opens a grant cache file through the file layer it is handed, reducing that layer's errors to
 * two fixed sentences, and tests whether a trust state is well formed and of the same scope as
 * another. The state test does not order the two: the previous version and time are never read, so
 * a caller that must refuse a step back compares them itself.
 */
#include "src/governed/grants/grant_cache.h"

#include "src/governed/runbook/value_rules.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook_broker {

namespace file_io = platform::file_io;

namespace {

Result<platform::UniqueFd> opened(file_io::FileResult<platform::UniqueFd> file) {
  // The descriptor is moved out, so the caller owns it and closes it by dropping it.
  if (file) return std::move(*file);
  const bool invalid = file.error().kind == file_io::FileErrorKind::link ||
                       file.error().kind == file_io::FileErrorKind::not_regular;
  return fail(std::string(invalid ? kGrantCacheInvalid : kGrantCacheUnavailable));
}

}  // namespace

Result<platform::UniqueFd> read_grant_cache_file(const file_io::FileIo& io,
                                                 const std::filesystem::path& path,
                                                 bool create_new) {
  if (create_new) return opened(io.create_exclusive(path));
  // The file must exist already: open_or_create_regular alone would make it.
  const file_io::FileResult<file_io::PathStatus> status = io.status(path);
  if (!status) return fail(std::string(kGrantCacheUnavailable));
  switch (status->kind) {
    case file_io::PathKind::regular:
      return opened(io.open_or_create_regular(path));
    case file_io::PathKind::directory:
    case file_io::PathKind::link:
      return fail(std::string(kGrantCacheInvalid));
    // An absent path lands here too: a missing file counts as unavailable, not invalid.
    default:
      return fail(std::string(kGrantCacheUnavailable));
  }
}

bool grant_state_matches(const policy::GrantTrustState& state,
                         const policy::GrantTrustState& previous) {
  if (state.scope.tenant_id != previous.scope.tenant_id ||
      state.scope.workspace_id != previous.scope.workspace_id)
    return false;
  if (state.trust_version > terminal_runbook::kMaxSafeInteger ||
      state.last_server_time > terminal_runbook::kMaxSafeInteger)
    return false;
  // Digest and version go together: version 3 without a digest is refused, and so is a digest with
  // version 0. A digest with server time 0 passes.
  if (!state.trust_digest) return state.trust_version == 0 && state.last_server_time == 0;
  return policy::is_hex_digest_64(*state.trust_digest) && state.trust_version != 0;
}

Result<CommandGrantStorage> open_command_grant_storage(const std::filesystem::path&) {
  return fail(std::string(kGrantStorageUnavailable));
}

}  // namespace tessaline::terminal_runbook_broker
