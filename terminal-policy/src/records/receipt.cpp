#include "terminal-policy/src/records/receipt.h"

#include "terminal-policy/src/records/object_writer.h"

namespace tessaline::policy {

namespace {

constexpr std::array kCedarResultFields = {
    field<&CedarResult::decision>("decision"),
    field<&CedarResult::reasons>("reasons"),
    field<&CedarResult::errors>("errors"),
};
constexpr auto kCedarResultNames = field_names(kCedarResultFields);

constexpr std::array kReceiptFields = {
    field<&Receipt::evaluator>("evaluator"),
    field<&Receipt::schema>("schema"),
    field<&Receipt::application_decision>("application_decision"),
    field<&Receipt::code>("code"),
    field<&Receipt::input_digest>("input_digest", Presence::optional),
    field<&Receipt::risk>("risk"),
    field<&Receipt::cedar>("cedar", Presence::optional),
    field<&Receipt::obligations>("obligations"),
    field<&Receipt::fallback_authorized>("fallback_authorized"),
};
constexpr auto kReceiptNames = field_names(kReceiptFields);

}  // namespace

Result<void> read_value(PayloadReader& in, CedarResult& out) {
  return read_record(in, out, kCedarResultFields, kCedarResultNames, "CedarResult");
}

Result<void> read_value(PayloadReader& in, Receipt& out) {
  return read_record(in, out, kReceiptFields, kReceiptNames, "Receipt");
}

Result<std::size_t> match_cedar_result_field(std::string_view name) {
  return match_field(name, kCedarResultNames, "CedarResult");
}

Result<std::size_t> match_receipt_field(std::string_view name) {
  return match_field(name, kReceiptNames, "Receipt");
}

Json serialize_cedar_result(const CedarResult& result) {
  return ObjectWriter(3)
      .add("decision", result.decision)
      .add("reasons", text_list_json(result.reasons))
      .add("errors", text_list_json(result.errors))
      .take();
}

Json serialize_receipt(const Receipt& receipt) {
  return ObjectWriter(9)
      .add("evaluator", receipt.evaluator)
      .add("schema", receipt.schema)
      .add("application_decision", receipt.application_decision)
      .add("code", receipt.code)
      .add("input_digest", optional_text_json(receipt.input_digest))
      .add("risk", receipt.risk)
      .add("cedar", member_json(receipt.cedar))
      .add("obligations", text_list_json(receipt.obligations))
      .add("fallback_authorized", receipt.fallback_authorized)
      .take();
}

}  // namespace tessaline::policy
