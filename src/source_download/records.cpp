/*
 * Turns the API's JSON into records and decides whether the source they describe is acceptable.
 * Parsing and judging are separate: check_project_source applies the rules in order, first
 * identity, size and file name, then the file type. The type rests on the extension taken from the
 * name, which selects one table entry whose MIME list must contain the declared type. The table is
 * built on first use and never changes afterwards.
 */
#include "src/source_download/records.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/unicode_text.h"

namespace tessaline::source_download {
namespace {

constexpr std::string_view kInvalid = "Project source metadata is invalid.";

struct Format {
  std::initializer_list<std::string_view> extensions;
  std::initializer_list<std::string_view> mimes;
};

// Each accepted extension with the MIME types a source of it may declare.
const std::array<Format, 21>& formats() {
  // An initializer_list only refers to its elements; as the table is static, they live as long as
  // it does. Each extension stands in one entry only, which the lookup in check_project_source
  // relies on.
  static const std::array<Format, 21> table = {{
      {{"py"}, {"text/x-python", "text/plain"}},
      {{"sh", "bash"}, {"application/x-sh", "text/x-shellscript", "text/plain"}},
      {{"md"}, {"text/markdown", "text/plain", "text/x-markdown"}},
      {{"txt", "log", "ini", "cfg", "conf", "tf", "tfvars", "ps1"}, {"text/plain"}},
      {{"json", "ipynb"}, {"application/json", "text/plain"}},
      {{"yml", "yaml"},
       {"application/yaml", "application/x-yaml", "text/yaml", "text/x-yaml", "text/plain"}},
      {{"toml"}, {"application/toml", "text/plain"}},
      {{"xml", "drawio"}, {"application/xml", "text/xml", "text/plain"}},
      {{"dot"}, {"text/vnd.graphviz", "text/plain"}},
      {{"csv"}, {"text/csv", "application/csv", "text/plain"}},
      {{"tsv"}, {"text/tab-separated-values", "text/plain"}},
      {{"pdf"}, {"application/pdf"}},
      {{"doc"}, {"application/msword"}},
      {{"docx"}, {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {{"xls"}, {"application/vnd.ms-excel"}},
      {{"xlsx"}, {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {{"png"}, {"image/png"}},
      {{"jpg", "jpeg"}, {"image/jpeg"}},
      {{"svg"}, {"image/svg+xml"}},
      {{"zip"}, {"application/zip", "application/x-zip-compressed"}},
      {{"tgz", "tar.gz"},
       {"application/gzip", "application/x-gzip", "application/x-compressed-tar"}},
  }};
  return table;
}

bool plain_file_name(std::string_view name) {
  // The length counts bytes, not characters. Refusing a leading dot also excludes "." and "..".
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  if (unicode_text::has_control_character(name)) return false;
  return name.find_first_of("/:\\") == std::string_view::npos;
}

std::string extension_of(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The double extension is tested first: "logs.tar.gz" must give "tar.gz", while the last dot
  // alone would give "gz", which no entry lists.
  if (lower.size() >= 7 && lower.ends_with(".tar.gz")) return "tar.gz";
  const std::size_t dot = lower.rfind('.');
  // Without a dot the whole name stands in, so "Makefile" becomes "makefile" and matches nothing.
  return dot == std::string::npos ? lower : lower.substr(dot + 1);
}

}  // namespace

Result<Metadata> read_source_metadata(std::string_view text) {
  return records::read_json_text<Metadata>(text);
}

Result<Source> read_project_source(std::string_view text) {
  return records::read_json_text<Source>(text);
}

bool text_is_one_of(std::string_view text, std::span<const std::string_view> candidates) {
  return std::ranges::find(candidates, text) != candidates.end();
}

Result<void> check_project_source(const Source& source, std::string_view expected_project_id,
                                  std::string_view expected_upload_id) {
  if (source.id != expected_upload_id || source.project_id != expected_project_id ||
      source.size > kMaxSourceBytes || !plain_file_name(source.filename)) {
    return fail(std::string(kInvalid));
  }
  const std::string extension = extension_of(source.filename);
  for (const Format& format : formats()) {
    if (std::ranges::find(format.extensions, extension) == format.extensions.end()) continue;
    const std::vector<std::string_view> mimes(format.mimes);
    if (text_is_one_of(source.mime, mimes)) return {};
    // No other entry holds this extension, so a wrong MIME type ends the search: "a.pdf" declared
    // as "text/plain" is refused.
    break;
  }
  return fail("Project source format is unsupported.");
}

}  // namespace tessaline::source_download
