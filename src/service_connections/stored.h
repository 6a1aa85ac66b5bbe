// A service connection as the credential store keeps it: `Saved` (the
// validated configuration, the token the service's requests carry and,
// for a connection renewed through Google OAuth, its `Refresh`), stored as
// compact JSON under {"<identifier>.service-connections.v1", account}, one
// entry per hosted-API origin, signed-in account and source.
//
// Also the checked reading of the two private files a service connection
// may be imported from; its entry is opened with the opening every store
// user shares (platform/credential_entry).
//
// Secrets (the token and the two Refresh secrets) live in zeroising
// buffers and are written only into one. Stateless functions; safe from any
// thread; opening an entry and reading a file block and belong on the
// blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "platform/credential_entry.h"
#include "platform/file_io.h"
#include "src/records/record_reader.h"
#include "src/service_connections/records.h"

namespace tessaline::service_connections {

inline constexpr std::string_view kServiceConnectionServiceSuffix = ".service-connections.v1";
inline constexpr std::string_view kConnectionNotSaved = "Connection could not be saved.";
inline constexpr std::string_view kOauthClientFileRefused =
    "Choose a private desktop OAuth client file owned by you (permissions 600), up to 8 KiB.";
inline constexpr std::string_view kTokenFileRefused =
    "Choose a private token file owned by you (permissions 600), up to 8 KiB.";

struct Saved {
  Configuration configuration;
  SecretString token;
  // Absent and null both read as none; the array form still names it.
  std::optional<Refresh> refresh;
};

constexpr auto describe_record(records::RecordTag<Saved>) {
  using records::field;
  return records::record<Saved>("Saved", field("configuration", &Saved::configuration),
                                field("token", &Saved::token), field("refresh", &Saved::refresh));
}

// {"configuration":…,"token":…,"refresh":… or null}; kConnectionNotSaved
// when a text is not UTF-8.
Result<SecretString> serialize_saved_connection(const Saved& saved);
// The stored text: the object with its members in any order, nothing
// undeclared (also inside `configuration`), or the array of three.
Result<Saved> read_saved_connection(std::string_view text);
// A Refresh on its own; undeclared members are skipped.
Result<Refresh> read_refresh(std::string_view text);

// The 64 lower-case hexadecimal digits of SHA-256 over
// [1,origin,account_id,source name]: the entry's account and the name of
// the connection's lock file.
std::string service_connection_account(std::string_view origin, std::string_view account_id,
                                       Source source);

// The bytes of a private desktop OAuth client file and of a private token
// file (a private file of at most 8 KiB owned by the user), or the
// import's own sentence.
Result<SecretBytes> read_oauth_client_file(
    const std::filesystem::path& path,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());
Result<SecretBytes> read_token_file(
    const std::filesystem::path& path,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

}  // namespace tessaline::service_connections
