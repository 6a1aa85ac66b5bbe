/*
 * Reads the oracle's tab-separated rows, runs a row's input through the reader registered for its
 * type, and compares the outcome with the expected text once with_decimal_point has adjusted it.
 * Rows whose type has no reader are skipped. The returned count therefore shows whether anything
 * was compared; it is also 0 when the fixture file does not open.
 */
#include "tests/support/argument_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/process.h"

namespace tessaline::test_support {

std::vector<ArgumentCase> load_argument_fixture() {
  std::ifstream in(source_path("tests/records/fixtures/argument_errors.tsv"));
  std::vector<ArgumentCase> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::size_t type_end = line.find('\t');
    const std::size_t path_end = line.find('\t', type_end + 1);
    const std::size_t input_end = line.find('\t', path_end + 1);
    // This column is a JSON string that itself holds JSON text, hence two parses; the first one
    // undoes its escaping.
    const std::string input_text =
        Json::parse(line.substr(path_end + 1, input_end - path_end - 1)).get<std::string>();
    cases.push_back(
        {number, line.substr(0, type_end), Json::parse(input_text), line.substr(input_end + 1)});
  }
  return cases;
}

std::string with_decimal_point(std::string text) {
  const std::string marker = "floating point `";
  std::size_t at = 0;
  while ((at = text.find(marker, at)) != std::string::npos) {
    const std::size_t begin = at + marker.size();
    const std::size_t end = text.find('`', begin);
    const std::string number = text.substr(begin, end - begin);
    // `22` becomes `22.0`, while inf, -inf and NaN take no fraction.
    if (number.find('.') == std::string::npos && number != "inf" && number != "-inf" &&
        number != "NaN") {
      text.insert(end, ".0");
    }
    at = end;
  }
  return text;
}

int expect_argument_fixture(const ArgumentReaders& readers) {
  int compared = 0;
  for (const auto& c : load_argument_fixture()) {
    const auto reader = readers.find(c.type);
    if (reader == readers.end()) continue;
    EXPECT_EQ(reader->second(c.input), with_decimal_point(c.expected))
        << "fixture line " << c.line << " (" << c.type << ") input " << c.input.dump();
    ++compared;
  }
  return compared;
}

}  // namespace tessaline::test_support
