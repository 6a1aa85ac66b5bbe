#include "terminal-policy/src/records/approval.h"

#include "terminal-policy/src/record_writer.h"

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
  return write_record(consent, kConsentFields);
}

Json serialize_approval_reference(const ApprovalReference& reference) {
  return write_record(reference, kApprovalFields);
}

}  // namespace tessaline::policy
