// The software rasterizer's thread count: set only where GL is drawn in
// software and the person chose no count, from this machine's facts.
#include "platform/software_rasterizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessaline::platform {
namespace {
namespace software_rasterizer_test {

// Checks a table of machine facts against the thread count software_rasterizer_threads gives for
// each. An empty optional in the last column means that no count is to be set.
struct Case {
  const char* what;
  RendererFacts facts;
  std::optional<std::string> threads;
};

TEST(SoftwareRasterizer, ThreadsOnlyWhereTheRendererIsSoftware) {
  const auto none = std::optional<std::string>();
  // The facts are positional: the leading flag is true in the rows with a GPU, and the last number
  // is the processor count. With no GPU, 15 processors give "2", while 2 and 1 both give "1".
  const Case cases[] = {
      {"no GPU, many processors", {false, none, none, none, 15}, "2"},
      {"no GPU, two processors", {false, none, none, none, 2}, "1"},
      {"no GPU, one processor", {false, none, none, none, 1}, "1"},
      {"a GPU", {true, none, none, none, 15}, none},
      {"a GPU, software asked for", {true, "1", none, none, 15}, "2"},
      {"a GPU, software asked for in words", {true, "True", none, none, 15}, "2"},
      {"a GPU, software not asked for", {true, "0", none, none, 15}, none},
      {"a GPU, llvmpipe named", {true, none, "llvmpipe", none, 15}, "2"},
      {"a GPU, a hardware driver named", {true, none, "radeonsi", none, 15}, none},
      {"no GPU, the person's own count", {false, none, none, "8", 15}, none},
      {"no GPU, the person's own count of none", {false, none, none, "", 15}, none},
  };
  for (const Case& c : cases) {
    // Compares whole optionals, so an empty string returned where none is expected fails too.
    EXPECT_EQ(software_rasterizer_threads(c.facts), c.threads) << c.what;
  }
}

}  // namespace software_rasterizer_test
}  // namespace
}  // namespace tessaline::platform
