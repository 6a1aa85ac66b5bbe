// The workspace's AI provider registry as the hosted API publishes it:
// `Registry` {providers, generation}, each `terminal_provider::Profile` an
// endpoint with its `Model`s and their `Capabilities`. Reading checks types
// only; the registry check decides which profiles are usable. A model's
// `router_endpoint_slug` may be absent but never null, and is left out of
// the written model when absent.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_provider {

struct Capabilities {
  bool stream = false;
  bool json = false;
  bool tools = false;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Model {
  std::string model_id;
  std::string upstream;
  Capabilities capabilities;
  records::LeftOut<std::string> router_endpoint_slug;

  friend bool operator==(const Model&, const Model&) = default;
};

struct Profile {
  std::uint32_t schema_version = 0;
  std::string provider_id;
  std::string kind;  // the registry check accepts "openrouter", "vibeproxy", "ollama"
  std::string label;
  std::string endpoint;
  std::vector<Model> models;

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Registry {
  std::vector<Profile> providers;
  std::uint64_t generation = 0;

  friend bool operator==(const Registry&, const Registry&) = default;
};

constexpr auto describe_record(records::RecordTag<Capabilities>) {
  using records::field;
  return records::record<Capabilities>("Capabilities", field("stream", &Capabilities::stream),
                                       field("json", &Capabilities::json),
                                       field("tools", &Capabilities::tools));
}

constexpr auto describe_record(records::RecordTag<Model>) {
  using records::defaulted, records::field;
  return records::record<Model>("Model", field("model_id", &Model::model_id),
                                field("upstream", &Model::upstream),
                                field("capabilities", &Model::capabilities),
                                defaulted("router_endpoint_slug", &Model::router_endpoint_slug));
}

constexpr auto describe_record(records::RecordTag<Profile>) {
  using records::field;
  using P = Profile;
  return records::record<P>("Profile", field("schema_version", &P::schema_version),
                            field("provider_id", &P::provider_id), field("kind", &P::kind),
                            field("label", &P::label), field("endpoint", &P::endpoint),
                            field("models", &P::models));
}

constexpr auto describe_record(records::RecordTag<Registry>) {
  using records::field;
  return records::record<Registry>("Registry", field("providers", &Registry::providers),
                                   field("generation", &Registry::generation));
}

// A provider selection as saved: the profile, the registry generation it
// was made against and the chosen capability.
struct SelectedProfile {
  Profile profile;
  std::uint64_t registry_generation = 0;
  std::string capability;

  friend bool operator==(const SelectedProfile&, const SelectedProfile&) = default;
};

constexpr auto describe_record(records::RecordTag<SelectedProfile>) {
  using records::field;
  using S = SelectedProfile;
  return records::record<S>("SelectedProfile", field("profile", &S::profile),
                            field("registry_generation", &S::registry_generation),
                            field("capability", &S::capability));
}

// One source of an exact provider request: which compiled-context item it
// came from and the digests and size of its projection in the request.
struct RequestSource {
  std::string source_id;
  records::Usize item_index = 0;
  std::string source_digest;
  std::string saved_projection_digest;
  std::string request_projection_digest;
  records::Usize request_projection_bytes = 0;

  friend bool operator==(const RequestSource&, const RequestSource&) = default;
};

constexpr auto describe_record(records::RecordTag<RequestSource>) {
  using records::field;
  using R = RequestSource;
  return records::record<R>("RequestSource", field("source_id", &R::source_id),
                            field("item_index", &R::item_index),
                            field("source_digest", &R::source_digest),
                            field("saved_projection_digest", &R::saved_projection_digest),
                            field("request_projection_digest", &R::request_projection_digest),
                            field("request_projection_bytes", &R::request_projection_bytes));
}

Result<Registry> read_registry(const Json& value);
// A saved selection's JSON text.
Result<SelectedProfile> read_selected_profile_text(std::string_view text);
Result<Profile> read_profile(const Json& value);
// A profile inside a saved selection's JSON text.
Result<Profile> read_profile_text(std::string_view text);

Json serialize_profile(const Profile& profile);
std::string profile_text(const Profile& profile);
// The provider list the local setup writes back.
Json serialize_profiles(const std::vector<Profile>& profiles);

}  // namespace tessaline::terminal_provider
