// Our canonical bytes against RFC 8785 (npm `canonicalize`) and our digests
// against sha256sum, over a seeded corpus of values the writer accepts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "src/records/canonical_bytes.h"
#include "src/records/canonical_json.h"
#include "tests/support/process.h"

namespace tessaline::records {
namespace {
namespace canonical_bytes_oracle_test {

// The 66 characters are all ASCII, where sorting by bytes and by the UTF-16 units of RFC 8785
// gives the same order. key() indexes them with 0 to 65, so a change in length must be made there
// too.
constexpr char kKeyAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-.:_";

// All draws come from one generator in call order. An added or removed pick therefore changes
// every value after it, though the same seed still repeats the same corpus on one standard
// library.
class CorpusGenerator {
 public:
  explicit CorpusGenerator(std::uint64_t seed) : random_(seed) {}

  // The depth counts the containers around the value. From 32 on only the four scalar kinds are
  // drawn, which ends the recursion, and below level 6 a container has at most one child, which
  // keeps the trees from growing wide.
  Json value(int depth) {
    const int kind = depth >= 32 ? pick(0, 3) : pick(0, 5);
    switch (kind) {
      case 0:
        return nullptr;
      case 1:
        return pick(0, 1) == 1;
      case 2:
        return integer();
      case 3:
        return text();
      case 4: {
        Json array = Json::array();
        const int count = depth > 6 ? pick(0, 1) : pick(0, 4);
        for (int i = 0; i < count; ++i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        const int count = depth > 6 ? pick(0, 1) : pick(0, 5);
        // A key drawn twice overwrites its earlier member, so the object may hold fewer than count
        // members.
        for (int i = 0; i < count; ++i) object[key()] = value(depth + 1);
        return object;
      }
    }
  }

  // A chain down to the depth limit, so the deepest levels are compared too.
  Json deep_chain() {
    // At depth 32 this is a scalar. The 32 rounds, 31 down to 0, each wrap it in one more array or
    // object.
    Json inner = value(32);
    for (int depth = 31; depth >= 0; --depth) {
      if (pick(0, 1) == 0)
        inner = Json::array({inner});
      else
        inner = Json::object({{key(), inner}});
    }
    return inner;
  }

 private:
  // Both bounds are inclusive, so an index into an array needs its size minus one as the upper
  // bound.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  Json integer() {
    // This is 2^53 - 1. The reference runs in node, whose numbers are doubles, and beyond this
    // range neighbouring integers can round to the same double. Both ends are drawn on purpose, as
    // the uniform draw would hardly hit them.
    constexpr std::int64_t kSafe = 9007199254740991LL;
    switch (pick(0, 3)) {
      case 0:
        return std::uniform_int_distribution<std::int64_t>(-kSafe, kSafe)(random_);
      case 1:
        return pick(-1000, 1000);
      case 2:
        return kSafe;
      default:
        return -kSafe;
    }
  }

  std::string key() {
    // About one key in ten is long, 100 to 128 characters, and none is empty.
    const int length = pick(0, 9) == 0 ? pick(100, 128) : pick(1, 12);
    std::string key;
    for (int i = 0; i < length; ++i) key.push_back(kKeyAlphabet[pick(0, 65)]);
    return key;
  }

  std::string text() {
    // The pieces mix characters with short escapes, control characters without one, and characters
    // of one to four bytes. Text is joined from whole pieces, so it stays valid UTF-8.
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\n",
                                          "\t",
                                          "\b",
                                          "\f",
                                          "\r",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "\xC3\xA9",
                                          "\xE2\x80\xA8",
                                          "\xE2\x80\xA9",
                                          "\xEF\xBF\xBF",
                                          "\xF0\x9F\x98\x80",
                                          "\xF4\x8F\xBF\xBF",
                                          "<",
                                          "&",
                                          "\xE4\xB8\xAD"};
    std::string text;
    const int count = pick(0, 12);
    for (int i = 0; i < count; ++i) text += kPieces[pick(0, std::size(kPieces) - 1)];
    return text;
  }

  std::mt19937_64 random_;
};

TEST(CanonicalOracle, BytesMatchRfc8785AndDigestsMatchSha256sum) {
  const std::string oracle = test_support::oracle_dir();
  ASSERT_FALSE(oracle.empty()) << "test oracles missing: run scripts/setup";

  CorpusGenerator generator(20261215);
  std::vector<Json> corpus;
  for (int i = 0; i < 400; ++i) corpus.push_back(generator.value(0));
  for (int i = 0; i < 40; ++i) corpus.push_back(generator.deep_chain());

  std::string lines;
  std::vector<std::string> ours;
  for (const Json& value : corpus) {
    // The bound is the largest one, so that a big value is not refused for its size.
    auto text =
        terminal_identity::canonical_json_bounded(value, terminal_identity::kCanonicalMaxBound);
    ASSERT_TRUE(text) << text.error().message << " for " << value.dump();
    ASSERT_EQ(canonical_bytes_value(value), *text);
    ours.push_back(*text);
    // The reference gets the plain dump and not our canonical text, so it does its own ordering
    // and escaping. A dump escapes line feeds inside strings, which keeps one value to a line.
    lines += value.dump() + "\n";
  }

  const auto reference =
      test_support::run_program({"node", oracle + "/canonicalize_lines.js"}, lines);
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  std::istringstream expected(reference.out);
  std::string line;
  // Output lines are matched to values by position alone, so a missing line fails the test at
  // once.
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(ours[i], line) << "value " << i;
  }

  // The process id keeps test processes running at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("canonical-oracle-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {"sha256sum"};
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const std::string path = (dir / std::to_string(i)).string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sha256sum reads it. No line feed is added, since it would change the digest.
    std::ofstream(path, std::ios::binary) << ours[i];
    argv.push_back(path);
  }
  const auto sums = test_support::run_program(argv);
  // Removed before the exit code is asserted, so a failing sha256sum leaves no files behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(sums.exit_code, 0) << sums.err;
  std::istringstream sum_lines(sums.out);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    ASSERT_TRUE(std::getline(sum_lines, line));
    // A line starts with the 64 hex digits of the digest, followed by the path. The sums come in
    // argument order, which is the corpus order.
    EXPECT_EQ(*canonical_digest_value(corpus[i]), line.substr(0, 64)) << "value " << i;
  }
}

}  // namespace canonical_bytes_oracle_test
}  // namespace
}  // namespace tessaline::records
