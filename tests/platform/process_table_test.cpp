// The process table read from /proc: a process's name may hold spaces and
// parentheses, so the fields after it are counted from its last ')'.
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using tessaline::platform::process_entry_of;

TEST(ProcessTable, ReadsNameParentAndSessionOfAStatLine) {
  // After the name come state, parent, process group and session, so "42 (a) (b) S 8 1 2 0" gives
  // parent 8, skips group 1 and gives session 2.
  const struct {
    const char* stat;
    // Empty when the line must yield no entry: it ends before the session, has no parentheses, or
    // has a parent that is not a number. The parent and session of such a row are never compared.
    std::optional<std::string> name;
    pid_t parent;
    pid_t session;
  } cases[] = {
      {"42 (WebKitNetworkPr) S 7 42 9 0 -1 4194560", "WebKitNetworkPr", 7, 9},
      {"42 (a) (b) S 8 1 2 0", "a) (b", 8, 2},
      {"42 (with spaces ) R 3 4 5 6", "with spaces ", 3, 5},
      {"42 () Z 1 1 1", "", 1, 1},
      {"42 (cut) S 7 42", std::nullopt, 0, 0},
      {"42 no name S 7 42 9", std::nullopt, 0, 0},
      {"42 (x) S seven 1 2", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    const auto entry = process_entry_of(42, c.stat);
    ASSERT_EQ(entry.has_value(), c.name.has_value());
    // The assertion above has matched both sides, so a missing entry here is an expected refusal.
    if (!entry) continue;
    EXPECT_EQ(entry->pid, 42);
    EXPECT_EQ(entry->name, *c.name);
    EXPECT_EQ(entry->parent, c.parent);
    EXPECT_EQ(entry->session, c.session);
  }
}

TEST(ProcessTable, FindsThisProcessesParentAndLeavesThisOneOut) {
  const auto parent = tessaline::platform::read_process(::getppid());
  ASSERT_TRUE(parent.has_value());
  // Reading this process by its pid works; only the listing below omits it.
  const auto self = tessaline::platform::read_process(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->session, ::getsid(0));
  bool parent_listed = false;
  for (const auto& process : tessaline::platform::running_processes()) {
    EXPECT_NE(process.pid, ::getpid());
    // Accumulates over the whole listing, since the order of entries is not assumed.
    parent_listed = parent_listed || process.pid == ::getppid();
  }
  EXPECT_TRUE(parent_listed);
}

}  // namespace
