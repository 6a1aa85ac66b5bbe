// The stored front end packed from a fixture directory: every file found
// and decompressed to its bytes, misses and corrupt streams as "not
// stored", hash sources equal to openssl's, and the tables built into the
// program from frontend/.
#include "src/lib/stored_frontend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "src/lib/frontend_pack.h"
#include "tests/lib/fixture.h"

namespace tessaline::lib {
namespace {
namespace stored_frontend_test {

using testing::bytes_of;
using testing::fixture_dir;
using testing::packed_fixture;
using testing::read_file;

// Paths come back in the form the tables use as keys: a file "twin/engine.js" under the root
// becomes "/twin/engine.js". generic_string() keeps the separators as forward slashes, and
// directories themselves are left out.
std::vector<std::string> files_under(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      std::string path = "/";
      path += entry.path().lexically_relative(root).generic_string();
      paths.push_back(std::move(path));
    }
  }
  // Directory iteration has no fixed order, so the list is sorted to let tests compare it as a
  // whole with another sorted list.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// `openssl dgst -sha256 -binary | base64` over the bytes, as a policy source.
std::string openssl_source(const std::string& bytes) {
  // No file name is given to openssl, so it digests its standard input; -binary matters because a
  // policy source encodes the 32 raw digest bytes, not their hex text.
  const auto result = tessaline::test_support::run_program(
      {"/bin/sh", "-c", "openssl dgst -sha256 -binary | base64"}, bytes);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // base64 ends its output with a newline, which must go before the closing quote is added or no
  // source would ever compare equal.
  std::string digest = result.out;
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return "'sha256-" + digest + "'";
}

// Collecting into a set makes the comparison independent of order, but it also hides repeats, so a
// test that cares about duplicates has to check the vector's size itself. The length 53 is 8
// characters for the opening quote and "sha256-", 44 for the base64 of 32 bytes, and 1 for the
// closing quote.
std::set<std::string> sources_of(const std::vector<CspHashSource>& hashes) {
  std::set<std::string> sources;
  for (const CspHashSource& hash : hashes) {
    EXPECT_EQ(hash.kind, CspHashKind::script);
    EXPECT_EQ(hash.source.size(), 53u);
    sources.emplace(hash.source);
  }
  return sources;
}

TEST(StoredFrontEnd, EveryPackedPathIsFoundWithItsBytes) {
  const StoredFrontEnd assets = packed_fixture().view();
  const std::vector<std::string> paths = files_under(fixture_dir());
  // The fixture's file count is fixed here, and the displacement count below follows from it, so
  // adding a fixture file means updating both.
  ASSERT_EQ(paths.size(), 10u);
  ASSERT_EQ(assets.files.entries.size(), paths.size());
  EXPECT_EQ(assets.files.displacements.size(), 2u);  // ceil(10 / 5)
  for (const std::string& path : paths) {
    const auto body = assets.get(path);
    ASSERT_TRUE(body) << path;
    // The leading slash is dropped because joining a filesystem path with an absolute one discards
    // the left side, which would read from the root of the file system.
    EXPECT_EQ(*body, bytes_of(read_file(fixture_dir() / path.substr(1)))) << path;
  }
  // Comparing the iterated keys with the sorted file list shows that iteration yields no blank
  // slot and no key twice. The values met here are still compressed, unlike what get() returns.
  std::vector<std::string> iterated;
  for (const auto& entry : assets.iterate()) {
    iterated.emplace_back(entry.key);
    EXPECT_TRUE(brotli_decompress(entry.value)) << entry.key;
  }
  std::sort(iterated.begin(), iterated.end());
  EXPECT_EQ(iterated, paths);
}

TEST(StoredFrontEnd, PathsOutsideTheTableAreNotStored) {
  const StoredFrontEnd assets = packed_fixture().view();
  // Lookup is by exact bytes: case, a missing leading slash, a trailing slash or newline, a
  // dropped extension and a bare directory all miss, with no fallback to an index page.
  for (const char* path : {"/INDEX.HTML", "/Index.html", "index.html", "/index.htm", "/index.html/",
                           "/twin/viewer", "/", "", "/assets/app.js\n", "/assets/missing.js"}) {
    // get() also comes back empty when a stream fails to decompress, so find() is checked as well
    // to show that the key itself is absent.
    EXPECT_FALSE(assets.files.find(path)) << path;
    EXPECT_FALSE(assets.get(path)) << path;
  }
}

TEST(StoredFrontEnd, GlobalHashesAreThoseOfEveryScriptFile) {
  const StoredFrontEnd assets = packed_fixture().view();
  std::set<std::string> expected;
  // Both script files are expected, whichever directory they are in; these paths have no leading
  // slash because they are joined to the fixture directory.
  for (const char* script : {"assets/app.js", "twin/engine.js"}) {
    expected.insert(openssl_source(read_file(fixture_dir() / script)));
  }
  EXPECT_EQ(sources_of({assets.global_hashes.begin(), assets.global_hashes.end()}), expected);
}

TEST(StoredFrontEnd, PageHashesAreThoseOfTheNonEmptyInlineScripts) {
  const StoredFrontEnd assets = packed_fixture().view();
  // Two fixture pages have inline scripts with a body. The other page has no entry of its own,
  // which the last loop of this test relies on.
  ASSERT_EQ(assets.page_hashes.entries.size(), 2u);
  const std::string index = read_file(fixture_dir() / "index.html");
  const std::string viewer = read_file(fixture_dir() / "twin/viewer.html");
  // The expected digests are taken from these constants, so the constants must really occur in the
  // pages; otherwise a changed fixture would show up as a puzzling hash mismatch.
  ASSERT_NE(index.find(testing::kIndexInlineScript), std::string::npos);
  ASSERT_NE(viewer.find(testing::kViewerSecondScript), std::string::npos);

  const std::set<std::string> globals =
      sources_of({assets.global_hashes.begin(), assets.global_hashes.end()});
  // erase() returns 1 when the global source was present, so the lambda proves that the page's
  // list includes the global hashes and, in the same step, strips them to leave the page's own.
  auto page_only = [&](std::string_view page) {
    std::set<std::string> own = sources_of(assets.csp_hashes(page));
    for (const std::string& global : globals) EXPECT_EQ(own.erase(global), 1u) << page;
    return own;
  };
  EXPECT_EQ(page_only("/index.html"),
            std::set<std::string>{openssl_source(testing::kIndexInlineScript)});
  // The parentheses round the set are needed: the macro would otherwise split its arguments at the
  // comma between the two sources.
  EXPECT_EQ(page_only("/twin/viewer.html"),
            (std::set<std::string>{openssl_source(testing::kViewerFirstScript),
                                   openssl_source(testing::kViewerSecondScript)}));
  // Counted on the list itself, since a repeated hash would disappear in the sets compared above.
  EXPECT_EQ(assets.csp_hashes("/twin/viewer.html").size(), globals.size() + 2);
  // A page without inline scripts, and a file that is no page, get the
  // global list alone.
  for (const char* other : {"/guide/index.html", "/_headers", "/not/stored"}) {
    EXPECT_EQ(sources_of(assets.csp_hashes(other)), globals) << other;
  }
}

TEST(StoredFrontEnd, CorruptStreamIsNotStored) {
  const StoredFrontEnd good = packed_fixture().view();
  // The table entries are copied so that one value can be replaced without touching the shared
  // fixture.
  std::vector<PerfectHashEntry<std::string_view>> entries(good.files.entries.begin(),
                                                          good.files.entries.end());
  const auto target = std::find_if(entries.begin(), entries.end(),
                                   [](const auto& e) { return e.key == "/assets/app.js"; });
  ASSERT_NE(target, entries.end());
  // The value is a view, so its bytes are copied before the entry is pointed at the broken
  // variants.
  const std::string original(target->value);
  const std::string truncated = original.substr(0, original.size() / 2);
  std::string flipped = original;
  // XOR with a non-zero value is certain to change the byte.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  // Here the whole stream is intact and followed by one extra byte, so a decoder that stops at the
  // end of the stream without checking for leftovers would fail this case.
  const std::string trailing = original + "x";
  for (const std::string* broken :
       std::vector<const std::string*>{&truncated, &flipped, &trailing}) {
    // target points into entries, so the change must come before entries is handed to the corrupt
    // table. Each pass overwrites the previous broken value.
    target->value = *broken;
    StoredFrontEnd corrupt = good;
    corrupt.files.entries = entries;
    EXPECT_FALSE(corrupt.get("/assets/app.js"));
    // Damage to one entry must leave the others readable.
    EXPECT_TRUE(corrupt.get("/index.html"));
  }
  EXPECT_FALSE(brotli_decompress(""));
}

TEST(StoredFrontEnd, PerfectHashPlacesEveryKeyOnItsOwnSlot) {
  std::vector<std::string> owned;
  for (int i = 0; i < 500; ++i)
    owned.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
  // The keys are views into owned, which must stay unchanged while keys, entries and map are in
  // use.
  const std::vector<std::string_view> keys(owned.begin(), owned.end());
  const auto layout = build_perfect_hash(keys);
  ASSERT_TRUE(layout) << layout.error().message;
  // One displacement for five keys: 500 / 5 = 100.
  EXPECT_EQ(layout->displacements.size(), 100u);
  std::vector<PerfectHashEntry<int>> entries;
  // order[slot] is the index of the key that belongs in that slot, so the entries are laid out in
  // slot order. Each stores its key's index as the value, which lets the loop below detect a key
  // that lands on another key's entry.
  for (std::size_t slot = 0; slot < layout->order.size(); ++slot) {
    entries.push_back({keys[layout->order[slot]], static_cast<int>(layout->order[slot])});
  }
  const PerfectHashMap<int> map{layout->key, layout->displacements, entries};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int* found = map.find(keys[i]);
    ASSERT_TRUE(found) << keys[i];
    EXPECT_EQ(*found, static_cast<int>(i));
  }
  // The stored numbers are multiples of 7919 (0, 7919, 15838 and so on), so chunk-1 cannot be
  // among them. A perfect hash still sends an unknown key to some slot, and the stored key has to
  // be compared to reject it.
  EXPECT_FALSE(map.find("/assets/chunk-1.js"));
  EXPECT_FALSE(PerfectHashMap<int>{}.find("/index.html"));
  // The same keys always give the same table.
  EXPECT_EQ(build_perfect_hash(keys)->key, layout->key);
}

// The cases fix the scanner's rules: tag names match in any case but only as whole names, a ">"
// inside a quoted attribute does not end the tag, a body of one newline counts as a script, and an
// unclosed script yields nothing.
TEST(StoredFrontEnd, InlineScriptsAreTheNonEmptyScriptBodies) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"<script src=\"/a.js\"></script>", {}},
      {"<script>a()</script><script type=module>b()</script>", {"a()", "b()"}},
      {"<SCRIPT>up()</ScRiPt>", {"up()"}},
      {"<scripts>no</scripts><script-x>no</script-x>", {}},
      {"<script data-x=\"a > b\">x</script>", {"x"}},
      {"<script>\n</script>", {"\n"}},
      {"<script>unclosed", {}},
  };
  for (const Case& c : cases) {
    const auto found = inline_scripts(c.html);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.scripts) << c.html;
  }
}

TEST(StoredFrontEnd, PackingRefusesSymbolicLinks) {
  // The process id keeps parallel runs apart, and the first remove_all clears what an earlier
  // process with the same id may have left.
  const auto root =
      std::filesystem::temp_directory_path() / ("tessaline-pack-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  { std::ofstream(root / "index.html") << "<p>page</p>"; }
  std::filesystem::create_symlink("/etc/hostname", root / "planted.txt");
  const auto packed = pack_front_end(root);
  // Cleaned up before the assertions, because a failing ASSERT returns from the test at once.
  std::filesystem::remove_all(root);
  ASSERT_FALSE(packed);
  EXPECT_NE(packed.error().message.find("symbolic link"), std::string::npos);
}

TEST(StoredFrontEnd, BuiltInTablesHoldTheFrontEndDirectory) {
  const StoredFrontEnd assets = stored_front_end_tables();
  // The packed copy: frontend/ with the pinned vendor scripts beside it.
  const auto root = tessaline::test_support::binary_path("generated/frontend");
  // The listed paths begin with a slash, so appending one to root directly gives the file's
  // location.
  const std::vector<std::string> paths = files_under(root);
  // An empty directory would let the loops below pass without checking anything.
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(assets.files.entries.size(), paths.size());
  std::size_t scripts = 0;
  for (const std::string& path : paths) {
    const auto body = assets.get(path);
    ASSERT_TRUE(body) << path;
    EXPECT_EQ(*body, bytes_of(read_file(root + path))) << path;
    // The global list is expected to hold one hash for each .js file, even if two files had equal
    // bytes.
    if (path.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(assets.global_hashes.size(), scripts);
  ASSERT_TRUE(assets.get("/index.html"));
  std::size_t inline_count = 0;
  // Inline hashes are summed over the pages and compared with a fresh scan of the .html files, so
  // pages without inline scripts add nothing on either side.
  for (const auto& [page, hashes] : assets.page_hashes.entries) inline_count += hashes.size();
  std::size_t expected_inline = 0;
  for (const std::string& path : paths) {
    if (path.ends_with(".html")) expected_inline += inline_scripts(read_file(root + path)).size();
  }
  EXPECT_EQ(inline_count, expected_inline);
}

}  // namespace stored_frontend_test
}  // namespace
}  // namespace tessaline::lib
