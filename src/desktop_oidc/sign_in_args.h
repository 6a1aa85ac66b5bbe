// The `action` argument of desktop_organization_sign_in: a tagged `Action`
// (status, start, cancel, unlink). Only "start" carries a field, the
// optional password of the saved session; the other variants accept and
// drop any member beside "kind", as older front ends send extra members.
//
// Reading checks JSON types and presence only; the sign-in flow judges the
// values. The password lives in a zeroising buffer.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"
#include "src/records/tagged_enum.h"

namespace tessaline::desktop_oidc {

struct ActionStatus {};
struct ActionStart {
  std::optional<SecretString> password;  // absent or null: none
};
struct ActionCancel {};
struct ActionUnlink {};

constexpr auto describe_record(records::RecordTag<ActionStatus>) {
  return records::record<ActionStatus>("Action::Status", records::UnknownKeys::ignore);
}
constexpr auto describe_record(records::RecordTag<ActionStart>) {
  return records::variant_body<ActionStart>("Action::Start",
                                            records::field("password", &ActionStart::password));
}
constexpr auto describe_record(records::RecordTag<ActionCancel>) {
  return records::record<ActionCancel>("Action::Cancel", records::UnknownKeys::ignore);
}
constexpr auto describe_record(records::RecordTag<ActionUnlink>) {
  return records::record<ActionUnlink>("Action::Unlink", records::UnknownKeys::ignore);
}

using Action = std::variant<ActionStatus, ActionStart, ActionCancel, ActionUnlink>;

constexpr auto describe_tagged(records::TaggedTag<Action>) {
  return records::tagged_enum<Action>("Action", "kind", {"status", "start", "cancel", "unlink"});
}

}  // namespace tessaline::desktop_oidc
