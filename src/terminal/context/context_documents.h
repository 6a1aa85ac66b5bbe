// Pinned documents as context sources: `DocumentSelection` names a range of
// whole lines of one pinned document, `DocumentCitation` says what a
// document item holds (the document's identity, kind and name, the lines,
// their byte range in the document's text, the digests of the whole text
// and of the cited bytes). Lines are counted from 1; a line ends just
// behind its line feed.
//
// The readers check shape and types only (exactly the declared members in
// any order, or the array of them in declaration order; null nowhere); the
// context compiler and the saved-context validation apply the value rules.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::context_documents {

using records::DocumentKind;

// The standing of every document citation: an immutable local pin, whose
// identity fixes its bytes.
inline constexpr std::string_view kDocumentCitationBasis = "immutable_local_pin";

struct DocumentSelection {
  std::string document_id;
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;

  friend bool operator==(const DocumentSelection&, const DocumentSelection&) = default;
};

constexpr auto describe_record(records::RecordTag<DocumentSelection>) {
  using records::field;
  using S = DocumentSelection;
  return records::record<S>("DocumentSelection", field("document_id", &S::document_id),
                            field("first_line", &S::first_line), field("last_line", &S::last_line));
}

struct DocumentCitation {
  std::string document_id;
  DocumentKind document_kind = DocumentKind::file;
  std::string name;
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;
  std::uint64_t start_offset = 0;  // where line first_line begins in the text
  std::uint64_t end_offset = 0;    // just behind line last_line
  std::string source_digest;       // of the whole text
  std::string range_digest;        // of the bytes [start_offset, end_offset)
  std::string basis;

  friend bool operator==(const DocumentCitation&, const DocumentCitation&) = default;
};

constexpr auto describe_record(records::RecordTag<DocumentCitation>) {
  using records::field;
  using C = DocumentCitation;
  return records::record<C>("DocumentCitation", field("document_id", &C::document_id),
                            field("document_kind", &C::document_kind), field("name", &C::name),
                            field("first_line", &C::first_line), field("last_line", &C::last_line),
                            field("start_offset", &C::start_offset),
                            field("end_offset", &C::end_offset),
                            field("source_digest", &C::source_digest),
                            field("range_digest", &C::range_digest), field("basis", &C::basis));
}

Result<DocumentSelection> deserialize_document_selection(const Json& value);
Json serialize_document_selection_to_value(const DocumentSelection& selection);
std::string serialize_document_selection_json(const DocumentSelection& selection);

// The kind is written as its text, "file" or "runbook".
Result<DocumentCitation> deserialize_document_citation(const Json& value);
Json serialize_document_citation_to_value(const DocumentCitation& citation);
std::string serialize_document_citation_json(const DocumentCitation& citation);

}  // namespace tessaline::terminal::context_documents
