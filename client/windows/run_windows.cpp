// Running platform programs on Windows: started hidden from an argument
// vector (never through a shell), waited for without a time limit.
#include <windows.h>

#include "../platform.h"
#include "handle_windows.h"
#include "message_windows.h"
#include "spawn_windows.h"

namespace platform {

namespace {

// Reads the pipe to its end (every writer closed); what was read is kept
// when a read fails.
std::string drain(HANDLE pipe) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

}  // namespace

RunResult runHidden(const std::vector<std::string>& argv, bool captureOutput) {
  RunResult r;
  if (argv.empty() || argv[0].empty()) {
    r.error = "run: no program";
    return r;
  }
  const std::string& name = argv[0];
  Handle in(openNullDevice(false)), nullOut(openNullDevice(true));
  Handle readEnd, writeEnd;
  if (captureOutput) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0) ||
        !SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0)) {
      r.error = name + ": pipe: " + systemMessage(GetLastError());
      return r;
    }
  }
  if (!in.h || !nullOut.h) {
    r.error = name + ": " + systemMessage(GetLastError());
    return r;
  }
  SpawnSpec spec;
  spec.argv = argv;
  spec.in = in.h;
  spec.out = captureOutput ? writeEnd.h : nullOut.h;
  spec.err = nullOut.h;
  PROCESS_INFORMATION pi{};
  if (!spawnHidden(spec, pi, r.error)) return r;
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copy of the write end must go, or the read never sees the end.
  writeEnd.reset();
  if (captureOutput) r.output = drain(readEnd.h);
  DWORD code = 0;
  if (WaitForSingleObject(process.h, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.h, &code)) {
    r.error = name + ": wait: " + systemMessage(GetLastError());
    return r;
  }
  r.exitCode = static_cast<int>(code);
  if (code != 0) r.error = name + ": exit status " + std::to_string(code);
  return r;
}

}  // namespace platform
