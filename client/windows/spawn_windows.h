// Starting a child program on Windows with its window hidden and exactly the
// handles it is given: only the three standard handles are inherited, never
// the client's sockets, files or pipes of other children.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace platform {

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0]: a full path, or a name looked up on PATH
  std::string dir;                // working folder; empty: the client's
  HANDLE in = nullptr;            // each must be inheritable
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  bool suspended = false;  // start with the main thread suspended
  // "NAME=value" entries set over the client's own environment.
  std::vector<std::string> env;
};

// The command line that CommandLineToArgvW (and the C runtime) reads back as argv.
std::wstring commandLine(const std::vector<std::string>& argv);

// Starts the child; on failure returns false and sets errText to
// "<argv[0]>: <system message>".
bool spawnHidden(const SpawnSpec& spec, PROCESS_INFORMATION& pi, std::string& errText);

// The full path of a program that ships with Windows, under the system
// folder (System32), such as L"route.exe"; the system's own tools are never
// looked up on PATH, where any folder the user can write may come first.
std::string systemProgram(const std::wstring& relative);

// Opens the null device for reading or writing as an inheritable handle.
HANDLE openNullDevice(bool forWriting);

}  // namespace platform
