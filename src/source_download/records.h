// The project source records the hosted API describes an upload with, and
// the one check that decides whether a source may be written to the local
// disk: the upload asked for, at most 5 GiB, a plain file name, and an
// accepted file type whose MIME types include the declared one.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/records/record_reader.h"

namespace tessaline::source_download {

inline constexpr std::uint64_t kMaxSourceBytes = 5'368'709'120;

struct Source {
  std::string id;
  std::string project_id;
  std::string filename;
  std::string mime;  // without parameters; the content's exact content type
  std::uint64_t size = 0;
};

struct Metadata {
  Source upload;
};

constexpr auto describe_record(records::RecordTag<Source>) {
  using records::field;
  return records::record<Source>("Source", records::UnknownKeys::ignore, field("id", &Source::id),
                                 field("project_id", &Source::project_id),
                                 field("filename", &Source::filename), field("mime", &Source::mime),
                                 field("size", &Source::size));
}

constexpr auto describe_record(records::RecordTag<Metadata>) {
  return records::record<Metadata>("Metadata", records::UnknownKeys::ignore,
                                   records::field("upload", &Metadata::upload));
}

// The whole text must be the record (object or array form), white space
// around it allowed.
Result<Metadata> read_source_metadata(std::string_view text);
Result<Source> read_project_source(std::string_view text);

// True when `text` equals one of `candidates` byte for byte.
bool text_is_one_of(std::string_view text, std::span<const std::string_view> candidates);

// "Project source metadata is invalid." or "Project source format is
// unsupported.".
Result<void> check_project_source(const Source& source, std::string_view expected_project_id,
                                  std::string_view expected_upload_id);

}  // namespace tessaline::source_download
