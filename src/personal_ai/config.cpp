/*
 * Converts the personal configuration and its provider to and from JSON, each function naming the
 * type and leaving the work to the shared record helpers.
 */
#include "src/personal_ai/config.h"

#include "src/records/compact_text.h"

namespace tessaline::personal_ai {

// Takes content that is already buffered, where the text variant below parses a string; both
// report failure through the Result.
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

Json write_provider_value(Provider provider) {
  return records::write_json(provider);
}

// Yields compact text, where write_provider_value yields a Json value.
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
