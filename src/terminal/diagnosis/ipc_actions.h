// The `action` argument of terminal_context: `ContextAction`, its twenty
// variants, and the records nested in them (`PreparationRequest`,
// `ReviewRequest`, `HumanSelection`, beside the compile request
// `ContextRequest` of terminal/context and the `ReviewTicket` of
// terminal/context_request_ownership). These are the argument half of the
// session IPC module; the attachment half is ipc.h.
//
// Tagged by "kind": an object with the tag among its members, or an array
// of the tag and the variant's members in declared order. The action is a
// parsed IPC argument, so its tag is a string only (a number, even the right
// index, is refused); the personal and live actions nested in it are read
// buffered and take a position there too. `Documents` is a variant with no
// members, never a bare name. Nested records take the same two forms with
// exactly their own members.
//
// Reading checks shape and JSON types only: identifier forms, bounds and
// blank questions are judged by the command before any work.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "src/records/content.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/context_live_ipc.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/personal/personal_ipc.h"

namespace tessaline::terminal::ipc {

using context::ContextRequest;
using context_live_ipc::LiveAction;
using context_request_ownership::ReviewTicket;
using personal_ipc::PersonalAction;
using records::DocumentKind;

// ---- Nested records ---------------------------------------------------------

// The AI destination chosen for a saved context, against one registry
// generation.
struct PreparationRequest {
  std::string context_id;
  std::string provider_id;
  std::string model_id;
  std::string capability;
  std::uint64_t registry_generation = 0;

  friend bool operator==(const PreparationRequest&, const PreparationRequest&) = default;
};

constexpr auto describe_record(records::RecordTag<PreparationRequest>) {
  using records::field;
  using R = PreparationRequest;
  return records::record<R>("PreparationRequest", field("context_id", &R::context_id),
                            field("provider_id", &R::provider_id), field("model_id", &R::model_id),
                            field("capability", &R::capability),
                            field("registry_generation", &R::registry_generation));
}

// The user's question about a saved context.
struct ReviewRequest {
  std::string context_id;
  std::string question;

  friend bool operator==(const ReviewRequest&, const ReviewRequest&) = default;
};

constexpr auto describe_record(records::RecordTag<ReviewRequest>) {
  using records::field;
  return records::record<ReviewRequest>("ReviewRequest",
                                        field("context_id", &ReviewRequest::context_id),
                                        field("question", &ReviewRequest::question));
}

// The user's choice when a completed diagnosis becomes a command proposal.
struct HumanSelection {
  std::string proposal_id;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;

  friend bool operator==(const HumanSelection&, const HumanSelection&) = default;
};

constexpr auto describe_record(records::RecordTag<HumanSelection>) {
  using records::field;
  using R = HumanSelection;
  return records::record<R>("HumanSelection", field("proposal_id", &R::proposal_id),
                            field("timeout_seconds", &R::timeout_seconds),
                            field("output_limit_bytes", &R::output_limit_bytes));
}

// Each nested record from the buffered value of the member that carries it.
Result<ContextRequest> read_context_request_value(const records::Content& value);
Result<PreparationRequest> read_preparation_request_value(const records::Content& value);
inline constexpr std::string_view kSelectionInvalid = "Context destination selection invalid.";
// The fields of the choice in their order (a 64-digit lower-case hex
// context id, provider and model ids of 1 to 128 characters from their
// alphabets, the model's first an ASCII letter or digit, a capability
// word, a registry generation from 1 to 2^53-1); the first broken rule
// gives "Context destination selection invalid.".
[[nodiscard]] Result<void> validate_preparation_request(const PreparationRequest& request);
Result<ReviewRequest> read_review_request_value(const records::Content& value);
Result<ReviewTicket> read_review_ticket_value(const records::Content& value);
Result<HumanSelection> read_human_selection_value(const records::Content& value);

// ---- The context action -------------------------------------------------------

namespace context_action {

struct PersonalAi {
  std::string attachment_id;
  PersonalAction action;
  friend bool operator==(const PersonalAi&, const PersonalAi&) = default;
};
struct LocalAi {
  LiveAction action;
  friend bool operator==(const LocalAi&, const LocalAi&) = default;
};
struct PrepareLocalAiSetup {
  std::string attachment_id;
  friend bool operator==(const PrepareLocalAiSetup&, const PrepareLocalAiSetup&) = default;
};
struct ReadLocalAiSetup {
  std::string attachment_id;
  friend bool operator==(const ReadLocalAiSetup&, const ReadLocalAiSetup&) = default;
};
struct Compile {
  ContextRequest request;
  friend bool operator==(const Compile&, const Compile&) = default;
};
struct Load {
  std::string context_id;
  friend bool operator==(const Load&, const Load&) = default;
};
struct Recheck {
  std::string context_id;
  friend bool operator==(const Recheck&, const Recheck&) = default;
};
struct PrepareInference {
  PreparationRequest request;
  friend bool operator==(const PrepareInference&, const PrepareInference&) = default;
};
struct ReviewInference {
  ReviewRequest request;
  friend bool operator==(const ReviewInference&, const ReviewInference&) = default;
};
// The six steps that carry only the ticket of the retained review.
struct CancelInferenceReview {
  ReviewTicket ticket;
  friend bool operator==(const CancelInferenceReview&, const CancelInferenceReview&) = default;
};
struct AcknowledgeInferenceReview {
  ReviewTicket ticket;
  friend bool operator==(const AcknowledgeInferenceReview&,
                         const AcknowledgeInferenceReview&) = default;
};
struct ReadInferenceConsent {
  ReviewTicket ticket;
  friend bool operator==(const ReadInferenceConsent&, const ReadInferenceConsent&) = default;
};
struct RevokeInferenceConsent {
  ReviewTicket ticket;
  friend bool operator==(const RevokeInferenceConsent&, const RevokeInferenceConsent&) = default;
};
struct CheckInferencePolicy {
  ReviewTicket ticket;
  friend bool operator==(const CheckInferencePolicy&, const CheckInferencePolicy&) = default;
};
struct ReadInferenceResult {
  ReviewTicket ticket;
  friend bool operator==(const ReadInferenceResult&, const ReadInferenceResult&) = default;
};
struct PrepareInferenceProposal {
  ReviewTicket ticket;
  HumanSelection selection;
  friend bool operator==(const PrepareInferenceProposal&,
                         const PrepareInferenceProposal&) = default;
};
struct ResolveCitation {
  std::string context_id;
  records::Usize item_index = 0;
  friend bool operator==(const ResolveCitation&, const ResolveCitation&) = default;
};
struct Documents {
  friend bool operator==(const Documents&, const Documents&) = default;
};
struct Commands {
  std::string recording_id;
  friend bool operator==(const Commands&, const Commands&) = default;
};
struct ImportDocument {
  DocumentKind document_kind = DocumentKind::file;
  friend bool operator==(const ImportDocument&, const ImportDocument&) = default;
};

constexpr auto describe_record(records::RecordTag<PersonalAi>) {
  using records::field;
  return records::variant_body<PersonalAi>("ContextAction::PersonalAi",
                                           field("attachment_id", &PersonalAi::attachment_id),
                                           field("action", &PersonalAi::action));
}
constexpr auto describe_record(records::RecordTag<LocalAi>) {
  return records::variant_body<LocalAi>("ContextAction::LocalAi",
                                        records::field("action", &LocalAi::action));
}
constexpr auto describe_record(records::RecordTag<PrepareLocalAiSetup>) {
  return records::variant_body<PrepareLocalAiSetup>(
      "ContextAction::PrepareLocalAiSetup",
      records::field("attachment_id", &PrepareLocalAiSetup::attachment_id));
}
constexpr auto describe_record(records::RecordTag<ReadLocalAiSetup>) {
  return records::variant_body<ReadLocalAiSetup>(
      "ContextAction::ReadLocalAiSetup",
      records::field("attachment_id", &ReadLocalAiSetup::attachment_id));
}
constexpr auto describe_record(records::RecordTag<Compile>) {
  return records::variant_body<Compile>("ContextAction::Compile",
                                        records::field("request", &Compile::request));
}
constexpr auto describe_record(records::RecordTag<Load>) {
  return records::variant_body<Load>("ContextAction::Load",
                                     records::field("context_id", &Load::context_id));
}
constexpr auto describe_record(records::RecordTag<Recheck>) {
  return records::variant_body<Recheck>("ContextAction::Recheck",
                                        records::field("context_id", &Recheck::context_id));
}
constexpr auto describe_record(records::RecordTag<PrepareInference>) {
  return records::variant_body<PrepareInference>(
      "ContextAction::PrepareInference", records::field("request", &PrepareInference::request));
}
constexpr auto describe_record(records::RecordTag<ReviewInference>) {
  return records::variant_body<ReviewInference>(
      "ContextAction::ReviewInference", records::field("request", &ReviewInference::request));
}
constexpr auto describe_record(records::RecordTag<CancelInferenceReview>) {
  return records::variant_body<CancelInferenceReview>(
      "ContextAction::CancelInferenceReview",
      records::field("ticket", &CancelInferenceReview::ticket));
}
constexpr auto describe_record(records::RecordTag<AcknowledgeInferenceReview>) {
  return records::variant_body<AcknowledgeInferenceReview>(
      "ContextAction::AcknowledgeInferenceReview",
      records::field("ticket", &AcknowledgeInferenceReview::ticket));
}
constexpr auto describe_record(records::RecordTag<ReadInferenceConsent>) {
  return records::variant_body<ReadInferenceConsent>(
      "ContextAction::ReadInferenceConsent",
      records::field("ticket", &ReadInferenceConsent::ticket));
}
constexpr auto describe_record(records::RecordTag<RevokeInferenceConsent>) {
  return records::variant_body<RevokeInferenceConsent>(
      "ContextAction::RevokeInferenceConsent",
      records::field("ticket", &RevokeInferenceConsent::ticket));
}
constexpr auto describe_record(records::RecordTag<CheckInferencePolicy>) {
  return records::variant_body<CheckInferencePolicy>(
      "ContextAction::CheckInferencePolicy",
      records::field("ticket", &CheckInferencePolicy::ticket));
}
constexpr auto describe_record(records::RecordTag<ReadInferenceResult>) {
  return records::variant_body<ReadInferenceResult>(
      "ContextAction::ReadInferenceResult", records::field("ticket", &ReadInferenceResult::ticket));
}
constexpr auto describe_record(records::RecordTag<PrepareInferenceProposal>) {
  using records::field;
  using P = PrepareInferenceProposal;
  return records::variant_body<P>("ContextAction::PrepareInferenceProposal",
                                  field("ticket", &P::ticket), field("selection", &P::selection));
}
// The index reads any unsigned integer up to 2^64 - 1; "below 32" and "below
// the number of items" are the command's and the worker's checks.
constexpr auto describe_record(records::RecordTag<ResolveCitation>) {
  using records::field;
  return records::variant_body<ResolveCitation>("ContextAction::ResolveCitation",
                                                field("context_id", &ResolveCitation::context_id),
                                                field("item_index", &ResolveCitation::item_index));
}
constexpr auto describe_record(records::RecordTag<Documents>) {
  return records::variant_body<Documents>("ContextAction::Documents");
}
constexpr auto describe_record(records::RecordTag<Commands>) {
  return records::variant_body<Commands>("ContextAction::Commands",
                                         records::field("recording_id", &Commands::recording_id));
}
constexpr auto describe_record(records::RecordTag<ImportDocument>) {
  return records::variant_body<ImportDocument>(
      "ContextAction::ImportDocument",
      records::field("document_kind", &ImportDocument::document_kind));
}

}  // namespace context_action

// In declared order: the order of the tags below and of the unknown-variant
// texts.
using ContextAction = std::variant<
    context_action::PersonalAi, context_action::LocalAi, context_action::PrepareLocalAiSetup,
    context_action::ReadLocalAiSetup, context_action::Compile, context_action::Load,
    context_action::Recheck, context_action::PrepareInference, context_action::ReviewInference,
    context_action::CancelInferenceReview, context_action::AcknowledgeInferenceReview,
    context_action::ReadInferenceConsent, context_action::RevokeInferenceConsent,
    context_action::CheckInferencePolicy, context_action::ReadInferenceResult,
    context_action::PrepareInferenceProposal, context_action::ResolveCitation,
    context_action::Documents, context_action::Commands, context_action::ImportDocument>;

inline constexpr std::array<std::string_view, 20> kContextActionVariants = {
    "personal_ai",
    "local_ai",
    "prepare_local_ai_setup",
    "read_local_ai_setup",
    "compile",
    "load",
    "recheck",
    "prepare_inference",
    "review_inference",
    "cancel_inference_review",
    "acknowledge_inference_review",
    "read_inference_consent",
    "revoke_inference_consent",
    "check_inference_policy",
    "read_inference_result",
    "prepare_inference_proposal",
    "resolve_citation",
    "documents",
    "commands",
    "import_document",
};

// Beside the variants, where the record reader finds it.
namespace context_action {
constexpr auto describe_tagged(records::TaggedTag<ContextAction>) {
  return records::tagged_enum<ContextAction>("ContextAction", "kind", kContextActionVariants);
}
}  // namespace context_action

// The `action` argument as the call's arguments were parsed: the tag found
// and matched, the rest read by the chosen variant's body.
Result<ContextAction> read_context_action_tag(const Json& value);

// The variant bodies: the buffered rest of the action once its tag is taken.
inline constexpr auto read_context_action_personal_ai =
    &records::read_buffered<context_action::PersonalAi>;
inline constexpr auto read_context_action_local_ai =
    &records::read_buffered<context_action::LocalAi>;
inline constexpr auto read_context_action_prepare_local_setup =
    &records::read_buffered<context_action::PrepareLocalAiSetup>;
inline constexpr auto read_context_action_read_local_setup =
    &records::read_buffered<context_action::ReadLocalAiSetup>;
inline constexpr auto read_context_action_compile =
    &records::read_buffered<context_action::Compile>;
inline constexpr auto read_context_action_load = &records::read_buffered<context_action::Load>;
inline constexpr auto read_context_action_recheck =
    &records::read_buffered<context_action::Recheck>;
inline constexpr auto read_context_action_prepare_inference =
    &records::read_buffered<context_action::PrepareInference>;
inline constexpr auto read_context_action_review_inference =
    &records::read_buffered<context_action::ReviewInference>;
inline constexpr auto read_context_action_cancel_review =
    &records::read_buffered<context_action::CancelInferenceReview>;
inline constexpr auto read_context_action_acknowledge_review =
    &records::read_buffered<context_action::AcknowledgeInferenceReview>;
inline constexpr auto read_context_action_read_consent =
    &records::read_buffered<context_action::ReadInferenceConsent>;
inline constexpr auto read_context_action_revoke_consent =
    &records::read_buffered<context_action::RevokeInferenceConsent>;
inline constexpr auto read_context_action_check_policy =
    &records::read_buffered<context_action::CheckInferencePolicy>;
inline constexpr auto read_context_action_read_result =
    &records::read_buffered<context_action::ReadInferenceResult>;
inline constexpr auto read_context_action_prepare_proposal =
    &records::read_buffered<context_action::PrepareInferenceProposal>;
inline constexpr auto read_context_action_resolve_citation =
    &records::read_buffered<context_action::ResolveCitation>;
inline constexpr auto read_context_action_documents =
    &records::read_buffered<context_action::Documents>;
inline constexpr auto read_context_action_commands =
    &records::read_buffered<context_action::Commands>;
inline constexpr auto read_context_action_import_document =
    &records::read_buffered<context_action::ImportDocument>;

}  // namespace tessaline::terminal::ipc
