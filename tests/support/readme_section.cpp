/*
 * Cuts one section out of README.md by its exact heading and splits it into its list items,
 * folding the white space in each. If the heading is not found, the list is empty.
 */
#include "tests/support/readme_section.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace tessaline::test_support {

std::vector<std::string> readme_limit_items() {
  std::ifstream in(source_path("README.md"), std::ios::binary);
  std::ostringstream whole;
  whole << in.rdbuf();
  const std::string readme = whole.str();
  const std::size_t section = readme.find("## What it does not do (yet)\n");
  if (section == std::string::npos) return {};
  // Only a second-level heading ends the section; "### " does not match, because a blank must
  // follow the two signs.
  const std::size_t end = readme.find("\n## ", section + 1);
  const std::string text =
      readme.substr(section, end == std::string::npos ? std::string::npos : end - section);
  std::vector<std::string> items;
  for (std::size_t at = text.find("\n- "); at != std::string::npos;) {
    const std::size_t next = text.find("\n- ", at + 1);
    // Skips the line feed, dash and blank. An indented sub-item does not match the separator and
    // stays in its parent's text.
    const std::size_t from = at + 3;
    std::string item;
    for (const char c :
         text.substr(from, next == std::string::npos ? std::string::npos : next - from)) {
      if (std::isspace(static_cast<unsigned char>(c)) == 0) {
        item += c;
      } else if (!item.empty() && item.back() != ' ') {
        item += ' ';
      }
    }
    items.push_back(std::move(item));
    at = next;
  }
  return items;
}

}  // namespace tessaline::test_support
