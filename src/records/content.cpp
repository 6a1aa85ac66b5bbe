// g++ 12 with -fsanitize=address,undefined reports a false
// -Wmaybe-uninitialized when a std::variant temporary is moved into Content.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "src/records/content.h"

#include <string_view>

namespace tessaline::records {

// Recurses once per nesting level: arrays call this function directly, objects come back to it
// through content_members_except.
Content content_from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Content(Content::Unit{});
    case Json::value_t::boolean:
      return Content(value.get<bool>());
    case Json::value_t::number_unsigned:
      return Content(value.get<std::uint64_t>());
    // A non-negative number goes into the unsigned alternative even when the JSON value holds it
    // as signed. So 7 compares equal as Content whichever way it was stored, and the signed
    // alternative made here means a value below zero.
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v >= 0) return Content(static_cast<std::uint64_t>(v));
      return Content(v);
    }
    case Json::value_t::number_float:
      return Content(value.get<double>());
    case Json::value_t::string:
      return Content(value.get<std::string>());
    case Json::value_t::array: {
      Content::Sequence out;
      out.reserve(value.size());
      for (const auto& element : value) out.push_back(content_from_json(element));
      return Content(std::move(out));
    }
    case Json::value_t::object:
      return Content(content_members_except(value, {}));
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return Content(Content::Unit{});
}

// Takes off the tag at this level alone: members are converted with an empty skip key, so a nested
// object keeps a member that has the tag's name.
Content::Map content_members_except(const Json& object, std::string_view skip_key) {
  Content::Map out;
  out.reserve(object.size());
  for (const auto& [key, member] : object.items()) {
    // An empty skip_key means "keep everything", so a member whose name is the empty string stays
    // too.
    if (!skip_key.empty() && key == skip_key) continue;
    out.emplace_back(key, content_from_json(member));
  }
  return out;
}

Json json_from_content(const Content& content) {
  struct ToJson {
    Json operator()(const Content::Unit&) const { return nullptr; }
    Json operator()(bool v) const { return v; }
    Json operator()(std::uint64_t v) const { return v; }
    Json operator()(std::int64_t v) const { return v; }
    Json operator()(double v) const { return v; }
    Json operator()(const std::string& v) const { return v; }
    Json operator()(const Content::Sequence& v) const {
      // Starts from an explicit array because a default Json is null, and an empty sequence has to
      // come back as [].
      Json out = Json::array();
      for (const auto& element : v) out.push_back(json_from_content(element));
      return out;
    }
    Json operator()(const Content::Map& v) const {
      Json out = Json::object();
      for (const auto& [key, member] : v) out[key] = json_from_content(member);
      return out;
    }
  };
  return std::visit(ToJson{}, content.value);
}

}  // namespace tessaline::records
