// `PersonalAction`: the step of a terminal's personal AI assistant, the
// `action` of the terminal_context action "personal_ai".
//
// Tagged by "kind" ("select", "status", "cancel", "save", "restore",
// "remove", "discover", "preview", "send", "freshness"): an object with the
// tag among its members, or an array of the tag and the variant's members
// in declared order. The action arrives buffered inside its parent, so the
// tag may also be the variant's position 0 to 9. `Select` and `Cancel` are
// variants with no members, never bare names. `secret` of `Save` may be
// null or absent (no key given), but its array position must be present.
//
// Reading checks shape and JSON types only: the key form, the model and
// endpoint rules and the selection belong to the assistant's owner.
//
// Plain data and stateless readers; safe from any thread. `Save::secret` is
// the key the user typed, held in a wiping buffer.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "common/secret.h"
#include "src/records/content.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"
#include "src/records/tagged_enum.h"
#include "src/terminal/personal/config.h"

namespace tessaline::terminal::personal_ipc {

using personal_ai::Configuration;
using personal_ai::Provider;

struct Select {
  friend bool operator==(const Select&, const Select&) = default;
};
struct Status {
  Provider provider = Provider::openai;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Save {
  Configuration configuration;
  std::optional<SecretString> secret;
  bool forget = false;

  friend bool operator==(const Save& a, const Save& b) {
    const bool same_secret = a.secret.has_value() == b.secret.has_value() &&
                             (!a.secret || a.secret->view() == b.secret->view());
    return a.configuration == b.configuration && same_secret && a.forget == b.forget;
  }
};
struct Restore {
  Configuration configuration;
  friend bool operator==(const Restore&, const Restore&) = default;
};
struct Remove {
  Provider provider = Provider::openai;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct Discover {
  Provider provider = Provider::openai;
  friend bool operator==(const Discover&, const Discover&) = default;
};
struct Preview {
  Provider provider = Provider::openai;
  std::string question;
  friend bool operator==(const Preview&, const Preview&) = default;
};
struct Send {
  std::string request_id;
  friend bool operator==(const Send&, const Send&) = default;
};
struct Freshness {
  std::string request_id;
  friend bool operator==(const Freshness&, const Freshness&) = default;
};

constexpr auto describe_record(records::RecordTag<Select>) {
  return records::variant_body<Select>("PersonalAction::Select");
}
constexpr auto describe_record(records::RecordTag<Status>) {
  return records::variant_body<Status>("PersonalAction::Status",
                                       records::field("provider", &Status::provider));
}
constexpr auto describe_record(records::RecordTag<Cancel>) {
  return records::variant_body<Cancel>("PersonalAction::Cancel");
}
constexpr auto describe_record(records::RecordTag<Save>) {
  using records::field;
  return records::variant_body<Save>(
      "PersonalAction::Save", field("configuration", &Save::configuration),
      field("secret", &Save::secret), field("forget", &Save::forget));
}
constexpr auto describe_record(records::RecordTag<Restore>) {
  return records::variant_body<Restore>("PersonalAction::Restore",
                                        records::field("configuration", &Restore::configuration));
}
constexpr auto describe_record(records::RecordTag<Remove>) {
  return records::variant_body<Remove>("PersonalAction::Remove",
                                       records::field("provider", &Remove::provider));
}
constexpr auto describe_record(records::RecordTag<Discover>) {
  return records::variant_body<Discover>("PersonalAction::Discover",
                                         records::field("provider", &Discover::provider));
}
constexpr auto describe_record(records::RecordTag<Preview>) {
  using records::field;
  return records::variant_body<Preview>("PersonalAction::Preview",
                                        field("provider", &Preview::provider),
                                        field("question", &Preview::question));
}
constexpr auto describe_record(records::RecordTag<Send>) {
  return records::variant_body<Send>("PersonalAction::Send",
                                     records::field("request_id", &Send::request_id));
}
constexpr auto describe_record(records::RecordTag<Freshness>) {
  return records::variant_body<Freshness>("PersonalAction::Freshness",
                                          records::field("request_id", &Freshness::request_id));
}

using PersonalAction =
    std::variant<Select, Status, Cancel, Save, Restore, Remove, Discover, Preview, Send, Freshness>;

constexpr auto describe_tagged(records::TaggedTag<PersonalAction>) {
  return records::tagged_enum<PersonalAction>("PersonalAction", "kind",
                                              records::kPersonalActionVariants);
}

// The action from the buffered value of the "action" member of
// "personal_ai".
Result<PersonalAction> read_personal_action(const records::Content& value);

// The variant bodies: the buffered rest of the action once its tag is taken.
inline constexpr auto read_personal_action_select = &records::read_buffered<Select>;
inline constexpr auto read_personal_action_status = &records::read_buffered<Status>;
inline constexpr auto read_personal_action_cancel = &records::read_buffered<Cancel>;
inline constexpr auto read_personal_action_save = &records::read_buffered<Save>;
inline constexpr auto read_personal_action_restore = &records::read_buffered<Restore>;
inline constexpr auto read_personal_action_remove = &records::read_buffered<Remove>;
inline constexpr auto read_personal_action_discover = &records::read_buffered<Discover>;
inline constexpr auto read_personal_action_preview = &records::read_buffered<Preview>;
inline constexpr auto read_personal_action_send = &records::read_buffered<Send>;
inline constexpr auto read_personal_action_freshness = &records::read_buffered<Freshness>;

}  // namespace tessaline::terminal::personal_ipc
