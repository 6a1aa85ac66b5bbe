/*
 * Turns text into a Url, writes it back, and encodes and decodes percent escapes and form bodies.
 * parse() cleans the input, then runs a state machine over it one byte at a time, collecting bytes
 * in a buffer that each state empties into a field of the Url. Hosts go through parse_host(),
 * which picks between IPv6, opaque, IPv4 and domain forms. The fields hold text that is already
 * encoded and normalized, so href(), pathname() and origin() only join them.
 */
#include "common/url.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/unicode_text.h"

namespace tessaline::url {
namespace {

// Empty pieces are kept and there is at least one piece, so callers may use back() without a
// check: "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_at_dots(std::string_view input) {
  return unicode_text::split(input, '.');
}

// Escapes written here have upper-case digits, so byte 0x2F becomes "%2F".
constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
}
// The caller must have checked the byte with is_ascii_hex(); for other bytes the result has no
// meaning.
int hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The standard's percent-encode sets. Bytes from 0x80 up always belong to
// them, so encoding byte by byte equals encoding UTF-8 code points.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Most sets build on a smaller one: userinfo adds to path, and path and special_query add to
// query. "%" is in none of them, so an escape already present in the input passes through
// unchanged instead of turning "%20" into "%2520".
bool in_set(EncodeSet set, unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(EncodeSet::query, c) || c == '\'';
    case EncodeSet::path:
      return in_set(EncodeSet::query, c) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(EncodeSet::path, c) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(set, c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Applied directly to opaque hosts, where "%" is allowed and stays as written.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Runs on a host that is already percent-decoded, so a "%" still present is refused here, as is
// any character that an escape such as "%2F" brought in.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Both "C:" and "C|" match; the path state of parse() rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
// Escaped dots count as dots, so "%2E" cannot carry a dot segment past the path handling in
// parse().
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignore_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// These schemes change how parse() reads the rest: "\" acts as "/", the host is a domain or an
// address rather than opaque text, and the path gets at least one segment.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---- IPv4 ----------------------------------------------------------------

// The IPv4 number parser; nothing on failure. Values beyond 2^32 saturate,
// which every caller treats as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x1F" is 31, "017" is 15 and "17" is 17. A lone "0" also takes
  // the octal branch and, with nothing left, gives 0 below, as does "0x".
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (unsigned char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(c))
      digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return std::nullopt;
    // Growth stops once the value passes 2^40, so a long run of digits cannot wrap round to a
    // small number. The remaining digits are still checked for validity.
    if (value <= (1ull << 40))
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored. A last part of
// digits counts even when it is no valid number: "a.09" ends in a number, parse_ipv4() then fails
// on it, and the host is refused instead of being taken for a domain.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_at_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, the last of which fills all the bytes the others leave. "127.1" has
// two numbers, so the last may be below 256^3, and the result is 127 * 256^3 + 1, which is
// 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_at_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Only the last number may be larger than one byte.
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1;
  // The limit is 256 to the power of 5 minus the count: 256 for four numbers and 2^32 for one, so
  // the sum below fits 32 bits.
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t factor = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
    ipv4 += numbers[i] * factor;
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  // Reading past the end gives -1, which equals no byte, so the look-ahead needs no separate
  // bounds checks.
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // The index is raised past one piece, which stays zero, so "::" stands for at least one zero
    // piece. compress remembers where the pieces after it begin.
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would leave the lengths of the two gaps undecided.
      if (compress != -1) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(pointer) != -1 &&
           is_ascii_hex(static_cast<unsigned char>(at(pointer)))) {
      value =
          value * 0x10 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // The digits before the dot were read as hexadecimal, so the pointer goes back to read them
      // again as decimal.
      pointer -= static_cast<std::size_t>(length);
      // The dotted tail fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return std::nullopt;
        }
        if (at(pointer) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(pointer))))
          return std::nullopt;
        while (at(pointer) != -1 && is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
          int number = at(pointer) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end, as in "1:", promises a piece that does not come.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end of the address. For "::1", compress is 1 and
    // piece_index is 2, so one swap exchanges pieces 1 and 7 and leaves 0:0:0:0:0:0:0:1.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::", all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // best starts at 1, so a single zero piece is not compressed, and the strict compare keeps the
    // earlier of two equal runs.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run; the first piece that is not zero ends the skipping.
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written its own colon, so one more completes "::". At
      // index 0 there is no such piece and both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, address[static_cast<std::size_t>(i)], 16);
    (void)ec;
    out.append(buffer, end);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- hosts ---------------------------------------------------------------

struct ParsedHost {
  // The normalized text as it is written in a URL, with brackets for IPv6.
  std::string text;
  HostKind kind;
};

// Returns nothing when the host is refused. A leading "[" commits the input to IPv6 whatever the
// scheme. After that, is_opaque, set for schemes that are not special, selects plain escaping
// instead of domain and IPv4 handling.
std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{serialize_ipv6(*address), HostKind::ipv6};
  }
  if (is_opaque) {
    for (unsigned char c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    }
    std::string out;
    for (unsigned char c : input) append_encoded(out, c, EncodeSet::c0_control);
    const HostKind kind = out.empty() ? HostKind::empty : HostKind::opaque;
    return ParsedHost{std::move(out), kind};
  }
  // Decoding and lower-casing come before the checks, so they see the host in its final form:
  // "EX%41MPLE.com" becomes "example.com".
  std::string domain = percent_decode(input);
  std::string ascii;
  for (unsigned char c : domain) {
    if (c >= 0x80) return std::nullopt;  // would need IDNA; refused (see header)
    ascii.push_back(to_lower(c));
  }
  if (ascii.empty()) return std::nullopt;
  for (auto label : split_at_dots(ascii)) {
    // Looks at every label, and after lower-casing, so "a.XN--b" is refused too.
    if (label.starts_with("xn--")) return std::nullopt;
  }
  for (unsigned char c : ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(ascii)) {
    auto address = parse_ipv4(ascii);
    if (!address) return std::nullopt;
    return ParsedHost{serialize_ipv4(*address), HostKind::ipv4};
  }
  return ParsedHost{std::move(ascii), HostKind::domain};
}

// ---- the basic URL parser -------------------------------------------------

enum class State {
  // The states run roughly in this order. Several of them hand over by stepping the pointer back,
  // so that the next state reads the same byte again.
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment
};

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0]))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

std::string prepare_input(std::string_view raw) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

// True when no segment is a dot segment and no backslash is present, either of which could make
// parse() cut the path up differently. "a/b" passes; "a/%2e%2E/b" and "a\b" do not. An empty path
// passes.
bool keeps_path_segments(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (is_single_dot(segment) || is_double_dot(segment)) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// What to do with a "%" that two hexadecimal digits do not follow: copy it as it is, or fail.
enum class BadEscape { keep, refuse };

// False (with `out` partly written) only when `bad` is refuse and a "%" is
// not followed by two hexadecimal digits.
bool percent_decode_into(std::string_view input, bool plus_is_space, BadEscape bad,
                         std::string& out) {
  // Decoding never lengthens the text, so this one reservation is enough for an empty string.
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // The bound requires both digits to be inside the input. With keep, "%41%4" gives "A%4"; with
    // refuse it fails at the second "%".
    if (c == '%' && i + 2 < input.size() &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else if (c == '%' && bad == BadEscape::refuse) {
      return false;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(plus_is_space && c == '+' ? ' ' : static_cast<char>(c));
    }
  }
  return true;
}

}  // namespace

std::string percent_decode(std::string_view input, bool plus_is_space) {
  std::string out;
  percent_decode_into(input, plus_is_space, BadEscape::keep, out);
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view input) {
  std::string out;
  if (!percent_decode_into(input, false, BadEscape::refuse, out)) return std::nullopt;
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value: "a=1%262&b"
// gives "a" with "1&2" and "b" with an empty value. Duplicate names are all kept, in order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  // Sized once: a reallocation would leave short values behind in the old
  // storage.
  out.reserve(static_cast<std::size_t>(std::count(input.begin(), input.end(), '&')) + 1);
  std::size_t start = 0;
  // The last piece sets start to one past the size, which ends the loop; "<=" is harmless for
  // empty input because empty pieces are skipped.
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view sequence = input.substr(start, amp - start);
    if (!sequence.empty()) {
      // Only the first "=" separates, so "a=b=c" gives the value "b=c".
      std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
      out.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    start = amp + 1;
  }
  return out;
}

namespace {

// The counterpart of the form decoding above: a space becomes "+", and a real "+" becomes "%2B",
// so parse_form_urlencoded() gets both back.
void append_form_encoded(SecretString& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (kept) {
      out.append(std::string_view(&c, 1));
    } else if (byte == ' ') {
      out.append("+");
    } else {
      const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
      out.append(std::string_view(escaped, 3));
    }
  }
}

}  // namespace

// Names and values are escaped separately, so the "&" and "=" added here are the only bare ones.
// The pairs ("a", "b c") and ("d", "&") give "a=b+c&d=%26"; no pairs give an empty body.
SecretString encode_form_body(
    std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  SecretString out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.append("&");
    append_form_encoded(out, pairs[i].first);
    out.append("=");
    append_form_encoded(out, pairs[i].second);
  }
  return out;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

// Each segment is preceded by "/", so a path with one empty segment is "/", and a path without
// segments is the empty string.
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::host_and_port() const {
  // A missing host and an empty one differ: both give an empty text here, but href() writes "//"
  // only for a host that is present.
  if (!host) return {};
  std::string out = *host;
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    // A password without a user name still needs the part before the "@": ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host_and_port();
  }
  // Without a host, a path that starts with an empty segment would read as "//" and turn its next
  // segment into a host when parsed again. The "/." prevents that: the segments "" and "b" give
  // "foo:/.//b".
  if (!host && !has_opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += pathname();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme == "file" || !host) return "null";
  std::string out = scheme;
  out += "://";
  out += host_and_port();
  return out;
}

// Reads an absolute URL, as there is no base to resolve against. Each pass handles one byte, and
// one pass beyond the last byte, marked by eof, lets the current state finish its field. Failure
// in any state refuses the whole input.
Result<Url> parse(std::string_view raw) {
  const std::string input = prepare_input(raw);
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  // at_sign_seen and password_token_seen stay set once raised; inside_brackets follows the host
  // text, so that colons in an IPv6 address do not start a port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = input.size();
  auto invalid = [] { return fail("Invalid URL."); };
  // Parses the buffered host into the URL and empties the buffer.
  auto take_host = [&](std::string& text, bool is_opaque) {
    auto host = parse_host(text, is_opaque);
    if (!host) return false;
    url.host = std::move(host->text);
    url.host_kind = host->kind;
    text.clear();
    return true;
  };
  // The pointer may step back past the start (pointer - 1 before the loop's
  // increment), so it is signed.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const bool eof = pointer >= static_cast<std::ptrdiff_t>(n);
    // A zero byte inside the input looks the same as the end here, which is why the states test
    // eof and not the value of c.
    const unsigned char c =
        eof ? 0 : static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)]);
    std::string_view remaining =
        eof ? std::string_view{}
            : std::string_view(input).substr(static_cast<std::size_t>(pointer) + 1);
    switch (state) {
      case State::scheme_start:
        if (!eof && is_ascii_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::scheme;
        } else {
          return invalid();  // no scheme and no base URL
        }
        break;
      case State::scheme:
        if (!eof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(to_lower(c));
        } else if (!eof && c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (remaining.starts_with("/")) {
            state = State::path_or_authority;
            // Steps over the "/" just seen in remaining, so the next state looks at the byte after
            // it.
            ++pointer;
          } else {
            url.has_opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          return invalid();
        }
        break;
      case State::special_authority_slashes:
        if (!eof && c == '/' && remaining.starts_with("/")) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::special_authority_ignore_slashes;
          --pointer;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::authority;
          --pointer;
        }
        break;
      case State::path_or_authority:
        if (!eof && c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          // The slash before this byte is already consumed and the byte is read again as the start
          // of the first segment: "foo:/bar" has the path "/bar".
          --pointer;
        }
        break;
      case State::authority:
        if (!eof && c == '@') {
          // An earlier "@" belonged to the user information after all, so it is put back in
          // escaped form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) {
            std::string prefixed("%40");
            prefixed += buffer;
            buffer = std::move(prefixed);
          }
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first colon separates the name from the password; later ones are encoded as
            // "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return invalid();
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::host:
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return invalid();
          if (!take_host(buffer, !url.is_special())) return invalid();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          --pointer;
          if (url.is_special() && buffer.empty()) return invalid();
          if (!take_host(buffer, !url.is_special())) return invalid();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::port:
        if (!eof && is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (unsigned char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the sum cannot overflow however many digits follow;
              // leading zeros do no harm.
              if (port > 65535) return invalid();
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return invalid();
        }
        break;
      case State::file:
        url.host = "";
        url.host_kind = HostKind::empty;
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_slash;
        } else {
          state = State::path;
          --pointer;
        }
        break;
      case State::file_slash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_host;
        } else {
          // Only one slash was found, so there is no host part and this byte already belongs to
          // the path.
          state = State::path;
          --pointer;
        }
        break;
      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first
            // path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = HostKind::empty;
            state = State::path_start;
          } else {
            if (!take_host(buffer, false)) return invalid();
            // Compared after take_host() has lower-cased and decoded the text, so "LOCALHOST" also
            // becomes the empty host.
            if (url.host == "localhost") {
              url.host = "";
              url.host_kind = HostKind::empty;
            }
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::path_start:
        if (url.is_special()) {
          state = State::path;
          if (eof || (c != '/' && c != '\\')) --pointer;
        } else if (!eof && c == '?') {
          url.query = "";
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;
      case State::path:
        if (eof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || (url.is_special() && c == '\\'));
          // The buffer holds one finished segment. When ".." or "." ends the path, an empty
          // segment keeps the closing slash: "/a/b/.." becomes "/a/" and "/a/." becomes "/a/".
          // Followed by a slash, "." adds nothing.
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file URL can be a drive letter, and "C|" is stored as
            // "C:", the form that shorten_path() protects.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query = "";
            state = State::query;
          }
          if (!eof && c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, c, EncodeSet::path);
        }
        break;
      case State::opaque_path:
        if (!eof && c == '?') {
          url.query = "";
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          // An opaque path is not split into segments, and only controls and bytes above 0x7E are
          // escaped; a space inside it stays.
          append_encoded(url.opaque_path, c, EncodeSet::c0_control);
        }
        break;
      case State::query:
        if (eof || c == '#') {
          // Special schemes also escape the single quotation mark, so the same query text can come
          // out differently for another scheme.
          const EncodeSet set = url.is_special() ? EncodeSet::special_query : EncodeSet::query;
          for (unsigned char b : buffer) append_encoded(*url.query, b, set);
          buffer.clear();
          if (!eof) {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::fragment:
        if (!eof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // A state that stepped back during the eof pass has moved the pointer below the end, so the
    // loop goes on and the next state gets its own eof pass. Leaving on eof alone would lose the
    // host or path still waiting in the buffer.
    if (eof && pointer >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

}  // namespace tessaline::url
