/*
 * Runs no program: each call joins its arguments into one recorded line and returns a copy of the
 * scripted result.
 */
#include "fake_run.h"

#include <mutex>

#include "fake_platform.h"

namespace {

std::mutex runMu;
platform::RunResult answer{"no program", -1, {}};

}  // namespace

namespace fake {

void setRunResult(const platform::RunResult& result) {
  std::lock_guard lock(runMu);
  answer = result;
}

}  // namespace fake

namespace platform {

RunResult runHidden(const std::vector<std::string>& argv, bool captureOutput) {
  std::string line = "run";
  for (const auto& a : argv) line += " " + a;
  fake::record(line);
  std::lock_guard lock(runMu);
  RunResult r = answer;
  // Clears only the copy, so a later captured run still gets the output.
  if (!captureOutput) r.output.clear();
  return r;
}

}  // namespace platform
