// Result<T>: the value of an operation or the sentence that explains why it
// failed. Errors cross module boundaries only as values; the message is the
// exact text the user (or the calling check) sees, never a numeric code.
//
// TRY(expr) unwraps a Result in the calling function or returns its error
// unchanged, so propagation stays one line. It uses a GNU statement
// expression (g++ and clang both support it).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tessaline {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The error form of a Result, for `return fail("Sentence.");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tessaline

#define TESSALINE_TRY_CONCAT_INNER(a, b) a##b
#define TESSALINE_TRY_CONCAT(a, b) TESSALINE_TRY_CONCAT_INNER(a, b)

#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& TESSALINE_TRY_CONCAT(tessaline_try_, __LINE__) = (expr);           \
    if (!TESSALINE_TRY_CONCAT(tessaline_try_, __LINE__))                      \
      return ::std::unexpected<::tessaline::Error>(                           \
          ::std::move(TESSALINE_TRY_CONCAT(tessaline_try_, __LINE__)).error()); \
    ::std::move(TESSALINE_TRY_CONCAT(tessaline_try_, __LINE__)).value();      \
  })
