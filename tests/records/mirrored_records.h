// Test records that mirror, field for field, the Rust records of the serde
// oracle (tests/oracle/serde/src/main.rs), so that both readers meet the
// same inputs with the same declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/tagged_enum.h"

namespace tessaline::records::mirror {

// Pairs plain structs with constexpr descriptions that tell the record readers which JSON keys
// fill which members. A describe_record overload lists a struct's fields, describe_tagged ties the
// alternatives of a std::variant to tag texts, and describe_untagged covers a variant that has no
// tag. The types build on each other, from flat records to a tagged enum nested inside another.
// Each description sits in the namespace of its type and is selected by the tag type it takes.
// Being constexpr, the functions are implicitly inline, so several test sources can include this
// header.
struct Configuration {
  bool a = false;
  bool b = false;
  std::string c;
  std::optional<std::string> d;
  std::string e;
  std::string f;
};
constexpr auto describe_record(RecordTag<Configuration>) {
  using C = Configuration;
  return record<C>("Configuration", field("a", &C::a), field("b", &C::b), field("c", &C::c),
                   field("d", &C::d), field("e", &C::e), field("f", &C::f));
}

// The slug is a plain string rather than an optional, so after a read the member alone does not
// show whether the key was present or held an empty string.
struct Model {
  std::string model_id;
  std::string upstream;
  std::vector<std::string> capabilities;
  std::string router_endpoint_slug;
};
// Only the last key uses defaulted, so leaving out the slug is treated differently from leaving
// out the other three.
constexpr auto describe_record(RecordTag<Model>) {
  return record<Model>("Model", field("model_id", &Model::model_id),
                       field("upstream", &Model::upstream),
                       field("capabilities", &Model::capabilities),
                       defaulted("router_endpoint_slug", &Model::router_endpoint_slug));
}

// Also serves as the first alternative of Choice below, so a change to its fields affects the
// untagged reads too.
struct Scope {
  std::string tenant_id;
  std::string workspace_id;
};
constexpr auto describe_record(RecordTag<Scope>) {
  return record<Scope>("Scope", field("tenant_id", &Scope::tenant_id),
                       field("workspace_id", &Scope::workspace_id));
}

// Puts the integer widths side by side so that each limit can be probed through the same record.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  Usize usize = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
};
// With every key defaulted, an input can name a single number. For example {"u8":256}, one past
// the largest u8, meets only the range rule and no complaint about the other keys.
constexpr auto describe_record(RecordTag<Numbers>) {
  using N = Numbers;
  return record<N>("Numbers", defaulted("u8", &N::u8), defaulted("u16", &N::u16),
                   defaulted("u32", &N::u32), defaulted("u64", &N::u64),
                   defaulted("usize", &N::usize), defaulted("i32", &N::i32),
                   defaulted("i64", &N::i64));
}

// Has one enum that must hold a value and one that may be empty, so null can be tried against
// both.
struct Header {
  DocumentKind document_kind = DocumentKind::file;
  std::optional<GapReason> gap_reason;
};
constexpr auto describe_record(RecordTag<Header>) {
  return record<Header>("Header", field("document_kind", &Header::document_kind),
                        field("gap_reason", &Header::gap_reason));
}

struct OperationCommand {
  std::string executable;
  std::vector<std::string> argv;
  // The two limits differ in width: 4294967296 is one too large for this u32 but fits
  // output_limit_bytes.
  std::uint32_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;
  // The JSON key is "stdin", but that name is a macro in the C standard library, so the member
  // needs another.
  std::optional<std::string> stdin_text;
  std::string risk;
};
// The qualified name is the one shown in error texts; the tag text "command" is given separately
// in describe_tagged.
constexpr auto describe_record(RecordTag<OperationCommand>) {
  using O = OperationCommand;
  return variant_body<O>("Operation::Command", field("executable", &O::executable),
                         field("argv", &O::argv), field("timeout_seconds", &O::timeout_seconds),
                         field("output_limit_bytes", &O::output_limit_bytes),
                         field("stdin", &O::stdin_text), field("risk", &O::risk));
}
struct OperationProvider {
  std::string provider_id;
};
constexpr auto describe_record(RecordTag<OperationProvider>) {
  return variant_body<OperationProvider>("Operation::Provider",
                                         field("provider_id", &OperationProvider::provider_id));
}
using Operation = std::variant<OperationCommand, OperationProvider>;
// Tag texts pair with the alternatives by position: "command" with OperationCommand, "provider"
// with OperationProvider. Reordering one list without the other would send a body to the wrong
// struct.
constexpr auto describe_tagged(TaggedTag<Operation>) {
  return tagged_enum<Operation>("Operation", "kind", {"command", "provider"});
}

struct Request {
  std::uint32_t schema_version = 0;
  // A default-constructed Request holds an empty OperationCommand, because std::variant starts
  // with its first alternative.
  Operation operation;
  std::optional<std::string> prior_digest;
};
constexpr auto describe_record(RecordTag<Request>) {
  return record<Request>("Request", field("schema_version", &Request::schema_version),
                         field("operation", &Request::operation),
                         field("prior_digest", &Request::prior_digest));
}

// PersonalAction bodies.
struct PaSelect {};
// No fields are listed, so the variant consists of its name alone. PaSelect and PaCancel are both
// empty but must remain separate types, since the description is chosen by type.
constexpr auto describe_record(RecordTag<PaSelect>) {
  return variant_body<PaSelect>("PersonalAction::Select");
}
struct PaStatus {
  std::string provider;
};
constexpr auto describe_record(RecordTag<PaStatus>) {
  return variant_body<PaStatus>("PersonalAction::Status", field("provider", &PaStatus::provider));
}
struct PaCancel {};
constexpr auto describe_record(RecordTag<PaCancel>) {
  return variant_body<PaCancel>("PersonalAction::Cancel");
}
struct PaSave {
  // Kept as raw Json, so the description sets no rules for what the configuration contains.
  Json configuration;
  // An absent secret stays distinct from an empty string, which a plain string could not express.
  std::optional<std::string> secret;
  bool forget = false;
};
constexpr auto describe_record(RecordTag<PaSave>) {
  return variant_body<PaSave>("PersonalAction::Save",
                              field("configuration", &PaSave::configuration),
                              field("secret", &PaSave::secret), field("forget", &PaSave::forget));
}
struct PaRestore {
  Json configuration;
};
constexpr auto describe_record(RecordTag<PaRestore>) {
  return variant_body<PaRestore>("PersonalAction::Restore",
                                 field("configuration", &PaRestore::configuration));
}
// Has the same single field as PaStatus and PaDiscover. Merging them would lose the name each one
// reports in its errors.
struct PaRemove {
  std::string provider;
};
constexpr auto describe_record(RecordTag<PaRemove>) {
  return variant_body<PaRemove>("PersonalAction::Remove", field("provider", &PaRemove::provider));
}
struct PaDiscover {
  std::string provider;
};
constexpr auto describe_record(RecordTag<PaDiscover>) {
  return variant_body<PaDiscover>("PersonalAction::Discover",
                                  field("provider", &PaDiscover::provider));
}
struct PaPreview {
  std::string provider;
  std::string question;
};
constexpr auto describe_record(RecordTag<PaPreview>) {
  return variant_body<PaPreview>("PersonalAction::Preview", field("provider", &PaPreview::provider),
                                 field("question", &PaPreview::question));
}
struct PaSend {
  std::string request_id;
};
constexpr auto describe_record(RecordTag<PaSend>) {
  return variant_body<PaSend>("PersonalAction::Send", field("request_id", &PaSend::request_id));
}
// Same shape as PaSend, kept apart for its own name and its own place in the variant.
struct PaFreshness {
  std::string request_id;
};
constexpr auto describe_record(RecordTag<PaFreshness>) {
  return variant_body<PaFreshness>("PersonalAction::Freshness",
                                   field("request_id", &PaFreshness::request_id));
}
using PersonalAction = std::variant<PaSelect, PaStatus, PaCancel, PaSave, PaRestore, PaRemove,
                                    PaDiscover, PaPreview, PaSend, PaFreshness>;
// Uses the shared vocabulary instead of a local list, so its ten names must stay in step with the
// ten alternatives above. Index 3, for example, is "save" and PaSave.
constexpr auto describe_tagged(TaggedTag<PersonalAction>) {
  return tagged_enum<PersonalAction>("PersonalAction", "kind", kPersonalActionVariants);
}

struct ImportDocument {
  std::string path;
  DocumentKind document_kind = DocumentKind::file;
};
constexpr auto describe_record(RecordTag<ImportDocument>) {
  return record<ImportDocument>("ImportDocument", field("path", &ImportDocument::path),
                                field("document_kind", &ImportDocument::document_kind));
}
struct ProjectionRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
constexpr auto describe_record(RecordTag<ProjectionRange>) {
  return record<ProjectionRange>("ProjectionRange", field("start", &ProjectionRange::start),
                                 field("end", &ProjectionRange::end));
}
// Nests one tagged enum in another. Both use the key "kind", one level apart, as in
// {"kind":"personal_ai","terminal_id":"x","action":{"kind":"select"}}.
struct CaPersonalAi {
  std::string terminal_id;
  PersonalAction action;
};
constexpr auto describe_record(RecordTag<CaPersonalAi>) {
  return variant_body<CaPersonalAi>("ContextAction::PersonalAi",
                                    field("terminal_id", &CaPersonalAi::terminal_id),
                                    field("action", &CaPersonalAi::action));
}
// Combines a nested record with a list of records, so an error can arise at several depths below
// the tag.
struct CaImportDocument {
  ImportDocument document;
  std::vector<ProjectionRange> ranges;
};
constexpr auto describe_record(RecordTag<CaImportDocument>) {
  return variant_body<CaImportDocument>("ContextAction::ImportDocument",
                                        field("document", &CaImportDocument::document),
                                        field("ranges", &CaImportDocument::ranges));
}
using ContextAction = std::variant<CaPersonalAi, CaImportDocument>;
constexpr auto describe_tagged(TaggedTag<ContextAction>) {
  return tagged_enum<ContextAction>("ContextAction", "kind", {"personal_ai", "import_document"});
}

struct BodyText {
  std::string value;
};
constexpr auto describe_record(RecordTag<BodyText>) {
  return variant_body<BodyText>("DesktopRequestBody::Text", field("value", &BodyText::value));
}
struct BodyBytes {
  // Read as a JSON string, not as an array of numbers, and the description does no decoding.
  std::string bytes;
};
constexpr auto describe_record(RecordTag<BodyBytes>) {
  return variant_body<BodyBytes>("DesktopRequestBody::Bytes", field("bytes", &BodyBytes::bytes));
}
struct BodyMultipart {
  std::vector<std::string> fields;
};
constexpr auto describe_record(RecordTag<BodyMultipart>) {
  return variant_body<BodyMultipart>("DesktopRequestBody::Multipart",
                                     field("fields", &BodyMultipart::fields));
}
using DesktopRequestBody = std::variant<BodyText, BodyBytes, BodyMultipart>;
// The shared list gives "text", "bytes" and "multipart", in the order of the variant's
// alternatives.
constexpr auto describe_tagged(TaggedTag<DesktopRequestBody>) {
  return tagged_enum<DesktopRequestBody>("DesktopRequestBody", "kind", kDesktopRequestBodyVariants);
}

struct DesktopApiRequest {
  std::string url;
  std::string method;
  std::vector<std::string> headers;
  std::optional<DesktopRequestBody> body;
};
// The only description here that ignores unknown keys. The setting is given for this record alone;
// the body variants are described without it.
constexpr auto describe_record(RecordTag<DesktopApiRequest>) {
  using D = DesktopApiRequest;
  return record<D>("DesktopApiRequest", UnknownKeys::ignore, field("url", &D::url),
                   field("method", &D::method), field("headers", &D::headers),
                   field("body", &D::body));
}

using Choice = std::variant<Scope, Model>;
// With no tag, the shape of the input has to decide. Scope and Model share no key, so an object
// such as {"tenant_id":"t","workspace_id":"w"} can fit only Scope.
constexpr auto describe_untagged(UntaggedTag<Choice>) {
  return untagged<Choice>("Choice");
}
// Each list element is decided by itself, so one list may mix both alternatives.
struct Holder {
  std::vector<Choice> choices;
};
constexpr auto describe_record(RecordTag<Holder>) {
  return record<Holder>("Holder", field("choices", &Holder::choices));
}

struct Any {
  Json value;
  // Json can itself be null, so this member has two distinct null states: an empty optional, and
  // an optional holding a Json null.
  std::optional<Json> note;
};
constexpr auto describe_record(RecordTag<Any>) {
  return record<Any>("Any", field("value", &Any::value), field("note", &Any::note));
}

struct Empty {};
// Declared with record, unlike the empty PersonalAction bodies, so it is a plain struct and not a
// struct variant.
constexpr auto describe_record(RecordTag<Empty>) {
  return record<Empty>("Empty");
}

}  // namespace tessaline::records::mirror
