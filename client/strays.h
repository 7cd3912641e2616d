// Which running processes a stray-core clean-up may end: those whose image is
// the very core file the client starts, and their descendants. Kept apart
// from the system calls that gather the rows so that the choice itself can
// be checked anywhere.
#pragma once

#include <cstdint>
#include <vector>

// A file as the file system knows it, whatever path led to it: the volume's
// serial number and the file's id on that volume. known is false when the
// file could not be opened.
struct FileIdentity {
  bool known = false;
  uint64_t volume = 0;
  uint64_t idHigh = 0;
  uint64_t idLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One process of a snapshot. created is its creation time in any unit that
// grows with time, 0 when it could not be read.
struct ProcessRow {
  uint32_t pid = 0;
  uint32_t parent = 0;
  uint64_t created = 0;
  FileIdentity image;
};

// The pids to end: every process whose image is core, and every process
// whose recorded parent is one of those and which was created after it (a
// recorded parent id may long since belong to another process), down through
// grandchildren. self is never among them, nor anything when core is unknown.
// taken is when the snapshot was taken, in the unit of created: a row
// created after it is another process that has since got the id the snapshot
// listed (its parent id is not its own), and is left out.
std::vector<uint32_t> strayCoreProcesses(const std::vector<ProcessRow>& rows,
                                         const FileIdentity& core, uint32_t self, uint64_t taken);
