// The one failure value of the personal assistant, `PersonalFailure`: a
// class the assistant's own code branches on and the fixed sentence the
// front end sees. Each sentence is a constant of this header, never built
// from data, and a class only ever carries its own sentences: the
// factories below are the only way to make one.
//
// Plain values; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.h"

namespace tessaline::personal_ai {

enum class PersonalFailureClass {
  invalid_endpoint,
  key_missing,
  model_missing,
  offline,
  model_unavailable,
  sign_in_required,
  rate_limited,
  timed_out,
  request_cancelled,
  selection_changed,
  size_limit,
  no_usable_answer,
  storage_unavailable,
  client_unverified,
};

class PersonalFailure {
 public:
  using Class = PersonalFailureClass;

  static PersonalFailure invalid_endpoint() {
    return {Class::invalid_endpoint,
            "Choose an exact model and an official provider or loopback local endpoint."};
  }
  static PersonalFailure key_missing() {
    return {Class::key_missing, "Save this provider connection and API key first."};
  }
  static PersonalFailure model_missing() {
    return {Class::model_missing, "Discover or enter an exact model before sending analysis."};
  }
  static PersonalFailure offline() {
    return {Class::offline, "AI service is offline or unreachable."};
  }
  static PersonalFailure model_unavailable() {
    return {Class::model_unavailable,
            "The selected model is unavailable. Refresh models or enter an exact available "
            "model."};
  }
  static PersonalFailure credentials_rejected() {
    return {Class::sign_in_required, "AI credentials were rejected. Save a valid key."};
  }
  static PersonalFailure codex_sign_in_required() {
    return {Class::sign_in_required,
            "Sign in through the official Codex client in Connections, then retry analysis."};
  }
  static PersonalFailure grok_sign_in_required() {
    return {Class::sign_in_required,
            "Sign in through the official Grok client, then retry Test connection. A signed-out "
            "model catalog does not verify account access."};
  }
  static PersonalFailure rate_limited() {
    return {Class::rate_limited, "AI service rate limit reached. Retry explicitly later."};
  }
  static PersonalFailure timed_out() {
    return {Class::timed_out, "AI request timed out. Remote processing may have started."};
  }
  static PersonalFailure request_cancelled() {
    return {Class::request_cancelled, "AI request cancelled. Remote processing may have started."};
  }
  static PersonalFailure selection_changed() {
    return {Class::selection_changed,
            "Connection or terminal selection changed. Prepare a fresh preview."};
  }
  // What a send reports when its selection or connection is no longer
  // current: the owner cancels a send before it lets these go, so a cancel
  // seen once the change is seen came first, and the send ends cancelled
  // (a check of the cancel just before may have run before the cancel).
  static PersonalFailure selection_changed_unless(bool cancelled_by_now) {
    return cancelled_by_now ? request_cancelled() : selection_changed();
  }
  static PersonalFailure size_limit() {
    return {Class::size_limit, "AI request or response exceeded its size limit."};
  }
  static PersonalFailure no_usable_answer() {
    return {Class::no_usable_answer, "AI returned no usable plain text response."};
  }
  static PersonalFailure storage_unavailable() {
    return {Class::storage_unavailable, "OS credential store is locked or unavailable."};
  }
  static PersonalFailure codex_unverified() {
    return {Class::client_unverified,
            "Embedded Codex requires verified official client 0.163.0. Install a supported "
            "client or open Codex in Connections."};
  }
  static PersonalFailure grok_unverified() {
    return {Class::client_unverified,
            "Embedded Grok requires verified official Grok Build 1.0.62 [alpha]. Install a "
            "supported official client yourself, then retry; no automatic update is performed."};
  }

  Class failure_class() const noexcept { return class_; }
  std::string_view message() const noexcept { return message_; }
  // The command's error: the sentence alone, unchanged.
  Error to_error() const { return Error{std::string(message_)}; }

  friend bool operator==(const PersonalFailure&, const PersonalFailure&) = default;

 private:
  PersonalFailure(Class failure_class, std::string_view message)
      : class_(failure_class), message_(message) {}

  Class class_;
  std::string_view message_;  // a literal of this header
};

template <class T>
using PersonalResult = std::expected<T, PersonalFailure>;

// The failure as the error of a Result, for callers outside the assistant.
template <class T>
Result<T> personal_result(PersonalResult<T> result) {
  if (!result) return fail(result.error().to_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace tessaline::personal_ai
