// Reading a JSON string straight into a zeroising SecretString, for record
// fields that carry a password or a token. The text is read as a string
// would be (same failure texts, "a string") and the intermediate copy is
// wiped before it is released.
//
// Stateless; safe from any thread.
#pragma once

#include <string>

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

}  // namespace tessaline::records
