// README's "What it does not do (yet)" section as the tests read it: its
// items, each with its line breaks and indents folded into single spaces.
#pragma once

#include <string>
#include <vector>

namespace tessaline::test_support {

std::vector<std::string> readme_limit_items();

}  // namespace tessaline::test_support
