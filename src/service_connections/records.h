// The arguments of desktop_service_connection: the outside service to
// connect to (`Configuration`: source, endpoint, permitted operations) and
// the optional `Mutation` payload. Reading checks shape only. Beside them
// the token renewal parameters of a stored connection (`Refresh`), whose
// two secrets live in zeroising buffers and are written only into one.
//
// Plain data and stateless readers and writers; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "platform/shell/shell.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"

namespace tessaline::service_connections {

// Source (the outside service) is one of the shared vocabularies.
struct Configuration {
  Source source = Source::github;
  std::string endpoint;
  std::vector<records::Permission> permissions;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// True when a saved configuration differs from the one in use: the source,
// the endpoint byte for byte, or the permissions list in order (the same
// permissions in another order differ).
inline bool service_configuration_differs(const Configuration& a, const Configuration& b) {
  return !(a == b);
}

struct Mutation {
  std::string target;
  std::string name;

  friend bool operator==(const Mutation&, const Mutation&) = default;
};

constexpr auto describe_record(records::RecordTag<Configuration>) {
  using records::field;
  using C = Configuration;
  return records::record<C>("Configuration", field("source", &C::source),
                            field("endpoint", &C::endpoint), field("permissions", &C::permissions));
}

constexpr auto describe_record(records::RecordTag<Mutation>) {
  using records::field;
  return records::record<Mutation>("Mutation", field("target", &Mutation::target),
                                   field("name", &Mutation::name));
}

// The parameters with which a stored connection's access token is renewed.
struct Refresh {
  std::string client_id;
  SecretString client_secret;
  SecretString refresh_token;
};

// Renewal parameters come from Google's answer and the user's client file,
// so a reader skips members it does not know, whatever their values.
constexpr auto describe_record(records::RecordTag<Refresh>) {
  using records::field;
  return records::record<Refresh>("Refresh", records::UnknownKeys::ignore,
                                  field("client_id", &Refresh::client_id),
                                  field("client_secret", &Refresh::client_secret),
                                  field("refresh_token", &Refresh::refresh_token));
}

// Appends {"client_id","client_secret","refresh_token"} as compact text to
// the enclosing record's buffer; no parameters are written as null.
void serialize_refresh(const Refresh& refresh, SecretString& out);
void serialize_refresh(const std::optional<Refresh>& refresh, SecretString& out);

}  // namespace tessaline::service_connections
