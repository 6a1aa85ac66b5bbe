#include "src/desktop_api/text_decoding.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "common/utf8.h"

namespace tessaline::desktop_api {
namespace {

bool is_http_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_token_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(
                           s, [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}
bool is_quoted_string_char(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

std::string_view trim_http_whitespace(std::string_view s) {
  while (!s.empty() && is_http_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::uint32_t kReplacement = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<std::uint32_t> lead;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const unsigned a = static_cast<unsigned char>(bytes[i]),
                   b = static_cast<unsigned char>(bytes[i + 1]);
    const std::uint32_t unit = big_endian ? (a << 8) | b : (b << 8) | a;
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      append_utf8(out, kReplacement);
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  if (lead || i < bytes.size()) append_utf8(out, kReplacement);
  return out;
}

// windows-1252 bytes 0x80 to 0x9F; the rest equal their code point.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    append_utf8(out, (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : b);
  }
  return out;
}

struct IconvHandle {
  iconv_t handle;
  explicit IconvHandle(const char* from) : handle(iconv_open("UTF-8", from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(handle);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool valid() const { return handle != reinterpret_cast<iconv_t>(-1); }
};

std::optional<std::string> decode_with_iconv(std::string_view bytes, const char* from) {
  IconvHandle converter(from);
  if (!converter.valid()) return std::nullopt;
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::array<char, 4096> chunk;
  while (in_left > 0) {
    char* out_ptr = chunk.data();
    std::size_t out_left = chunk.size();
    const std::size_t r = iconv(converter.handle, &in, &in_left, &out_ptr, &out_left);
    out.append(chunk.data(), chunk.size() - out_left);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or truncated sequence: one replacement, skip a byte.
      append_utf8(out, kReplacement);
      ++in;
      --in_left;
      iconv(converter.handle, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

struct LabelGroup {
  std::string_view encoding;
  std::string_view iconv_name;  // empty: decoded here
  std::vector<std::string_view> labels;
};

const std::vector<LabelGroup>& label_table() {
  static const std::vector<LabelGroup> table = {
      {"UTF-8",
       "",
       {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       "ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
        "iso_8859-2:1987", "l2", "latin2"}},
      {"ISO-8859-3",
       "ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
        "iso_8859-3:1988", "l3", "latin3"}},
      {"ISO-8859-4",
       "ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
        "iso_8859-4:1988", "l4", "latin4"}},
      {"ISO-8859-5",
       "ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
        "iso_8859-5", "iso_8859-5:1988"}},
      {"ISO-8859-6",
       "ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
        "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
        "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7",
       "ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
        "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       "ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
        "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10",
       "ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15",
       "ISO-8859-15",
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874",
       "CP874",
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       "",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii", "windows-1252", "x-cp1252"}},
      {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       "CP1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK",
       "GBK",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
        "iso-ir-58", "x-gbk"}},
      {"gb18030", "GB18030", {"gb18030"}},
      {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS",
       "CP932",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
        "x-sjis"}},
      {"EUC-KR",
       "CP949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
        "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement",
       "",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
        "replacement"}},
      {"UTF-16BE", "", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE",
       "",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", "", {"x-user-defined"}},
  };
  return table;
}

const LabelGroup* group_for_encoding(std::string_view encoding) {
  for (const auto& group : label_table()) {
    if (group.encoding == encoding) return &group;
  }
  return nullptr;
}

}  // namespace

const std::string* MediaType::parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  text = trim_http_whitespace(text);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = text.substr(0, slash);
  if (!is_token(type)) return std::nullopt;
  std::size_t position = slash + 1;
  std::size_t semicolon = text.find(';', position);
  std::string_view subtype = text.substr(position, semicolon - position);
  while (!subtype.empty() && is_http_whitespace(subtype.back())) subtype.remove_suffix(1);
  if (!is_token(subtype)) return std::nullopt;
  MediaType media{ascii_lower(type), ascii_lower(subtype), {}};
  position = semicolon;
  while (position < text.size()) {
    ++position;  // the ";"
    while (position < text.size() && is_http_whitespace(text[position])) ++position;
    std::size_t name_end = text.find_first_of(";=", position);
    if (name_end == std::string_view::npos) name_end = text.size();
    std::string name = ascii_lower(text.substr(position, name_end - position));
    position = name_end;
    if (position < text.size()) {
      if (text[position] == ';') continue;
      ++position;  // the "="
    }
    if (position >= text.size()) break;
    std::string value;
    if (text[position] == '"') {
      ++position;
      while (position < text.size()) {
        char c = text[position];
        if (c == '"') {
          ++position;
          break;
        }
        if (c == '\\') {
          ++position;
          if (position >= text.size()) {
            value.push_back('\\');
            break;
          }
        }
        value.push_back(text[position]);
        ++position;
      }
      position = std::min(text.find(';', position), text.size());
    } else {
      std::size_t end = std::min(text.find(';', position), text.size());
      std::string_view raw = text.substr(position, end - position);
      while (!raw.empty() && is_http_whitespace(raw.back())) raw.remove_suffix(1);
      position = end;
      if (raw.empty()) continue;
      value = raw;
    }
    const bool value_ok = std::ranges::all_of(
        value, [](char c) { return is_quoted_string_char(static_cast<unsigned char>(c)); });
    if (is_token(name) && value_ok && !media.parameter(name))
      media.parameters.emplace_back(std::move(name), std::move(value));
  }
  return media;
}

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const std::string key = ascii_lower(trim_http_whitespace(label));
  for (const auto& group : label_table()) {
    if (std::ranges::find(group.labels, key) != group.labels.end()) return group.encoding;
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "windows-1252") return decode_windows_1252(bytes);
  if (encoding == "replacement") {
    std::string out;
    if (!bytes.empty()) append_utf8(out, kReplacement);
    return out;
  }
  if (encoding == "x-user-defined") {
    std::string out;
    for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? b : 0xF780u + b - 0x80);
    return out;
  }
  if (const LabelGroup* group = group_for_encoding(encoding); group && !group->iconv_name.empty()) {
    if (auto decoded = decode_with_iconv(bytes, std::string(group->iconv_name).c_str()))
      return *decoded;
  }
  return decode_utf8_lossy(bytes);
}

std::string_view charset_of_content_type(const std::string* content_type) {
  constexpr std::string_view kDefault = "UTF-8";
  if (!content_type) return kDefault;
  const bool visible = std::ranges::all_of(*content_type, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  if (!visible) return kDefault;
  auto media = parse_media_type(*content_type);
  if (!media) return kDefault;
  const std::string* charset = media->parameter("charset");
  if (!charset) return kDefault;
  return encoding_for_label(*charset).value_or(kDefault);
}

}  // namespace tessaline::desktop_api
