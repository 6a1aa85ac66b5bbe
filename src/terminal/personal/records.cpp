/*
 * Turns the assistant's records into JSON values: the response and models through their record
 * descriptions, the status by hand because its configuration has a writer of its own.
 */
#include "src/terminal/personal/records.h"

namespace tessaline::personal_ai {

Json serialize_connection_status_to_value(const ConnectionStatus& status) {
  Json out = Json::object();
  out["state"] = status.state;
  out["configuration"] = serialize_personal_configuration(status.configuration);
  out["credential_saved"] = status.credential_saved;
  out["embedded_available"] = status.embedded_available;
  // The member is present even without a message, as null.
  out["message"] = status.message ? Json(*status.message) : Json(nullptr);
  return out;
}

Json serialize_assistant_response_to_value(const AssistantResponse& response) {
  return records::write_json(response);
}

Json serialize_models_to_value(std::span<const Model> models) {
  // Starting from an array makes an empty model list come out as [].
  Json list = Json::array();
  for (const Model& model : models) list.push_back(records::write_json(model));
  return list;
}

}  // namespace tessaline::personal_ai
