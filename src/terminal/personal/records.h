// What the personal assistant answers the front end: the answer of a send
// (`AssistantResponse`: the provider, the model that answered, the text and
// the latency), the entries of a provider's model list
// (`personal_ai::Model`) and a connection's status (`ConnectionStatus`:
// its state word, configuration, whether a key is saved, whether the
// embedded client is available, and a message or null). Written as JSON
// values only, members in their fixed order.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/json.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/terminal/personal/config.h"

namespace tessaline::personal_ai {

struct AssistantResponse {
  records::Provider provider = records::Provider::openai;
  std::string model;
  std::string text;
  std::uint64_t latency_ms = 0;

  friend bool operator==(const AssistantResponse&, const AssistantResponse&) = default;
};

constexpr auto describe_record(records::RecordTag<AssistantResponse>) {
  using records::field;
  using R = AssistantResponse;
  return records::record<R>("AssistantResponse", field("provider", &R::provider),
                            field("model", &R::model), field("text", &R::text),
                            field("latency_ms", &R::latency_ms));
}

struct Model {
  std::string id;

  friend bool operator==(const Model&, const Model&) = default;
};

constexpr auto describe_record(records::RecordTag<Model>) {
  return records::record<Model>("Model", records::field("id", &Model::id));
}

struct ConnectionStatus {
  std::string state;
  Configuration configuration;
  bool credential_saved = false;
  bool embedded_available = false;
  std::optional<std::string> message;  // written as null when there is none

  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// {"state","configuration","credential_saved","embedded_available","message"};
// the configuration as its own writer gives it.
Json serialize_connection_status_to_value(const ConnectionStatus& status);

Json serialize_assistant_response_to_value(const AssistantResponse& response);
// The list as a JSON array of {"id"} objects, in the given order.
Json serialize_models_to_value(std::span<const Model> models);

}  // namespace tessaline::personal_ai
