/*
 * Converts a `Saved` to the compact JSON text the credential store keeps and back, derives the
 * account name of its entry, and reads the two private import files. Writing assembles the text
 * piece by piece into a `SecretString`; reading goes through the record descriptions. The store
 * itself is not touched here.
 */
#include "src/service_connections/stored.h"

#include "common/canonical_text.h"
#include "common/crypto.h"
#include "platform/private_file.h"
#include "src/records/compact_text.h"
#include "src/records/enum_vocab.h"

namespace tessaline::service_connections {

Result<SecretString> serialize_saved_connection(const Saved& saved) {
  canonical_text::WipedText token;
  // Quoting the token comes first, so one that is not UTF-8 ends the save before any output
  // exists.
  if (!canonical_text::append_string(token, saved.token.view()))
    return fail(std::string(kConnectionNotSaved));
  SecretString out;
  out.append(R"({"configuration":)");
  out.append(records::write_compact_text(saved.configuration));
  out.append(R"(,"token":)");
  out.append(token.view());
  out.append(R"(,"refresh":)");
  serialize_refresh(saved.refresh, out);
  out.append("}");
  return out;
}

Result<Saved> read_saved_connection(std::string_view text) {
  return records::read_json_text<Saved>(text);
}

Result<Refresh> read_refresh(std::string_view text) {
  return records::read_json_text<Refresh>(text);
}

std::string service_connection_account(std::string_view origin, std::string_view account_id,
                                       Source source) {
  // An array keeps the parts apart: origin "a" with account "bc" hashes differently from "ab" with
  // "c". Any change to these parts or their order gives another digest, and saved entries are no
  // longer found.
  const Json parts = Json::array(
      {1, std::string(origin), std::string(account_id), std::string(records::enum_text(source))});
  return crypto::sha256_hex(records::compact_text(parts));
}

Result<SecretBytes> read_oauth_client_file(const std::filesystem::path& path,
                                           const platform::file_io::FileIo& files) {
  return platform::private_file::read_private_file(path, kOauthClientFileRefused, files);
}

Result<SecretBytes> read_token_file(const std::filesystem::path& path,
                                    const platform::file_io::FileIo& files) {
  return platform::private_file::read_private_file(path, kTokenFileRefused, files);
}

}  // namespace tessaline::service_connections
