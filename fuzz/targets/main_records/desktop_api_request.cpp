// The bridge's request record: DesktopApiRequest with its text, byte and
// multipart bodies. The front end sends it; the program never writes one,
// so its object form is checked against the array form built from it.
#include <variant>

#include "fuzz/targets/main_records/families.h"
#include "src/desktop_api/records.h"

namespace tessaline::fuzz::main_records {

namespace {

using namespace desktop_api;

// The index test comes first because std::get throws when the variant holds another alternative;
// once both indexes agree, each std::get on b is sure to match what a holds. A field that is not
// text is taken as a file, and all four of its members must agree.
bool same_field(const DesktopMultipartField& a, const DesktopMultipartField& b) {
  if (a.index() != b.index()) return false;
  if (const auto* text = std::get_if<DesktopMultipartText>(&a)) {
    const auto& other = std::get<DesktopMultipartText>(b);
    return text->name == other.name && text->value == other.value;
  }
  const auto& file = std::get<DesktopMultipartFile>(a);
  const auto& other = std::get<DesktopMultipartFile>(b);
  return file.name == other.name && file.file_name == other.file_name &&
         file.bytes == other.bytes && file.content_type == other.content_type;
}

// Works like same_field: equal indexes first, then the one alternative both sides hold. What is
// neither text nor bytes is compared as multipart, field by field in order, so the fields x, y and
// the fields y, x count as different bodies.
bool same_body(const DesktopRequestBody& a, const DesktopRequestBody& b) {
  if (a.index() != b.index()) return false;
  if (const auto* text = std::get_if<DesktopBodyText>(&a))
    return text->value.view() == std::get<DesktopBodyText>(b).value.view();
  if (const auto* bytes = std::get_if<DesktopBodyBytes>(&a))
    return bytes->bytes == std::get<DesktopBodyBytes>(b).bytes;
  const auto& fields = std::get<DesktopBodyMultipart>(a).fields;
  const auto& other = std::get<DesktopBodyMultipart>(b).fields;
  // Must precede the loop, which indexes both lists by the length of the first.
  if (fields.size() != other.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!same_field(fields[i], other[i])) return false;
  return true;
}

bool same_request(const DesktopApiRequest& a, const DesktopApiRequest& b) {
  if (a.url != b.url || a.method != b.method || a.headers != b.headers) return false;
  // After this test an empty a.body means b.body is empty too, so the last line can dereference
  // both.
  if (a.body.has_value() != b.body.has_value()) return false;
  return !a.body || same_body(*a.body, *b.body);
}

}  // namespace

void read_desktop_api_request(const Parsed& input) {
  if (!input.value) return;
  const Json& value = *input.value;
  (void)deserialize_desktop_request_body(value);
  (void)read_multipart_field(value);
  (void)read_byte_array(value);
  auto request = desktop_api::read_desktop_api_request(value);
  // Only the object form goes on, since the rebuild looks members up by name. Json's at() throws
  // on a missing key, so the rebuild relies on the reader having refused an object without url,
  // method or headers; body alone may be absent.
  if (!request || !value.is_object()) return;
  // The same request by position: [url, method, headers, body].
  Json array = Json::array({value.at("url"), value.at("method"), value.at("headers"),
                            value.contains("body") ? value.at("body") : Json(nullptr)});
  // An absent body was put in the fourth place as null, so the array reader has to take null there
  // as no body. For an object with only url, method and headers, the array is [url, method,
  // headers, null] and both requests must come out with body empty.
  auto by_position = desktop_api::read_desktop_api_request(array);
  require(by_position.has_value(), "a request reads in its array form");
  require(same_request(*request, *by_position), "both forms read the same request");
}

}  // namespace tessaline::fuzz::main_records
