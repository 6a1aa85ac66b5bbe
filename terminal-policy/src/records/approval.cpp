#include "terminal-policy/src/records/approval.h"

#include "terminal-policy/src/records/object_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kConsentFields = {
    field<&Consent::operation_digest>("operation_digest"),
    field<&Consent::redacted_content_digest>("redacted_content_digest"),
    field<&Consent::expires_at>("expires_at"),
};
constexpr auto kConsentNames = field_names(kConsentFields);

constexpr std::array kApprovalFields = {
    field<&ApprovalReference::vote_id>("vote_id"),
    field<&ApprovalReference::digest>("digest"),
};
constexpr auto kApprovalNames = field_names(kApprovalFields);

}  // namespace

Result<void> read_value(PayloadReader& in, Consent& out) {
  return read_record(in, out, kConsentFields, kConsentNames, "Consent");
}

Result<void> read_value(PayloadReader& in, ApprovalReference& out) {
  return read_record(in, out, kApprovalFields, kApprovalNames, "ApprovalReference");
}

Result<std::size_t> match_consent_field(std::string_view name) {
  return match_field(name, kConsentNames, "Consent");
}

Result<std::size_t> match_approval_reference_field(std::string_view name) {
  return match_field(name, kApprovalNames, "ApprovalReference");
}

Json serialize_consent(const Consent& consent) {
  return ObjectWriter(3)
      .add("operation_digest", consent.operation_digest)
      .add("redacted_content_digest", consent.redacted_content_digest)
      .add("expires_at", consent.expires_at)
      .take();
}

Json serialize_approval_reference(const ApprovalReference& reference) {
  return ObjectWriter(2).add("vote_id", reference.vote_id).add("digest", reference.digest).take();
}

}  // namespace tessaline::policy
