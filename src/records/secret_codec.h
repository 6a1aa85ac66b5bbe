// Reading a JSON string straight into a zeroising SecretString, for record
// fields that carry a password or a token. The text is read as a string
// would be (same failure texts, "a string") and the intermediate copy is
// wiped before it is released. Likewise a key kept as the JSON array of its
// byte values (integers 0 to 255) into SecretBytes.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/secret.h"
#include "src/records/record_reader.h"

namespace tessaline::records {

template <>
struct Codec<SecretString> {
  static std::string expecting() { return Codec<std::string>::expecting(); }
  static Result<SecretString> read_text(JsonTextReader& reader) {
    return seal(Codec<std::string>::read_text(reader));
  }
  static Result<SecretString> read_tree(TreeRef value) {
    return seal(Codec<std::string>::read_tree(value));
  }
  // The writer exists for the record's round trip; callers that log or
  // answer the front end never write a record that holds a secret.
  static Json write(const SecretString& value) { return std::string(value.view()); }

 private:
  static Result<SecretString> seal(Result<std::string>&& text) {
    if (!text) return fail(std::move(text.error()));
    SecretString out(*text);
    OPENSSL_cleanse(text->data(), text->size());
    return out;
  }
};

// Read element by element into the zeroising buffer itself, so no plain
// copy of the key is ever left behind by a growing vector.
template <>
struct Codec<SecretBytes> {
  static std::string expecting() { return Codec<std::vector<std::uint8_t>>::expecting(); }
  static Result<SecretBytes> read_text(JsonTextReader& reader) {
    auto peek = reader.peek_after_blanks();
    if (!peek) return fail(reader.at_peek("EOF while parsing a value"));
    if (*peek != '[') return fail(reader.fix_position(reader.invalid_type(expecting())));
    TRY(reader.enter());
    auto visited = read_text_elements(reader);
    reader.leave();
    return detail::finish_container(reader, std::move(visited), true);
  }
  static Result<SecretBytes> read_tree(TreeRef value) {
    if (value.kind() != TreeRef::Kind::array)
      return fail(invalid_type_text(value.describe(), expecting()));
    SecretBytes out;
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < length; ++i)
      out.push_back(TRY(Codec<std::uint8_t>::read_tree(value.element(i))));
    return out;
  }
  static Json write(const SecretBytes& value) {
    Json out = Json::array();
    for (const std::uint8_t byte : value) out.push_back(byte);
    return out;
  }

 private:
  static Result<SecretBytes> read_text_elements(JsonTextReader& reader) {
    SecretBytes out;
    bool first = true;
    for (;;) {
      auto more = reader.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return out;
      out.push_back(TRY(Codec<std::uint8_t>::read_text(reader)));
    }
  }
};

}  // namespace tessaline::records
