#include "src/lib/frontend_pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>

#include "common/base64.h"
#include "common/crypto.h"
#include "platform/file_io.h"

namespace tessaline::lib {

namespace {

// Average bucket size of the displacement scheme: about five keys share
// one displacement pair.
constexpr std::size_t kKeysPerBucket = 5;
constexpr int kTableKeyAttempts = 1024;
// Quality 11 costs about two seconds per megabyte; files above this size
// get 9, which is close in size and many times faster to build.
constexpr std::size_t kLargeFileBytes = 256 << 10;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PerfectHashLayout> try_layout(std::uint64_t table_key,
                                            const std::vector<std::string_view>& keys) {
  const std::size_t n = keys.size();
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<PerfectHashes> hashes;
  hashes.reserve(n);
  for (std::string_view key : keys) hashes.push_back(perfect_hashes(table_key, key));

  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> bucket_order(bucket_count);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  // Largest buckets first, while the table still has room for them.
  std::stable_sort(bucket_order.begin(), bucket_order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  PerfectHashLayout layout;
  layout.key = table_key;
  layout.displacements.assign(bucket_count, Displacement{});
  std::vector<std::optional<std::size_t>> slots(n);
  // try_generation[s] == generation marks slot s as taken by the bucket
  // being tried, without clearing a vector for every attempt.
  std::vector<std::uint64_t> try_generation(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::size_t> picked;

  for (std::size_t bucket : bucket_order) {
    const auto& members = buckets[bucket];
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        picked.clear();
        bool fits = true;
        for (std::size_t member : members) {
          const std::size_t slot = displace(hashes[member].f1, hashes[member].f2, d1, d2) % n;
          if (slots[slot] || try_generation[slot] == generation) {
            fits = false;
            break;
          }
          try_generation[slot] = generation;
          picked.push_back(slot);
        }
        if (!fits) continue;
        layout.displacements[bucket] = Displacement{d1, d2};
        for (std::size_t i = 0; i < members.size(); ++i) slots[picked[i]] = members[i];
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  layout.order.reserve(n);
  for (const auto& slot : slots) layout.order.push_back(*slot);
  return layout;
}

std::string describe(const platform::file_io::FileError& error) {
  using platform::file_io::FileErrorKind;
  if (error.kind == FileErrorKind::link) return "a symbolic link";
  if (error.kind == FileErrorKind::not_regular) return "not a regular file";
  return std::strerror(error.code);
}

// The file as it was read; it may have changed since the walk saw it, so a
// link or special file planted meanwhile is refused here too.
Result<std::string> read_regular_file(const std::filesystem::path& path) {
  auto file = platform::file_io::system_file_io().open_regular_for_read(path, UINT64_MAX);
  if (!file) return fail("cannot open " + path.string() + ": " + describe(file.error()));
  std::string bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    auto got = file->read_some(buffer);
    if (!got) return fail("cannot read " + path.string() + ": " + describe(got.error()));
    if (*got == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return bytes;
}

Result<std::string> brotli_compress(std::string_view plain) {
  const int quality = plain.size() > kLargeFileBytes ? 9 : BROTLI_MAX_QUALITY;
  std::string stream(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = stream.size();
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                            reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                            reinterpret_cast<std::uint8_t*>(stream.data())) != BROTLI_TRUE) {
    return fail("brotli compression failed");
  }
  stream.resize(size);
  return stream;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive search for an ASCII needle.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < needle.size() && lower(text[at + i]) == needle[i]) ++i;
    if (i == needle.size()) return at;
  }
  return std::string_view::npos;
}

// The position just past the ">" that closes the tag opened at `at`; quoted
// attribute values may hold ">".
std::size_t tag_end(std::string_view html, std::size_t at) {
  char quote = 0;
  for (; at < html.size(); ++at) {
    const char c = html[at];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

// A C++ string literal (split over lines) holding exactly these bytes.
void append_literal(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t line = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (line >= 96) {
      out += "\"\n    \"";
      line = 0;
    }
    // Three-digit octal escapes never swallow a following digit.
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
      ++line;
    } else {
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
      line += 4;
    }
  }
  out += '"';
}

void append_view(std::string& out, std::string_view bytes) {
  out += "std::string_view(";
  append_literal(out, bytes);
  out += ", " + std::to_string(bytes.size()) + ")";
}

std::string hex_u64(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  for (int shift = 60; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xf];
  return text + "ULL";
}

}  // namespace

Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string_view>& keys) {
  if (keys.empty()) return PerfectHashLayout{};
  std::uint64_t seed = 0x74657373616c696eULL;
  for (int attempt = 0; attempt < kTableKeyAttempts; ++attempt) {
    if (auto layout = try_layout(splitmix64(seed), keys)) return std::move(*layout);
  }
  return fail("no perfect-hash table key found for the front-end paths");
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t at = 0;
  while ((at = find_ascii_nocase(html, "<script", at)) != std::string_view::npos) {
    const std::size_t name_end = at + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (name_end < html.size()) {
      const char next = html[name_end];
      if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\n' &&
          next != '\r' && next != '\f') {
        at = name_end;
        continue;
      }
    }
    const std::size_t body = tag_end(html, name_end);
    if (body == std::string_view::npos) break;
    const std::size_t close = find_ascii_nocase(html, "</script", body);
    if (close == std::string_view::npos) break;
    if (close > body) scripts.push_back(html.substr(body, close - body));
    at = close + 8;
  }
  return scripts;
}

std::string csp_hash_source(std::string_view bytes) {
  const crypto::Sha256Digest digest = crypto::sha256(bytes);
  return "'sha256-" + base64_encode(digest) + "'";
}

Result<PackedFrontEnd> pack_front_end(const std::filesystem::path& directory) {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(directory, error))) {
    return fail(directory.string() + " is not a directory");
  }
  std::vector<std::string> paths;
  std::filesystem::recursive_directory_iterator walk(directory, error), end;
  if (error) return fail("cannot list " + directory.string() + ": " + error.message());
  for (; walk != end; walk.increment(error)) {
    if (error) return fail("cannot list " + directory.string() + ": " + error.message());
    const std::filesystem::file_status status = walk->symlink_status();
    if (std::filesystem::is_symlink(status)) {
      return fail(walk->path().string() + " is a symbolic link");
    }
    if (!std::filesystem::is_regular_file(status)) continue;
    paths.push_back("/" + walk->path().lexically_relative(directory).generic_string());
  }
  if (error) return fail("cannot list " + directory.string() + ": " + error.message());
  std::sort(paths.begin(), paths.end());

  struct Source {
    std::string plain;
    std::string stream;
  };
  std::vector<Source> sources;
  sources.reserve(paths.size());
  for (const std::string& path : paths) {
    Source source;
    source.plain = TRY(read_regular_file(directory / path.substr(1)));
    source.stream = TRY(brotli_compress(source.plain));
    sources.push_back(std::move(source));
  }

  PackedFrontEnd packed;
  const std::vector<std::string_view> keys(paths.begin(), paths.end());
  const PerfectHashLayout files = TRY(build_perfect_hash(keys));
  packed.files_key_ = files.key;
  packed.files_displacements_ = files.displacements;
  for (std::size_t index : files.order) {
    packed.paths_.push_back(paths[index]);
    packed.plain_sizes_.push_back(sources[index].plain.size());
    packed.streams_.push_back(std::move(sources[index].stream));
  }
  // Hash lists follow the sorted path order, which carries no meaning but
  // keeps the generated source stable.
  std::vector<PackedFrontEnd::Page> pages;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].ends_with(".js"))
      packed.global_hash_texts_.push_back(csp_hash_source(sources[i].plain));
    if (paths[i].ends_with(".html")) {
      PackedFrontEnd::Page page{paths[i], {}};
      for (std::string_view script : inline_scripts(sources[i].plain)) {
        page.hashes.push_back(csp_hash_source(script));
      }
      if (!page.hashes.empty()) pages.push_back(std::move(page));
    }
  }
  std::vector<std::string_view> page_keys;
  for (const auto& page : pages) page_keys.push_back(page.path);
  const PerfectHashLayout page_layout = TRY(build_perfect_hash(page_keys));
  packed.pages_key_ = page_layout.key;
  packed.pages_displacements_ = page_layout.displacements;
  for (std::size_t index : page_layout.order) packed.pages_.push_back(std::move(pages[index]));
  packed.link();
  return packed;
}

void PackedFrontEnd::link() {
  file_entries_.clear();
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    file_entries_.push_back({paths_[i], streams_[i]});
  }
  global_hashes_.clear();
  for (const std::string& text : global_hash_texts_) {
    global_hashes_.push_back({CspHashKind::script, text});
  }
  page_sources_.clear();
  for (const Page& page : pages_) {
    std::vector<CspHashSource> sources;
    for (const std::string& text : page.hashes) sources.push_back({CspHashKind::script, text});
    page_sources_.push_back(std::move(sources));
  }
  page_entries_.clear();
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    page_entries_.push_back({pages_[i].path, page_sources_[i]});
  }
}

StoredFrontEnd PackedFrontEnd::view() const {
  return StoredFrontEnd{
      StoredFiles{files_key_, files_displacements_, file_entries_}, global_hashes_,
      PerfectHashMap<CspHashList>{pages_key_, pages_displacements_, page_entries_}};
}

std::size_t PackedFrontEnd::stored_bytes() const {
  std::size_t total = 0;
  for (const std::string& stream : streams_) total += stream.size();
  return total;
}

std::size_t PackedFrontEnd::plain_bytes() const {
  return std::accumulate(plain_sizes_.begin(), plain_sizes_.end(), std::size_t{0});
}

std::string PackedFrontEnd::generated_source() const {
  using std::to_string;
  std::string out =
      "// Generated when the program is built from the front-end directory; do not edit.\n"
      "#include \"src/lib/stored_frontend.h\"\n\n"
      "namespace tessaline::lib {\n\nnamespace {\n\n";
  auto displacements = [&](const std::string& name, const std::vector<Displacement>& list) {
    if (list.empty()) return;
    out += "constexpr Displacement " + name + "[] = {\n";
    for (const Displacement& d : list) {
      out += "    {" + to_string(d.d1) + "u, " + to_string(d.d2) + "u},\n";
    }
    out += "};\n\n";
  };
  auto hash_list = [&](const std::string& name, const std::vector<std::string>& list) {
    if (list.empty()) return;
    out += "constexpr CspHashSource " + name + "[] = {\n";
    for (const std::string& text : list) {
      out += "    {CspHashKind::script, ";
      append_view(out, text);
      out += "},\n";
    }
    out += "};\n\n";
  };
  auto span_or_empty = [](bool present, const std::string& name) {
    return present ? name : std::string("{}");
  };

  for (std::size_t i = 0; i < streams_.size(); ++i) {
    out += "// " + paths_[i] + " (" + to_string(plain_sizes_[i]) + " bytes)\n";
    out += "constexpr char kStream" + to_string(i) + "[] =\n    ";
    append_literal(out, streams_[i]);
    out += ";\n\n";
  }
  if (!paths_.empty()) {
    out += "constexpr PerfectHashEntry<std::string_view> kFiles[] = {\n";
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      const std::string stream = "kStream" + to_string(i);
      out += "    {";
      append_view(out, paths_[i]);
      out += ", std::string_view(" + stream + ", sizeof " + stream + " - 1)},\n";
    }
    out += "};\n\n";
  }
  displacements("kFileDisplacements", files_displacements_);
  hash_list("kGlobalHashes", global_hash_texts_);
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    hash_list("kPageHashes" + to_string(i), pages_[i].hashes);
  }
  if (!pages_.empty()) {
    out += "constexpr PerfectHashEntry<CspHashList> kPages[] = {\n";
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      out += "    {";
      append_view(out, pages_[i].path);
      out += ", kPageHashes" + to_string(i) + "},\n";
    }
    out += "};\n\n";
  }
  displacements("kPageDisplacements", pages_displacements_);
  out += "}  // namespace\n\n";
  out += "StoredFrontEnd stored_front_end_tables() {\n";
  out += "  return StoredFrontEnd{StoredFiles{" + hex_u64(files_key_) + ", " +
         span_or_empty(!files_displacements_.empty(), "kFileDisplacements") + ", " +
         span_or_empty(!paths_.empty(), "kFiles") + "},\n";
  out += "                        " + span_or_empty(!global_hash_texts_.empty(), "kGlobalHashes") +
         ",\n";
  out += "                        PerfectHashMap<CspHashList>{" + hex_u64(pages_key_) + ", " +
         span_or_empty(!pages_displacements_.empty(), "kPageDisplacements") + ", " +
         span_or_empty(!pages_.empty(), "kPages") + "}};\n";
  out += "}\n\n}  // namespace tessaline::lib\n";
  return out;
}

}  // namespace tessaline::lib
