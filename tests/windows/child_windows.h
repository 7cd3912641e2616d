// The suite's executable doubles as the child program of the process tests:
// started with one of these first arguments it does that and exits.
#pragma once

#include <filesystem>
#include <string>

// "--echo A B ...": writes each argument and a line feed to standard output,
// and "stderr" to standard error.
// "--exit N": exits with status N.
// "--getenv NAME": writes the variable's value to standard output.
// "--sleep": writes "started" to standard output and error, then sleeps.
// "--handle N": signals the event N if the child holds such a handle (exit 0),
// else exits with 1.
// "--start-sleeper": starts "--sleep" as the core is started, prints its
// process id and exits at once.
int runChildMode(int argc, wchar_t** argv);

// The full path of this executable, as UTF-8.
std::string selfPath();

// A path as UTF-8, the form the seam takes.
inline std::string utf8Path(const std::filesystem::path& p) {
  auto s = p.u8string();
  return {s.begin(), s.end()};
}
