#include "platform/shell/answer_text.h"

namespace tessaline::shell {
namespace {

constexpr std::string_view kIdOpen = R"({"id":)";
// The members after the id, each with its leading comma.
constexpr std::string_view kOkAfterId = R"(,"ok":true,"value":)";
constexpr std::string_view kFailedAfterId = R"(,"ok":false,"error":)";

}  // namespace

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_answer_text(std::string& out, std::optional<std::string_view> id, bool ok,
                       std::string_view value) {
  const std::string_view after_id = ok ? kOkAfterId : kFailedAfterId;
  out.clear();
  // Sized once: an answer may be megabytes.
  out.reserve(kIdOpen.size() + (id ? id->size() : 0) + after_id.size() + value.size() + 1);
  if (id) {
    out.append(kIdOpen);
    out.append(*id);
    out.append(after_id);
  } else {
    out.push_back('{');
    out.append(after_id.substr(1));
  }
  out.append(value);
  out.push_back('}');
}

void write_answer_value(std::string& out, const Json* id, bool ok, const Json& value) {
  const std::string value_text = json_text(value);
  if (!id) return write_answer_text(out, std::nullopt, ok, value_text);
  // The id's text becomes the answer in place: a long id (megabytes) is
  // then held once rather than twice.
  std::string answer = json_text(*id);
  const std::string_view after_id = ok ? kOkAfterId : kFailedAfterId;
  answer.reserve(kIdOpen.size() + answer.size() + after_id.size() + value_text.size() + 2);
  answer.insert(0, kIdOpen);
  answer.append(after_id);
  answer.append(value_text);
  answer.push_back('}');
  out.swap(answer);
}

std::string answer_text(const Json* id, bool ok, const Json& value) {
  std::string out;
  write_answer_value(out, id, ok, value);
  return out;
}

}  // namespace tessaline::shell
