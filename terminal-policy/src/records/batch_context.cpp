#include "terminal-policy/src/records/batch_context.h"

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kBatchContextFields = {
    field<&BatchContext::batch_id>("batch_id"),
    field<&BatchContext::review_digest>("review_digest"),
    field<&BatchContext::plan_digest>("plan_digest"),
    field<&BatchContext::target_id>("target_id"),
    field<&BatchContext::authority_digest>("authority_digest"),
    field<&BatchContext::required_approvers>("required_approvers"),
    field<&BatchContext::approvals>("approvals"),
    field<&BatchContext::expires_at>("expires_at"),
};
constexpr auto kBatchContextNames = field_names(kBatchContextFields);

}  // namespace

Result<void> read_value(PayloadReader& in, BatchContext& out) {
  return read_record(in, out, kBatchContextFields, kBatchContextNames, "BatchContext");
}

Result<std::size_t> match_batch_context_field(std::string_view name) {
  return match_field(name, kBatchContextNames, "BatchContext");
}

Json serialize_batch_context(const BatchContext& context) {
  return write_record(context, kBatchContextFields);
}

}  // namespace tessaline::policy
