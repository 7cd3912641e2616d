// The choice of processes a stray-core clean-up ends, over snapshot rows.
#include "strays.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each identity differs from the core's in a single number: the last one for another file, the
// second one for another volume. The default-built one stands for a file that could not be
// identified.
const FileIdentity core{true, 7, 0, 42};
const FileIdentity sameNameElsewhere{true, 7, 0, 43};
const FileIdentity otherVolume{true, 8, 0, 42};
const FileIdentity unknown{};
constexpr uint32_t self = 100;
// The bound is inclusive: in the last case a child created at 1000 is still taken, while one
// created at 1001 is not.
constexpr uint64_t taken = 1000;  // when the snapshot was taken

struct Case {
  std::string name;
  // Each row is a process id, its parent's id, its creation time and its file's identity; a
  // creation time of 0 means it could not be read.
  std::vector<ProcessRow> rows;
  // Compared as a whole vector, so the order counts too: ids come out ascending even when a
  // grandchild is listed first.
  std::vector<uint32_t> expected;
};

TEST(StrayCoreProcesses, TakesTheCoreFileAndItsYoungerDescendantsOnly) {
  // A process left out also cuts off those below it. In the stale parent case, 20 claims parent 10
  // but was created at 400, before 500, so it is dropped; 30 is younger than 20, yet goes with it.
  const Case cases[] = {
      {"the core file's processes, whoever started them",
       {{10, 1, 500, core}, {11, self, 600, core}},
       {10, 11}},
      {"a program of the same name in another place or on another volume",
       {{10, 1, 500, sameNameElsewhere}, {11, 1, 500, otherVolume}, {12, 1, 500, unknown}},
       {}},
      {"a real child and grandchild",
       {{10, 1, 500, core}, {20, 10, 510, unknown}, {30, 20, 520, sameNameElsewhere}},
       {10, 20, 30}},
      {"a stale parent id: the 'child' is older than the core holding that id",
       {{10, 1, 500, core}, {20, 10, 400, unknown}, {30, 20, 450, unknown}},
       {10}},
      {"a child born at the same instant cannot be proven younger",
       {{10, 1, 500, core}, {20, 10, 500, unknown}},
       {10}},
      {"a child whose creation time could not be read",
       {{10, 1, 500, core}, {20, 10, 0, unknown}},
       {10}},
      {"a core whose creation time could not be read has no provable children",
       {{10, 1, 0, core}, {20, 10, 510, unknown}},
       {10}},
      {"the client itself, even running the core file or as a core's child",
       {{self, 1, 500, core}, {10, 1, 300, core}, {self + 1, self, 600, unknown}},
       {10}},
      {"the client as a core's younger child is still spared",
       {{10, 1, 300, core}, {self, 10, 500, unknown}, {40, self, 600, unknown}},
       {10}},
      {"a grandchild listed before its parent",
       {{30, 20, 520, unknown}, {20, 10, 510, unknown}, {10, 1, 500, core}},
       {10, 20, 30}},
      {"pid 0 (the idle process) whatever it claims",
       {{0, 0, 500, core}, {10, 0, 600, unknown}},
       {}},
      {"created after the snapshot: an id that passed on, the listed parent not its own",
       {{10, 1, 500, core},
        {20, 10, 1001, unknown},
        {30, 20, 1002, unknown},
        {40, 1, 1500, core},
        {50, 10, 1000, unknown}},
       {10, 50}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strayCoreProcesses(c.rows, core, self, taken), c.expected) << c.name;
}

TEST(StrayCoreProcesses, NothingWhenTheCoreFileIsUnknown) {
  // Row 10 carries the same default identity as the one asked for. Were two unknown identities to
  // count as equal, 10 would be taken, and 20 with it as its younger child.
  std::vector<ProcessRow> rows{{10, 1, 500, unknown}, {20, 10, 600, unknown}};
  EXPECT_TRUE(strayCoreProcesses(rows, unknown, self, taken).empty());
}

}  // namespace
