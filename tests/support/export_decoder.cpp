/*
 * Opens an exported package in two layers: the passphrase derives a key that opens only the data
 * key in the manifest, and the data key then opens each event. The package is read front to back
 * as an 8-byte mark, a 4-byte length, the manifest and length-prefixed event frames. The first
 * failure ends the decoding, so a caller never gets a partial list of events.
 */
#include "tests/support/export_decoder.h"

#include "common/crypto.h"
#include "common/secret.h"

namespace tessaline::test_support {

namespace {

// Each byte is widened to 32 unsigned bits before its shift, since a promoted int could be shifted
// into its sign bit. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
std::uint32_t big_endian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::vector<std::uint8_t> byte_list(const Json& list) {
  std::vector<std::uint8_t> out;
  for (const Json& value : list) out.push_back(value.get<std::uint8_t>());
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The last 16 bytes of the sealed list are the tag and the rest is ciphertext, so 20 bytes open to
// 4 and exactly 16 open to an empty text. A wrong key or different associated text fails the
// authentication.
Result<SecretBytes> open_sealed(std::span<const std::uint8_t> key, const Json& nonce_list,
                                const Json& sealed_list, std::string_view associated) {
  const std::vector<std::uint8_t> nonce_bytes = byte_list(nonce_list);
  const std::vector<std::uint8_t> sealed = byte_list(sealed_list);
  // Must come before the copies: with fewer than 16 bytes, sealed.end() - 16 would point before
  // the start.
  if (nonce_bytes.size() != 12 || sealed.size() < 16) return fail("sealed value malformed");
  crypto::AesGcmNonce nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  crypto::AesGcmKey aes = TRY(crypto::AesGcmKey::make(key));
  SecretBytes text(sealed.begin(), sealed.end() - 16);
  crypto::AesGcmTag tag{};
  std::copy(sealed.end() - 16, sealed.end(), tag.begin());
  TRY(aes.open_in_place(nonce, bytes_of(associated), text, tag));
  return text;
}

}  // namespace

Result<DecodedExport> decode_export(std::span<const std::uint8_t> package,
                                    std::string_view passphrase) {
  if (package.size() < 12 ||
      std::string_view(reinterpret_cast<const char*>(package.data()), 8) != "VWEXP001")
    return fail("not an export package");
  const std::size_t manifest_length = big_endian(package.data() + 8);
  if (package.size() < 12 + manifest_length) return fail("manifest truncated");
  const std::string_view manifest_text(reinterpret_cast<const char*>(package.data() + 12),
                                       manifest_length);
  const Json sealed = Json::parse(manifest_text, nullptr, false);
  if (sealed.is_discarded()) return fail("manifest is not JSON");
  // The associated data is the manifest member's value as it stands.
  constexpr std::string_view kPrefix = R"({"manifest":)";
  // The value is cut from the raw text because authentication needs the exact bytes, and a parsed
  // and dumped copy could differ in spacing. For a manifest member of {"a":1} the nonce is found
  // at 19, and 19 - 12 leaves its 7 characters.
  const std::size_t value_end = manifest_text.find(R"(,"nonce":[)");
  if (!manifest_text.starts_with(kPrefix) || value_end == std::string_view::npos)
    return fail("manifest shape unexpected");
  const std::string_view key_file_text =
      manifest_text.substr(kPrefix.size(), value_end - kPrefix.size());
  // Indexing a const Json requires the member to exist, which the prefix check has established.
  const Json& key_file = sealed["manifest"];
  if (key_file["kdf"] != "PBKDF2-SHA256" || key_file["cipher"] != "AES-256-GCM")
    return fail("unknown derivation");
  SecretBytes passphrase_key(32);
  TRY(crypto::pbkdf2_hmac_sha256(bytes_of(passphrase), byte_list(key_file["salt"]),
                                 key_file["iterations"].get<std::uint32_t>(), passphrase_key));
  const SecretBytes data_key = TRY(
      open_sealed(passphrase_key, sealed["nonce"], sealed["ciphertext_and_tag"], key_file_text));

  DecodedExport decoded{key_file, manifest_length, {}};
  std::size_t position = 12 + manifest_length;
  // The position never passes the package's end, so the subtractions below cannot wrap. A package
  // that ends with its manifest gives no events.
  while (position < package.size()) {
    if (package.size() - position < 4) return fail("frame truncated");
    const std::size_t length = big_endian(package.data() + position);
    position += 4;
    if (package.size() - position < length) return fail("frame truncated");
    const std::string_view frame(reinterpret_cast<const char*>(package.data() + position), length);
    position += length;
    const Json record = Json::parse(frame, nullptr, false);
    if (record.is_discarded()) return fail("event is not JSON");
    // The writer's compact form is nlohmann's dump of the members in order.
    const std::string header_text = record["header"].dump();
    const SecretBytes plain =
        TRY(open_sealed(data_key, record["nonce"], record["ciphertext_and_tag"], header_text));
    decoded.events.push_back({record["header"], std::string(plain.begin(), plain.end())});
  }
  return decoded;
}

}  // namespace tessaline::test_support
