// The `action` argument of desktop_google_sign_in: a tagged `Action`
// (status, start, cancel, unlink). "start" carries the intent and an
// optional password, "unlink" a required password; "status" and "cancel"
// accept and drop any member beside "kind".
//
// Reading checks JSON types and presence only; the sign-in flow judges the
// values. Passwords live in zeroising buffers.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"
#include "src/records/tagged_enum.h"

namespace tessaline::desktop_google {

struct ActionStatus {};
struct ActionStart {
  std::string intent;
  std::optional<SecretString> password;  // absent or null: none
};
struct ActionCancel {};
struct ActionUnlink {
  SecretString password;
};

constexpr auto describe_record(records::RecordTag<ActionStatus>) {
  return records::record<ActionStatus>("Action::Status", records::UnknownKeys::ignore);
}
constexpr auto describe_record(records::RecordTag<ActionStart>) {
  return records::variant_body<ActionStart>("Action::Start",
                                            records::field("intent", &ActionStart::intent),
                                            records::field("password", &ActionStart::password));
}
constexpr auto describe_record(records::RecordTag<ActionCancel>) {
  return records::record<ActionCancel>("Action::Cancel", records::UnknownKeys::ignore);
}
constexpr auto describe_record(records::RecordTag<ActionUnlink>) {
  return records::variant_body<ActionUnlink>("Action::Unlink",
                                             records::field("password", &ActionUnlink::password));
}

using Action = std::variant<ActionStatus, ActionStart, ActionCancel, ActionUnlink>;

constexpr auto describe_tagged(records::TaggedTag<Action>) {
  return records::tagged_enum<Action>("Action", "kind", {"status", "start", "cancel", "unlink"});
}

}  // namespace tessaline::desktop_google
