/*
 * Picks the processes to end from one snapshot: first those running the core file, then their
 * descendants, pass by pass.
 */
#include "strays.h"

#include <map>

std::vector<uint32_t> strayCoreProcesses(const std::vector<ProcessRow>& rows,
                                         const FileIdentity& core, uint32_t self, uint64_t taken) {
  std::vector<uint32_t> chosen;
  if (!core.known) return chosen;
  auto listed = [&](const ProcessRow& r) {
    return r.pid != self && r.pid != 0 && r.created <= taken;
  };
  // Chosen pids with their creation times.
  std::map<uint32_t, uint64_t> doomed;
  for (const auto& r : rows) {
    if (listed(r) && r.image == core) doomed.emplace(r.pid, r.created);
  }
  // Rows may list a child before its parent, so passes repeat until one adds nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : rows) {
      if (!listed(r) || r.created == 0 || doomed.count(r.pid)) continue;
      auto parent = doomed.find(r.parent);
      // A child created at 90 under a parent created at 100 is skipped: the parent's id was
      // reused.
      if (parent == doomed.end() || parent->second == 0 || r.created <= parent->second) continue;
      doomed.emplace(r.pid, r.created);
      grew = true;
    }
  }
  for (const auto& [pid, created] : doomed) chosen.push_back(pid);
  return chosen;
}
