/*
 * Implements Cedar's extension types: parsers that turn text into addresses, decimals, datetimes
 * and durations, and the functions that work on them. `find_extension` resolves a name through a
 * table, and `call_extension` uses the same table to check the argument count before it
 * dispatches. Decimals are held as 64-bit counts of ten-thousandths, datetimes as milliseconds
 * since 1970-01-01 UTC, and durations as milliseconds, so comparing and adding them is plain
 * integer work with overflow checks. The parsers answer malformed or overflowing text with
 * `nullopt`, which `construct` turns into an error.
 */
#include "platform/cedar/extensions.h"

#include <array>
#include <charconv>
#include <string>

#include "common/hex.h"

namespace tessaline::cedar {

namespace {

constexpr std::int64_t kMillisPerDay = 86'400'000;

// Each `Extension` value needs exactly one row, because `call_extension` looks its row up and
// dereferences it without a null check. The last column counts the receiver too, so `isInRange`
// has 2.
constexpr ExtensionInfo kExtensions[] = {
    {"ip", Extension::Ip, false, 1},
    {"decimal", Extension::Decimal, false, 1},
    {"datetime", Extension::Datetime, false, 1},
    {"duration", Extension::Duration, false, 1},
    {"isIpv4", Extension::IsIpv4, true, 1},
    {"isIpv6", Extension::IsIpv6, true, 1},
    {"isLoopback", Extension::IsLoopback, true, 1},
    {"isMulticast", Extension::IsMulticast, true, 1},
    {"isInRange", Extension::IsInRange, true, 2},
    {"lessThan", Extension::LessThan, true, 2},
    {"lessThanOrEqual", Extension::LessThanOrEqual, true, 2},
    {"greaterThan", Extension::GreaterThan, true, 2},
    {"greaterThanOrEqual", Extension::GreaterThanOrEqual, true, 2},
    {"offset", Extension::Offset, true, 2},
    {"durationSince", Extension::DurationSince, true, 2},
    {"toDate", Extension::ToDate, true, 1},
    {"toTime", Extension::ToTime, true, 1},
    {"toDays", Extension::ToDays, true, 1},
    {"toHours", Extension::ToHours, true, 1},
    {"toMinutes", Extension::ToMinutes, true, 1},
    {"toSeconds", Extension::ToSeconds, true, 1},
    {"toMilliseconds", Extension::ToMilliseconds, true, 1},
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over an address text, following the usual strict textual forms:
// dotted quads without leading zeros, colon groups of at most four hex
// digits with at most one "::", an embedded quad only in the last 32 bits.
class AddressReader {
 public:
  explicit AddressReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Reads four octets and puts the cursor back on any failure, so `groups` can try a quad first
  // and then read the same characters as hex. Text after the quad is left for the caller to detect
  // with `at_end`.
  std::optional<std::array<std::uint8_t, 4>> ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && !take('.')) return restore(start);
      auto octet = number(10, 3, false);
      if (!octet || *octet > 255) return restore(start);
      out[i] = static_cast<std::uint8_t>(*octet);
    }
    return out;
  }

  std::optional<std::array<std::uint8_t, 16>> ipv6() {
    std::array<std::uint16_t, 8> head{};
    // Reads the groups before a possible `::`. Eight groups are a complete address; with fewer,
    // `::` must follow. Text left after the address is for the caller to reject.
    auto [head_size, head_v4] = groups(head.data(), 8);
    std::array<std::uint16_t, 8> words{};
    if (head_size == 8) {
      words = head;
    } else {
      if (head_v4) return std::nullopt;
      if (!take(':') || !take(':')) return std::nullopt;
      std::array<std::uint16_t, 7> tail{};
      // Reserves at least one group for the `::` itself. In `1::2` the head has one group, so the
      // tail may have up to six.
      const std::size_t limit = 8 - (head_size + 1);
      auto [tail_size, tail_v4] = groups(tail.data(), limit);
      (void)tail_v4;
      for (std::size_t i = 0; i < head_size; ++i) words[i] = head[i];
      // Tail groups are aligned to the end and the gap between stays zero: `1::2` sets words[0] to
      // 1 and words[7] to 2.
      for (std::size_t i = 0; i < tail_size; ++i) words[8 - tail_size + i] = tail[i];
    }
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
      // Words are stored high byte first, so comparing the byte arrays orders addresses
      // numerically.
      out[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xff);
    }
    return out;
  }

 private:
  template <class T = std::array<std::uint8_t, 4>>
  std::optional<T> restore(std::size_t start) {
    pos_ = start;
    return std::nullopt;
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Stops after `max_digits` even if more digits follow. The next separator or `at_end` check then
  // fails, which is how `1234` is refused as an octet. The digit limits in use also keep `value`
  // far from overflow.
  std::optional<std::uint32_t> number(int radix, int max_digits, bool allow_zero_prefix) {
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    int digits = 0;
    while (pos_ < text_.size() && digits < max_digits) {
      const int d = radix == 10 ? (is_digit(text_[pos_]) ? text_[pos_] - '0' : -1)
                                : hex_digit_value(text_[pos_]);
      if (d < 0) break;
      value = value * radix + d;
      ++digits;
      ++pos_;
    }
    if (digits == 0) return std::nullopt;
    // A lone `0` is allowed, but `01` is not when zero prefixes are refused.
    if (!allow_zero_prefix && digits > 1 && text_[start] == '0') {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  // Reads up to `limit` groups; returns how many and whether the last two
  // came from an embedded dotted quad.
  std::pair<std::size_t, bool> groups(std::uint16_t* out, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t start = pos_;
      if (i + 1 < limit) {
        if (i == 0 || take(':')) {
          if (auto quad = ipv4()) {
            out[i] = static_cast<std::uint16_t>((*quad)[0] << 8 | (*quad)[1]);
            out[i + 1] = static_cast<std::uint16_t>((*quad)[2] << 8 | (*quad)[3]);
            return {i + 2, true};
          }
        }
        pos_ = start;
      }
      if (i > 0 && !take(':')) {
        // Steps back over the colon just taken, so that in `1::2` the cursor stands before both
        // colons and `ipv6` can recognise the `::`.
        pos_ = start;
        return {i, false};
      }
      auto group = number(16, 4, true);
      if (!group) {
        pos_ = start;
        return {i, false};
      }
      out[i] = static_cast<std::uint16_t>(*group);
    }
    return {limit, false};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Computes the lowest address of the block by clearing the host bits. For prefix 12 the bytes keep
// 8, 4, 0 and 0 bits, giving the masks 0xff, 0xf0, 0 and 0.
std::array<std::uint8_t, 16> network_of(const IpNet& net) {
  std::array<std::uint8_t, 16> out = net.bytes;
  const int width = net.v6 ? 16 : 4;
  for (int i = 0; i < width; ++i) {
    const int keep = std::max(0, std::min(8, net.prefix - 8 * i));
    const std::uint8_t mask = keep == 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
    out[i] &= mask;
  }
  return out;
}

// Computes the highest address of the block by setting the host bits, the counterpart of
// `network_of`. For prefix 12 the second byte gets 0x0f and the last two get 0xff.
std::array<std::uint8_t, 16> broadcast_of(const IpNet& net) {
  std::array<std::uint8_t, 16> out = net.bytes;
  const int width = net.v6 ? 16 : 4;
  for (int i = 0; i < width; ++i) {
    const int keep = std::max(0, std::min(8, net.prefix - 8 * i));
    const std::uint8_t host = keep == 8 ? 0 : static_cast<std::uint8_t>(0xff >> keep);
    out[i] |= host;
  }
  return out;
}

bool is_loopback(const IpNet& net) {
  const auto network = network_of(net);
  if (!net.v6) return network[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (network[i] != 0) return false;
  return network[15] == 1;
}

bool is_multicast(const IpNet& net) {
  if (!net.v6) return net.prefix >= 4 && (net.bytes[0] & 0xf0) == 0xe0;
  return net.prefix >= 8 && net.bytes[0] == 0xff;
}

bool is_in_range(const IpNet& inner, const IpNet& outer) {
  if (inner.v6 != outer.v6) return false;
  return network_of(outer) <= network_of(inner) && broadcast_of(inner) <= broadcast_of(outer);
}

// Unsigned decimal digits only (no sign), into an int64; nullopt on overflow.
std::optional<std::int64_t> digits_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  return value;
}

// Reads exactly `count` digits at `at` and refuses text that is too short, so callers may ask for
// a field without checking the length first. On failure `out` may hold a partial value.
bool fixed_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a proleptic Gregorian civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so `yoe` stays within 0 to 399. Plain division would round
  // towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 shifts day 0 to 1970-01-01. For that date y is
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month is checked before it indexes `kDays`. 2000-02-29 is valid because 2000 divides by 400,
// while 1900-02-29 is not.
bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int limit = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= limit;
}

Result<Value> type_error(std::string_view expected, const Value& got) {
  return fail("type error: expected " + std::string(expected) + ", got " +
              std::string(kind_name(got.kind())));
}

// The error is wrapped again because `type_error` here returns a `Result<Value>`, which is not the
// result type of this function.
Result<std::string_view> string_argument(const Value& v) {
  if (v.kind() != Kind::String) return fail(type_error("string", v).error());
  return v.as_string();
}

Result<Value> expect(const Value& v, Kind kind) {
  if (v.kind() != kind) return type_error(kind_name(kind), v);
  return v;
}

// A constructor: the argument must be a string the type's parser accepts.
template <class Parse, class Make>
Result<Value> construct(const Value& argument, std::string_view type, Parse parse, Make make) {
  // The kind is checked before the text is parsed, so a non-string argument gives a type error and
  // a bad string gives an invalid-text error naming the type.
  const std::string_view text = TRY(string_argument(argument));
  auto parsed = parse(text);
  if (!parsed)
    return fail("error while evaluating `" + std::string(type) + "` extension function: invalid " +
                std::string(type) + " text: " + std::string(text));
  return make(*parsed);
}

Result<Value> overflow() {
  return fail("overflow while evaluating a datetime or duration function");
}

}  // namespace

std::optional<ExtensionInfo> find_extension(std::string_view name) {
  for (const ExtensionInfo& info : kExtensions)
    if (info.name == name) return info;
  return std::nullopt;
}

std::optional<IpNet> parse_ipaddr(std::string_view text) {
  std::string_view address = text;
  std::optional<std::string_view> prefix_text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    prefix_text = text.substr(slash + 1);
  }
  IpNet net;
  AddressReader v4(address);
  // Trying IPv4 first decides the family. A quad followed by more text does not count, and its
  // dots then make the IPv6 path refuse it.
  if (auto quad = v4.ipv4(); quad && v4.at_end()) {
    std::copy(quad->begin(), quad->end(), net.bytes.begin());
    net.prefix = 32;
  } else {
    // Embedded dotted quads (such as ::ffff:1.2.3.4) are refused outright.
    if (address.find('.') != std::string_view::npos) return std::nullopt;
    AddressReader v6(address);
    auto bytes = v6.ipv6();
    if (!bytes || !v6.at_end()) return std::nullopt;
    net.v6 = true;
    net.bytes = *bytes;
    net.prefix = 128;
  }
  if (prefix_text) {
    const std::string_view p = *prefix_text;
    // At most three digits, no sign, no leading zero.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    auto value = digits_value(p);
    // `net.prefix` still holds the full width of the family here, so it serves as the upper limit:
    // /33 is refused for IPv4 but allowed for IPv6.
    if (!value || *value > net.prefix) return std::nullopt;
    net.prefix = static_cast<std::uint8_t>(*value);
  }
  return net;
}

// Scales the number by 10000: `1.5` becomes 15000. A point with one to four digits after it and at
// least one before it is required, so `1`, `.5` and `1.00000` are refused, as is a leading plus.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view body = negative ? text.substr(1) : text;
  const auto dot = body.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view whole = body.substr(0, dot);
  const std::string_view fraction = body.substr(dot + 1);
  if (whole.empty() || fraction.empty() || fraction.size() > 4) return std::nullopt;
  for (char c : fraction)
    if (!is_digit(c)) return std::nullopt;
  auto integral = digits_value(whole);
  if (!integral) return std::nullopt;
  std::int64_t frac = 0;
  // Pads the fraction to four digits, so `5` counts as 5000 and `05` as 500.
  for (std::size_t i = 0; i < 4; ++i)
    frac = frac * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(*integral, 10000, &scaled)) return std::nullopt;
  // The sign is applied to both parts separately. This keeps it for `-0.5`, whose whole part is 0,
  // and lets the smallest value, -922337203685477.5808, be reached without overflowing on the way.
  if (negative) {
    scaled = -scaled;
    if (__builtin_sub_overflow(scaled, frac, &scaled)) return std::nullopt;
  } else if (__builtin_add_overflow(scaled, frac, &scaled)) {
    return std::nullopt;
  }
  return scaled;
}

// Accepts either a bare date, taken as midnight UTC, or a date with time and a mandatory zone.
// Checks run from left to right, and each fixed position is read only after the length is known to
// cover it.
std::optional<std::int64_t> parse_datetime(std::string_view text) {
  int year = 0, month = 0, day = 0;
  if (text.size() < 10 || !fixed_digits(text, 0, 4, year) || text[4] != '-' ||
      !fixed_digits(text, 5, 2, month) || text[7] != '-' || !fixed_digits(text, 8, 2, day))
    return std::nullopt;
  if (!valid_date(year, month, day)) return std::nullopt;
  std::int64_t millis = days_from_civil(year, month, day) * kMillisPerDay;
  if (text.size() == 10) return millis;
  int hour = 0, minute = 0, second = 0;
  // Twenty characters are the shortest full form, nineteen for date and time plus `Z`, so
  // `text[19]` can be read below.
  if (text.size() < 20 || text[10] != 'T' || !fixed_digits(text, 11, 2, hour) || text[13] != ':' ||
      !fixed_digits(text, 14, 2, minute) || text[16] != ':' || !fixed_digits(text, 17, 2, second))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  millis += (hour * 3600LL + minute * 60LL + second) * 1000;
  std::size_t at = 19;
  if (text[at] == '.') {
    int fraction = 0;
    // The fraction must have exactly three digits, which are milliseconds as they stand. A fourth
    // digit would land where the zone is expected and be refused.
    if (!fixed_digits(text, at + 1, 3, fraction)) return std::nullopt;
    millis += fraction;
    at += 4;
  }
  if (at >= text.size()) return std::nullopt;
  if (text[at] == 'Z') return at + 1 == text.size() ? std::optional(millis) : std::nullopt;
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  int offset_hours = 0, offset_minutes = 0;
  // The offset has four digits without a colon and must end the text. `+0530` is 19800000
  // milliseconds, which are subtracted.
  if (at + 5 != text.size() || !fixed_digits(text, at + 1, 2, offset_hours) ||
      !fixed_digits(text, at + 3, 2, offset_minutes))
    return std::nullopt;
  if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
  const std::int64_t offset = (offset_hours * 3600LL + offset_minutes * 60LL) * 1000;
  // A time written ahead of UTC is earlier in UTC.
  return text[at] == '+' ? millis - offset : millis + offset;
}

// Sums amounts with units, such as `2d1h` for 172800000 + 3600000 = 176400000. One leading minus
// applies to the whole text, and text without any amount is refused.
std::optional<std::int64_t> parse_duration(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view rest = negative ? text.substr(1) : text;
  if (rest.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"d", kMillisPerDay}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}, {"ms", 1}};
  std::int64_t total = 0;
  std::size_t next_unit = 0;
  while (!rest.empty()) {
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits == 0) return std::nullopt;
    // Each amount carries the sign, so the smallest duration is writable.
    std::uint64_t magnitude = 0;
    for (char c : rest.substr(0, digits))
      if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude))
        return std::nullopt;
    // A negative amount may be one larger than a positive one: 9223372036854775808 is accepted
    // only after a minus, and the unsigned subtraction below then yields the smallest int64.
    if (magnitude > (negative ? 9223372036854775808ull : 9223372036854775807ull))
      return std::nullopt;
    const std::int64_t amount =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    rest.remove_prefix(digits);
    // Takes the whole run of letters, so `ms` is read as one unit and not as `m` followed by `s`.
    std::size_t letters = 0;
    while (letters < rest.size() && rest[letters] >= 'a' && rest[letters] <= 'z') ++letters;
    const std::string_view unit = rest.substr(0, letters);
    rest.remove_prefix(letters);
    // The search starts after the last unit used, which forces the order d, h, m, s, ms with each
    // unit at most once. `1h2d` and `1h1h` fail, and so does a number without a unit.
    std::size_t found = next_unit;
    while (found < std::size(kUnits) && kUnits[found].first != unit) ++found;
    if (found == std::size(kUnits)) return std::nullopt;
    next_unit = found + 1;
    std::int64_t part = 0;
    if (__builtin_mul_overflow(amount, kUnits[found].second, &part)) return std::nullopt;
    if (__builtin_add_overflow(total, part, &total)) return std::nullopt;
  }
  return total;
}

// Checks the argument count first, so the cases below can index `args` freely. Kinds are checked
// case by case, the receiver before the other argument.
Result<Value> call_extension(Extension function, std::span<const Value> args) {
  const ExtensionInfo* info = nullptr;
  for (const ExtensionInfo& candidate : kExtensions)
    if (candidate.function == function) info = &candidate;
  if (static_cast<int>(args.size()) != info->arity)
    return fail("wrong number of arguments provided to extension function `" +
                std::string(info->name) + "`: expected " + std::to_string(info->arity) + ", got " +
                std::to_string(args.size()));
  switch (function) {
    case Extension::Ip:
      return construct(args[0], "ipaddr", parse_ipaddr, Value::ipaddr);
    case Extension::Decimal:
      return construct(args[0], "decimal", parse_decimal, Value::decimal);
    case Extension::Datetime:
      return construct(args[0], "datetime", parse_datetime, Value::datetime);
    case Extension::Duration:
      return construct(args[0], "duration", parse_duration, Value::duration);
    case Extension::IsIpv4:
      return Value::boolean(!TRY(expect(args[0], Kind::Ipaddr)).as_ip().v6);
    case Extension::IsIpv6:
      return Value::boolean(TRY(expect(args[0], Kind::Ipaddr)).as_ip().v6);
    case Extension::IsLoopback:
      return Value::boolean(is_loopback(TRY(expect(args[0], Kind::Ipaddr)).as_ip()));
    case Extension::IsMulticast:
      return Value::boolean(is_multicast(TRY(expect(args[0], Kind::Ipaddr)).as_ip()));
    case Extension::IsInRange: {
      const Value inner = TRY(expect(args[0], Kind::Ipaddr));
      const Value outer = TRY(expect(args[1], Kind::Ipaddr));
      return Value::boolean(is_in_range(inner.as_ip(), outer.as_ip()));
    }
    case Extension::LessThan:
    case Extension::LessThanOrEqual:
    case Extension::GreaterThan:
    case Extension::GreaterThanOrEqual: {
      // Decimals share one scale, so comparing the scaled integers compares the numbers: 1.5 and
      // 1.25 are 15000 and 12500.
      const std::int64_t a = TRY(expect(args[0], Kind::Decimal)).as_long();
      const std::int64_t b = TRY(expect(args[1], Kind::Decimal)).as_long();
      switch (function) {
        case Extension::LessThan:
          return Value::boolean(a < b);
        case Extension::LessThanOrEqual:
          return Value::boolean(a <= b);
        case Extension::GreaterThan:
          return Value::boolean(a > b);
        default:
          return Value::boolean(a >= b);
      }
    }
    case Extension::Offset: {
      const std::int64_t at = TRY(expect(args[0], Kind::Datetime)).as_long();
      const std::int64_t by = TRY(expect(args[1], Kind::Duration)).as_long();
      std::int64_t out = 0;
      if (__builtin_add_overflow(at, by, &out)) return overflow();
      return Value::datetime(out);
    }
    case Extension::DurationSince: {
      const std::int64_t a = TRY(expect(args[0], Kind::Datetime)).as_long();
      const std::int64_t b = TRY(expect(args[1], Kind::Datetime)).as_long();
      std::int64_t out = 0;
      // The difference of two valid datetimes can exceed 64 bits, and is then an error. It is
      // negative when the receiver is the earlier one.
      if (__builtin_sub_overflow(a, b, &out)) return overflow();
      return Value::duration(out);
    }
    case Extension::ToDate: {
      const std::int64_t at = TRY(expect(args[0], Kind::Datetime)).as_long();
      // The remainder takes the sign of the dividend, so times before 1970 need an extra step to
      // round down to midnight. For -1 the remainder is -1, `at - rem` is 0, and one more day is
      // subtracted, giving -86400000. That last subtraction can overflow near the smallest value.
      const std::int64_t rem = at % kMillisPerDay;
      if (rem >= 0) return Value::datetime(at - rem);
      std::int64_t out = 0;
      if (__builtin_sub_overflow(at - rem, kMillisPerDay, &out)) return overflow();
      return Value::datetime(out);
    }
    case Extension::ToTime: {
      const std::int64_t at = TRY(expect(args[0], Kind::Datetime)).as_long();
      std::int64_t rem = at % kMillisPerDay;
      // Moves a negative remainder into the range 0 to 86399999, to agree with the midnight chosen
      // by `ToDate`: -1 becomes 86399999, the last millisecond of the day before.
      if (rem < 0) rem += kMillisPerDay;
      return Value::duration(rem);
    }
    case Extension::ToDays:
      // Integer division drops the fraction towards zero, so a duration of -36 hours gives -1 day.
      // The other unit conversions below round the same way.
      return Value::long_value(TRY(expect(args[0], Kind::Duration)).as_long() / kMillisPerDay);
    case Extension::ToHours:
      return Value::long_value(TRY(expect(args[0], Kind::Duration)).as_long() / 3'600'000);
    case Extension::ToMinutes:
      return Value::long_value(TRY(expect(args[0], Kind::Duration)).as_long() / 60'000);
    case Extension::ToSeconds:
      return Value::long_value(TRY(expect(args[0], Kind::Duration)).as_long() / 1'000);
    case Extension::ToMilliseconds:
      return Value::long_value(TRY(expect(args[0], Kind::Duration)).as_long());
  }
  return fail("unknown extension function");
}

}  // namespace tessaline::cedar
