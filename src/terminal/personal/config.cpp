/*
 * Converts connection settings, provider names and saved connections between their typed form and
 * JSON. Nearly everything is handed to the shared record reader and writer, driven by the
 * describe_record functions; the exception is the saved connection's text, which is put together
 * by hand so that the key's bytes go straight into a SecretString and never through a Json value.
 */
#include "src/terminal/personal/config.h"

#include <openssl/crypto.h>

#include "src/records/compact_text.h"

namespace tessaline::personal_ai {

Result<Configuration> read_personal_configuration(const records::Content& value) {
  return records::read_buffered<Configuration>(value);
}

Result<Configuration> read_personal_configuration_text(std::string_view text) {
  return records::read_json_text<Configuration>(text);
}

Json serialize_personal_configuration(const Configuration& configuration) {
  return records::write_json(configuration);
}

std::string write_personal_configuration(const Configuration& configuration) {
  return records::write_compact_text(configuration);
}

SecretString write_stored_personal_connection(const Configuration& configuration,
                                              std::span<const std::uint8_t> secret) {
  SecretString out;
  // Room for the whole text up front: each byte takes at most four.
  out.reserve(64 + configuration.model.size() * 6 + secret.size() * 4 +
              configuration.local_endpoint.value_or("").size() * 6);
  out.append(R"({"configuration":)");
  out.append(write_personal_configuration(configuration));
  out.append(R"(,"secret":[)");
  char digits[4];
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // Three digits at most; written back to front so no leading zero.
    std::size_t at = sizeof digits;
    // For example, byte 207 at index 1 fills the buffer from the end as 7, 0, 2 and then the
    // comma, giving ",207", which uses all four places.
    unsigned value = secret[i];
    // The body runs at least once, so a zero byte is written as "0" and not as nothing.
    do {
      digits[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (i != 0) digits[--at] = ',';
    out.append(std::string_view(digits + at, sizeof digits - at));
  }
  // The buffer still holds digits of the key; a plain memset before return could be optimised
  // away.
  OPENSSL_cleanse(digits, sizeof digits);
  out.append("]}");
  return out;
}

Result<Stored> read_stored_personal_connection(std::string_view text) {
  return records::read_json_text<Stored>(text);
}

Json write_provider_value(Provider provider) {
  return records::write_json(provider);
}

std::string serialize_provider_kind(Provider provider) {
  return records::write_compact_text(provider);
}

Result<Provider> read_provider_text(std::string_view text) {
  return records::read_json_text<Provider>(text);
}

Result<Provider> read_provider_content(const records::Content& value) {
  return records::read_buffered<Provider>(value);
}

}  // namespace tessaline::personal_ai
