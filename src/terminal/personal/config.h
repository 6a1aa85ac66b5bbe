// One personal AI connection choice, `personal_ai::Configuration`: the
// provider kind, the exact model and an optional loopback endpoint of a
// local runtime; and the provider kind on its own (`Provider`, the shared
// vocabulary of records/enum_vocab.h).
//
// Read from the save and restore actions' buffered arguments and from the
// stored connection's text: an object ({provider, model, local_endpoint},
// any order, `local_endpoint` absent or null for none, nothing else) or an
// array of two or three elements in that order. Written always as the
// object with all three members, `local_endpoint` null for none. A provider
// is its lower-case name; on a buffered argument also a one-member object
// {"openai": null} or {"openai": {}}, from text only with null.
//
// Reading checks the shape only: the model and endpoint rules belong to the
// connection that uses the configuration.
//
// Beside it the saved connection, `Stored`: the configuration as the
// endpoint rule resolved it and the API key's bytes, kept as the JSON
// array of their values (the empty array for no key). A Stored owns its
// key in a zeroising buffer, so every copy is wiped when released, a
// record dropped by a failed read included.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/content.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"

namespace tessaline::personal_ai {

using Provider = records::Provider;

struct Configuration {
  Provider provider = Provider::openai;
  std::string model;
  std::optional<std::string> local_endpoint;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// `local_endpoint` may be left off the end of the array form: the front end
// sends [provider, model] for the hosted providers.
constexpr auto describe_record(records::RecordTag<Configuration>) {
  using records::defaulted;
  using records::field;
  using C = Configuration;
  return records::record<C>("Configuration", field("provider", &C::provider),
                            field("model", &C::model),
                            defaulted("local_endpoint", &C::local_endpoint));
}

struct Stored {
  Configuration configuration;
  SecretBytes secret;
};

constexpr auto describe_record(records::RecordTag<Stored>) {
  using records::field;
  return records::record<Stored>("Stored", field("configuration", &Stored::configuration),
                                 field("secret", &Stored::secret));
}

// From a buffered argument value (the save and restore actions).
Result<Configuration> read_personal_configuration(const records::Content& value);
// From the stored connection's JSON text.
Result<Configuration> read_personal_configuration_text(std::string_view text);
// {"provider", "model", "local_endpoint"} as a value, and as compact text.
Json serialize_personal_configuration(const Configuration& configuration);
std::string write_personal_configuration(const Configuration& configuration);

// The stored text: {"configuration":{…},"secret":[n,…]}, compact.
SecretString write_stored_personal_connection(const Configuration& configuration,
                                              std::span<const std::uint8_t> secret);
// One JSON value with only white space around it; a record read whole and
// then refused is wiped like any other.
Result<Stored> read_stored_personal_connection(std::string_view text);

// The provider as a JSON string value ("openai") and as JSON text
// ("\"openai\"", the form a credential-store account name is built from).
Json write_provider_value(Provider provider);
std::string serialize_provider_kind(Provider provider);
Result<Provider> read_provider_text(std::string_view text);
Result<Provider> read_provider_content(const records::Content& value);

}  // namespace tessaline::personal_ai
