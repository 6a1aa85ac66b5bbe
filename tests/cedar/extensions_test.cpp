// The extension types against the reference engine, expression by
// expression: each row becomes one policy `permit ... when { <row> };` and
// both engines must agree on whether it holds, fails or errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cedar_oracle.h"

namespace tessaline::cedar {
namespace {
namespace extensions_test {

// No expected outcome is stored: the reference supplies it. A row that is false, or that both
// engines refuse, therefore passes as long as the two say the same, and adding a row needs no
// answer beside it.
void expect_agreement(const std::vector<std::string>& expressions) {
  std::vector<test_support::CedarCase> cases;
  // The scope is open and the context empty, so the when clause alone decides the outcome. The
  // expression doubles as the case name, which makes a failure print the row itself.
  for (const std::string& e : expressions)
    cases.push_back({e, "permit(principal, action, resource) when { " + e + " };", Json::object()});
  const auto mismatches = test_support::compare_with_reference(cases);
  // Guards the dereference below. A fatal assertion returns from this helper only, so the caller
  // goes on: in the datetime ParseRules test the duration rows still run after the date rows stop
  // here.
  ASSERT_TRUE(mismatches);
  for (const auto& m : *mismatches)
    ADD_FAILURE() << cases[m.index].name << "\n  ours:      " << m.ours
                  << "\n  reference: " << m.reference;
}

// Constructor texts: accepted or refused exactly as the reference does.
std::vector<std::string> parses(const char* function, const char* method,
                                const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // With ip, the suffix .isIpv4() || true and the text ::1 this gives ip("::1").isIpv4() || true.
  // The text is pasted in unescaped, so a quote or backslash in a row would change the expression
  // as well as the tested text.
  for (const std::string& t : texts)
    out.push_back(std::string(function) + "(\"" + t + "\")" + method);
  return out;
}

TEST(CedarIpaddr, ParseRules) {
  // Many rows stand in pairs around a limit: 255 and 256 for an octet, /32 and /33 for IPv4's 32
  // bits, /128 and /129 for IPv6's 128, eight groups of 16 bits and then nine. Others vary the
  // spelling, such as leading zeros, spaces, a zone name or brackets.
  expect_agreement(parses("ip", ".isIpv4() || true",
                          {"1.2.3.4",
                           "0.0.0.0",
                           "255.255.255.255",
                           "256.0.0.1",
                           "01.2.3.4",
                           "1.2.3",
                           "1.2.3.4.5",
                           "1.2.3.4/0",
                           "1.2.3.4/32",
                           "1.2.3.4/33",
                           "1.2.3.4/08",
                           "1.2.3.4/+8",
                           "1.2.3.4/",
                           "1.2.3.4/-1",
                           " 1.2.3.4",
                           "1.2.3.4 ",
                           "::",
                           "::1",
                           "1::",
                           "1:2:3:4:5:6:7:8",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7::",
                           "::ffff:1.2.3.4",
                           "1:2:3:4:5:6:1.2.3.4",
                           "::1.2.3.4",
                           "1.2.3.4::",
                           "fe80::1%eth0",
                           "FE80::AbCd",
                           "12345::",
                           "1:::2",
                           "::/0",
                           "::1/128",
                           "::1/129",
                           "1::2::3",
                           "[::1]",
                           "",
                           "/8",
                           "1.2.3.4/8/8",
                           "0x1.2.3.4",
                           "::ffff:01.2.3.4"}));
}

TEST(CedarIpaddr, PredicatesAndRanges) {
  expect_agreement({
      R"(ip("1.2.3.4").isIpv4() && !ip("1.2.3.4").isIpv6())",
      R"(ip("::1").isIpv6())",
      R"(ip("127.0.0.1").isLoopback())",
      R"(ip("127.255.0.1/8").isLoopback())",
      R"(ip("127.0.0.1/7").isLoopback())",
      R"(ip("127.0.0.1/1").isLoopback())",
      R"(ip("::1").isLoopback())",
      R"(ip("::1/127").isLoopback())",
      R"(ip("::ffff:127.0.0.1").isLoopback())",
      R"(ip("224.0.0.1").isMulticast())",
      R"(ip("239.255.255.255/4").isMulticast())",
      R"(ip("224.0.0.1/3").isMulticast())",
      R"(ip("ff02::1").isMulticast())",
      R"(ip("ff00::/8").isMulticast())",
      R"(ip("ff00::/7").isMulticast())",
      R"(ip("10.1.2.3").isInRange(ip("10.0.0.0/8")))",
      R"(ip("10.1.2.3/16").isInRange(ip("10.0.0.0/8")))",
      R"(ip("10.0.0.0/8").isInRange(ip("10.1.0.0/16")))",
      R"(ip("10.0.0.1/24").isInRange(ip("10.0.0.200/24")))",
      R"(ip("0.0.0.0/0").isInRange(ip("1.2.3.4/0")))",
      R"(ip("::1").isInRange(ip("::/0")))",
      R"(ip("1.2.3.4").isInRange(ip("::/0")))",
      R"(ip("::ffff:1.2.3.4").isInRange(ip("1.2.3.4/32")))",
      R"(ip("10.0.0.1/24") == ip("10.0.0.0/24"))",
      R"(ip("10.0.0.1") == ip("10.0.0.1/32"))",
      R"(ip("::1") == ip("0:0:0:0:0:0:0:1"))",
      R"(ip("1.2.3.4").isInRange("1.2.3.4"))",
      R"(ip("1.2.3.4").isInRange(ip("1.2.3.4"), 1))",
      R"(ip("1.2.3.4") < ip("1.2.3.5"))",
      R"([ip("1.2.3.4"), ip("1.2.3.4/32")].contains(ip("1.2.3.4")))",
  });
}

TEST(CedarDecimal, ParseRules) {
  // Cedar keeps a decimal as a signed 64-bit count of ten-thousandths. 922337203685477.5807 is
  // 2^63 - 1 of them, so .5808 is one too many on the positive side and exactly the minimum on the
  // negative side. 9223372036854775807.0 fits 64 bits before scaling but not after. 1.2345 uses
  // all four places and 1.23456 needs a fifth.
  expect_agreement(parses("decimal", ".lessThan(decimal(\"0.0\")) || true",
                          {"1.0",
                           "0.0",
                           "-0.0",
                           "-1.5",
                           "1.2345",
                           "1.23456",
                           "1",
                           "1.",
                           ".1",
                           "+1.0",
                           "01.10",
                           "922337203685477.5807",
                           "922337203685477.5808",
                           "-922337203685477.5808",
                           "-922337203685477.5809",
                           "9223372036854775807.0",
                           "1e3",
                           "1.0e1",
                           " 1.0",
                           "1.0 ",
                           "1,0",
                           "--1.0",
                           "1.-0",
                           "",
                           "0x1.0"}));
}

TEST(CedarDecimal, Comparisons) {
  // In ten-thousandths, 1.0 and 1.0000 are both 10000, and 1.1 against 1.0999 is 11000 against
  // 10999. The row with -1.1 and -1.0 is false, -11000 being the smaller. The mixed rows probe a
  // Cedar distinction: == between different types is false, whereas lessThan with a wrong type is
  // an error, and so is < on decimals.
  expect_agreement({
      R"(decimal("1.0") == decimal("1.0000"))",
      R"(decimal("-0.5").lessThan(decimal("0.0")))",
      R"(decimal("-0.0") == decimal("0.0"))",
      R"(decimal("1.1").lessThanOrEqual(decimal("1.1")))",
      R"(decimal("1.1").greaterThan(decimal("1.0999")))",
      R"(decimal("-1.1").greaterThanOrEqual(decimal("-1.0")))",
      R"(decimal("1.0").lessThan(1))",
      R"(decimal("1.0").lessThan(ip("1.2.3.4")))",
      R"(decimal("1.0") < decimal("2.0"))",
      R"(decimal("1.0") == 1)",
      R"(decimal(1) == decimal("1.0"))",
      R"(decimal("1.0").isIpv4())",
  });
}

TEST(CedarDatetime, ParseRules) {
  // Rows straddle the calendar and clock limits: 29 February exists in 2024 but not in 2023, April
  // ends at 30, and the offsets +2400 and +0060 go one past hour 23 and minute 59. Fractions are
  // tried with two, three and four digits, as Cedar's format takes exactly three.
  expect_agreement(parses("datetime", ".toTime() >= duration(\"0ms\") || true",
                          {"2024-01-01",
                           "2024-02-29",
                           "2023-02-29",
                           "2024-13-01",
                           "2024-00-10",
                           "2024-01-32",
                           "2024-04-31",
                           "0000-01-01",
                           "9999-12-31",
                           "1969-12-31",
                           "24-01-01",
                           "2024-1-01",
                           "2024-01-01T00:00:00Z",
                           "2024-01-01T23:59:59Z",
                           "2024-01-01T24:00:00Z",
                           "2024-01-01T12:60:00Z",
                           "2024-01-01T12:00:60Z",
                           "2024-01-01T12:00:00.123Z",
                           "2024-01-01T12:00:00.12Z",
                           "2024-01-01T12:00:00.1234Z",
                           "2024-01-01T12:00:00+0130",
                           "2024-01-01T12:00:00-2359",
                           "2024-01-01T12:00:00+2400",
                           "2024-01-01T12:00:00+0060",
                           "2024-01-01T12:00:00.500-0800",
                           "2024-01-01T12:00:00+01:30",
                           "2024-01-01T12:00:00",
                           "2024-01-01T12:00Z",
                           "2024-01-01 12:00:00Z",
                           "2024-01-01t12:00:00Z",
                           "2024-01-01T12:00:00z",
                           "2024-01-01Z",
                           "",
                           "2024-01-01T12:00:00+0130Z",
                           "+2024-01-01",
                           "2024-01-01T"}));
  // Cedar holds a duration as signed 64-bit milliseconds. 106751991167d is
  // 9,223,372,036,828,800,000 ms, which leaves 25,975,807 below the maximum; another day needs
  // 86,400,000, so 106751991168d overflows. Units must run from large to small without repeats,
  // which 1h1d and 1d1d break. For 0ms the comparison is false, yet || true still lets the row
  // hold.
  expect_agreement(parses("duration", ".toMilliseconds() != 0 || true",
                          {"1d",
                           "1h",
                           "1m",
                           "1s",
                           "1ms",
                           "1d2h3m4s5ms",
                           "-1d",
                           "-1d2h",
                           "0ms",
                           "1h1d",
                           "1d1d",
                           "1ms1s",
                           "",
                           "-",
                           "1",
                           "d",
                           "1x",
                           "1D",
                           "1.5h",
                           "+1h",
                           "1h-1m",
                           "9223372036854775807ms",
                           "9223372036854775808ms",
                           "-9223372036854775808ms",
                           "106751991167d",
                           "106751991168d",
                           "1d ",
                           " 1d",
                           "01h",
                           "1hms"}));
}

TEST(CedarDatetime, Arithmetic) {
  // Times before 1970 show the rounding: 1969-12-31T23:00:00Z is -3,600,000 ms, and toDate rounds
  // down to -86,400,000, leaving 82,800,000 ms or 23h for toTime. The conversions to units instead
  // cut toward zero, so -90m is -1 hour, not -2. Adding 106751991167 days to 9999-12-31, itself
  // 253,402,214,400,000 ms, exceeds 64 bits; the rows that chain toDate or durationSince do so on
  // an offset that falls below the minimum.
  expect_agreement({
      R"(datetime("2024-01-01T00:00:00Z") == datetime("2024-01-01"))",
      R"(datetime("2024-01-01T01:30:00+0130") == datetime("2024-01-01"))",
      R"(datetime("2024-01-01").offset(duration("1d")) == datetime("2024-01-02"))",
      R"(datetime("2024-01-01").offset(duration("-1ms")) < datetime("2024-01-01"))",
      R"(datetime("2024-01-02").durationSince(datetime("2024-01-01")) == duration("24h"))",
      R"(datetime("2024-01-01").durationSince(datetime("2024-01-02")) == duration("-1d"))",
      R"(datetime("2024-01-01T10:20:30.400Z").toDate() == datetime("2024-01-01"))",
      R"(datetime("1969-12-31T23:00:00Z").toDate() == datetime("1969-12-31"))",
      R"(datetime("1969-12-31T23:00:00Z").toTime() == duration("23h"))",
      R"(datetime("2024-01-01T10:20:30.400Z").toTime() == duration("10h20m30s400ms"))",
      R"(datetime("0000-01-01").toDate() == datetime("0000-01-01"))",
      R"(datetime("9999-12-31").offset(duration("106751991167d")) > datetime("2024-01-01"))",
      R"(datetime("0000-01-01").offset(duration("-106751991167d")) < datetime("2024-01-01"))",
      R"(datetime("0000-01-01").offset(duration("-106751991167d")).toDate() < datetime("2024-01-01"))",
      R"(datetime("0000-01-01").offset(duration("-106751991167d")).durationSince(datetime("9999-01-01")) < duration("1d"))",
      R"(duration("1d2h").toHours() == 26 && duration("90m").toHours() == 1 && duration("-90m").toHours() == -1)",
      R"(duration("1d").toDays() == 1 && duration("-36h").toDays() == -1 && duration("1s").toDays() == 0)",
      R"(duration("2m").toMinutes() == 2 && duration("2s").toSeconds() == 2 && duration("2ms").toMilliseconds() == 2)",
      R"(duration("1h") == duration("60m"))",
      R"(duration("1h") <= duration("60m") && duration("1h") >= duration("3600s"))",
      R"(datetime("2024-01-01") < duration("1h"))",
      R"(datetime("2024-01-01").offset(datetime("2024-01-01")) == datetime("2024-01-01"))",
      R"(datetime("2024-01-01").durationSince(duration("1h")) == duration("1h"))",
      R"(duration("1h").toDate() == duration("1h"))",
      R"(datetime("2024-01-01").toHours() == 1)",
      R"(datetime(1) == datetime("2024-01-01"))",
      R"(datetime("2024-01-01").toDate(1) == datetime("2024-01-01"))",
      R"(datetime("2024-01-01") == decimal("1.0"))",
  });
}

}  // namespace extensions_test
}  // namespace
}  // namespace tessaline::cedar
