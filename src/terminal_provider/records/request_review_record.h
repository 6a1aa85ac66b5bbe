// The request review: the exact diagnosis request a user reviews before
// any context leaves the device, with the map from each numbered source
// back to its saved item, the wire request, the digests and the states
// later steps advance. Only written: as a JSON value (the answer of a
// retained review) and as compact text into a wiping buffer (the text its
// identity digests); members in declaration order.
//
// `binding` carries the account generation the review was built under; it
// is compared but never written. `payload` is plaintext context and lives
// in a wiping buffer.
//
// Plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/secret.h"
#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"
#include "src/records/text_writer.h"
#include "src/terminal/records/context_redaction.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_provider/records/records.h"
#include "src/terminal_provider/records/wire_preview.h"

namespace tessaline::records {

// The wire preview writes itself: "state" first, then its variant's members.
template <>
struct Codec<terminal_provider::WirePreview> {
  static std::string expecting() { return "enum WirePreview"; }
  static Json write(const terminal_provider::WirePreview& value) {
    return terminal_provider::serialize_wire_preview_to_value(value);
  }
};
template <>
struct TextCodec<terminal_provider::WirePreview> {
  static bool write(const terminal_provider::WirePreview& value, WipedText& out) {
    return terminal_provider::serialize_wire_preview_json(value, out);
  }
};

}  // namespace tessaline::records

namespace tessaline::terminal_provider {

inline constexpr std::uint8_t kSavedReviewVersion = 3;
inline constexpr std::uint8_t kLiveReviewVersion = 4;

struct RequestReview {
  std::uint8_t schema_version = 0;
  std::string review_id;
  terminal::session::Binding binding;
  std::string context_id;
  std::string source_content_digest;
  SelectedProfile destination;
  WirePreview wire_request;
  std::string classification;
  std::string classification_basis;
  SecretString payload;
  std::uint64_t payload_bytes = 0;
  std::uint64_t request_limit_bytes = 0;
  std::string token_measure;
  std::string payload_digest;
  std::uint64_t source_count = 0;
  std::vector<RequestSource> source_map;
  terminal::context_redaction::Redaction redaction;
  std::string policy_state;
  bool upstream_verified = false;
  std::string consent_state;
  std::string model_request_state;
  bool egress_authorized = false;
  bool local_offline = false;
};

constexpr auto describe_record(records::RecordTag<RequestReview>) {
  using records::field;
  using R = RequestReview;
  return records::record<R>(
      "RequestReview", field("schema_version", &R::schema_version),
      field("review_id", &R::review_id), field("binding", &R::binding),
      field("context_id", &R::context_id),
      field("source_content_digest", &R::source_content_digest),
      field("destination", &R::destination), field("wire_request", &R::wire_request),
      field("classification", &R::classification),
      field("classification_basis", &R::classification_basis), field("payload", &R::payload),
      field("payload_bytes", &R::payload_bytes),
      field("request_limit_bytes", &R::request_limit_bytes),
      field("token_measure", &R::token_measure), field("payload_digest", &R::payload_digest),
      field("source_count", &R::source_count), field("source_map", &R::source_map),
      field("redaction", &R::redaction), field("policy_state", &R::policy_state),
      field("upstream_verified", &R::upstream_verified), field("consent_state", &R::consent_state),
      field("model_request_state", &R::model_request_state),
      field("egress_authorized", &R::egress_authorized), field("local_offline", &R::local_offline));
}

// The review as the answer of a retained review carries it.
inline Json serialize_request_review_to_value(const RequestReview& review) {
  return records::write_json(review);
}

}  // namespace tessaline::terminal_provider
