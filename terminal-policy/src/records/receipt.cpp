#include "terminal-policy/src/records/receipt.h"

#include "terminal-policy/src/record_writer.h"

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
  return write_record(result, kCedarResultFields);
}

Json serialize_receipt(const Receipt& receipt) {
  return write_record(receipt, kReceiptFields);
}

}  // namespace tessaline::policy
