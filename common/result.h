// Result<T>: the value of an operation or the sentence that explains why it
// failed. Errors cross module boundaries only as values; the message is the
// exact text the user (or the calling check) sees, never a numeric code. An
// error a caller must branch on carries a kind, so that nobody matches
// another module's sentence. Result is [[nodiscard]]: a failure cannot be
// dropped by accident (`(void)` says it is dropped on purpose).
//
// TRY(expr) unwraps a Result in the calling function or returns its error
// unchanged, so propagation stays one line; CO_TRY(expr) does the same in a
// coroutine with co_return. Both use a GNU statement expression (g++ and
// clang both support it) whose local is named after __COUNTER__, so that
// nested uses on one line never shadow each other.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tessaline {

struct Error {
  enum class Kind {
    other,
    // The hosted API could not be reached or its reply could not be read:
    // the caller may fall back to what it verified online before.
    api_unreachable,
    // The hosted API answered that the thing asked for does not exist (404):
    // the caller may treat it as absent rather than as a failure.
    not_found,
    // The other side did not answer within the caller's bound: asking it
    // again another way would wait as long.
    timed_out,
  };

  std::string message;
  Kind kind = Kind::other;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Expected = std::expected<T, Error>;
  using Expected::Expected;

  Result() = default;
  // The monadic members of std::expected answer a std::expected.
  Result(const Expected& other) : Expected(other) {}
  Result(Expected&& other) : Expected(std::move(other)) {}

  // Without it, std::expected's comparison with a value would take the
  // other Result for a value of T.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Expected&>(a) == static_cast<const Expected&>(b);
  }
};

// The error form of a Result, for `return fail("Sentence.");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(std::string message, Error::Kind kind) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tessaline

#define TESSALINE_TRY_CONCAT_INNER(a, b) a##b
#define TESSALINE_TRY_CONCAT(a, b) TESSALINE_TRY_CONCAT_INNER(a, b)

// `name` arrives expanded, so its one __COUNTER__ value names every use.
#define TESSALINE_TRY_WITH(keyword, expr, name)                                          \
  ({                                                                                     \
    auto&& name = (expr);                                                                \
    if (!name) keyword ::std::unexpected<::tessaline::Error>(::std::move(name).error()); \
    ::std::move(name).value();                                                           \
  })

#define TRY(expr) \
  TESSALINE_TRY_WITH(return, expr, TESSALINE_TRY_CONCAT(tessaline_try_, __COUNTER__))
#define CO_TRY(expr) \
  TESSALINE_TRY_WITH(co_return, expr, TESSALINE_TRY_CONCAT(tessaline_try_, __COUNTER__))
