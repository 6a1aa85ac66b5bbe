// `LiveAction`: the nested action of the terminal_context action
// "local_ai", with which the front end drives the live diagnosis of one
// app-owned local shell: select the terminal, start the runtime, review a
// capture, send or cancel the retained review, ask whether new output
// arrived, or switch the feature off.
//
// Tagged by "kind" ("select", "start", "disable", "review", "send",
// "cancel", "freshness"): an object with the tag among its members, or an
// array of the tag and the variant's members in declared order. The action
// arrives buffered inside its parent, so the tag may also be the variant's
// position 0 to 6. `Disable` is a variant with no members (written
// {"kind":"disable"} or ["disable"]), never a bare name.
//
// Reading checks shape and JSON types only: any text is an attachment id,
// and a ticket is only read in its own form; the ticket form rule and the
// session checks belong to the live branch of the command.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <string>
#include <variant>

#include "common/result.h"
#include "src/records/content.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"
#include "src/terminal/diagnosis/context_request_ownership.h"

namespace tessaline::terminal::context_live_ipc {

using context_request_ownership::ReviewTicket;

struct Select {
  std::string attachment_id;
  friend bool operator==(const Select&, const Select&) = default;
};
struct Start {
  std::string attachment_id;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Disable {
  friend bool operator==(const Disable&, const Disable&) = default;
};
struct Review {
  std::string attachment_id;
  friend bool operator==(const Review&, const Review&) = default;
};
struct Send {
  std::string attachment_id;
  ReviewTicket ticket;
  friend bool operator==(const Send&, const Send&) = default;
};
struct Cancel {
  ReviewTicket ticket;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Freshness {
  ReviewTicket ticket;
  friend bool operator==(const Freshness&, const Freshness&) = default;
};

constexpr auto describe_record(records::RecordTag<Select>) {
  return records::variant_body<Select>("LiveAction::Select",
                                       records::field("attachment_id", &Select::attachment_id));
}
constexpr auto describe_record(records::RecordTag<Start>) {
  return records::variant_body<Start>("LiveAction::Start",
                                      records::field("attachment_id", &Start::attachment_id));
}
constexpr auto describe_record(records::RecordTag<Disable>) {
  return records::variant_body<Disable>("LiveAction::Disable");
}
constexpr auto describe_record(records::RecordTag<Review>) {
  return records::variant_body<Review>("LiveAction::Review",
                                       records::field("attachment_id", &Review::attachment_id));
}
constexpr auto describe_record(records::RecordTag<Send>) {
  return records::variant_body<Send>("LiveAction::Send",
                                     records::field("attachment_id", &Send::attachment_id),
                                     records::field("ticket", &Send::ticket));
}
constexpr auto describe_record(records::RecordTag<Cancel>) {
  return records::variant_body<Cancel>("LiveAction::Cancel",
                                       records::field("ticket", &Cancel::ticket));
}
constexpr auto describe_record(records::RecordTag<Freshness>) {
  return records::variant_body<Freshness>("LiveAction::Freshness",
                                          records::field("ticket", &Freshness::ticket));
}

using LiveAction = std::variant<Select, Start, Disable, Review, Send, Cancel, Freshness>;

constexpr auto describe_tagged(records::TaggedTag<LiveAction>) {
  return records::tagged_enum<LiveAction>("LiveAction", "kind", records::kLiveActionVariants);
}

// The action from the buffered value of the "action" member of "local_ai".
Result<LiveAction> read_live_action_tag(const records::Content& value);

// The variant bodies: the buffered rest of the action once its tag is taken.
inline constexpr auto read_live_action_select = &records::read_buffered<Select>;
inline constexpr auto read_live_action_start = &records::read_buffered<Start>;
inline constexpr auto read_live_action_disable = &records::read_buffered<Disable>;
inline constexpr auto read_live_action_review = &records::read_buffered<Review>;
inline constexpr auto read_live_action_send = &records::read_buffered<Send>;
inline constexpr auto read_live_action_cancel = &records::read_buffered<Cancel>;
inline constexpr auto read_live_action_freshness = &records::read_buffered<Freshness>;

}  // namespace tessaline::terminal::context_live_ipc
