// Child programs on Windows: the core in a job object that dies with the client.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../filewrite.h"
#include "../platform.h"
#include "../sha256.h"
#include "../strays.h"
#include "admin_folder_windows.h"
#include "message_windows.h"
#include "spawn_windows.h"
#include "wide_windows.h"

namespace platform {

namespace {

// Every core the client starts belongs to this job; closing its last handle,
// as the system does when the client dies, ends them all.
HANDLE coreJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    return j;
  }();
  return job;
}

// The child's output: the log created or emptied, never through a link, and
// made inheritable; INVALID_HANDLE_VALUE when there is none.
HANDLE openLog(const std::string& path) {
  OutputFile log;
  if (path.empty() || !openOutputFile(path, 0600, log).empty()) return INVALID_HANDLE_VALUE;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(log.handle));
  log.handle = -1;
  if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return h;
  CloseHandle(h);
  return INVALID_HANDLE_VALUE;
}

// The volume and file id of the file at path, read through a handle that
// follows no reparse point.
FileIdentity identityOf(const std::wstring& path) {
  FileIdentity id;
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info)) {
    id.known = true;
    id.volume = info.dwVolumeSerialNumber;
    id.idLow = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  }
  CloseHandle(h);
  return id;
}

// The image file of an open process.
std::wstring imagePath(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) size = 0;
  path.resize(size);
  return path;
}

// One row of the stray-core choice, read through an open handle that is
// kept (in handles) for the kill.
ProcessRow readRow(const PROCESSENTRY32W& e, std::map<DWORD, HANDLE>& handles) {
  ProcessRow row;
  row.pid = e.th32ProcessID;
  row.parent = e.th32ParentProcessID;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                         row.pid);
  // Where ending it is not allowed, the row is still read, as its children
  // may be ours to end; the kill then fails, and nothing waits for it.
  if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.pid);
  if (!h) return row;
  handles[row.pid] = h;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(h, &created, &exited, &kernel, &user))
    row.created = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  std::wstring image = imagePath(h);
  if (!image.empty()) row.image = identityOf(image);
  return row;
}

// Every running process, from one snapshot; taken is the system time just
// before it, in the unit of the rows' creation times.
std::vector<ProcessRow> snapshotRows(std::map<DWORD, HANDLE>& handles, uint64_t& taken) {
  std::vector<ProcessRow> rows;
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  taken = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return rows;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    rows.push_back(readRow(e, handles));
  CloseHandle(snap);
  return rows;
}

// Opens path for reading, denying writers and deleters, and checks its
// content against the digest; INVALID_HANDLE_VALUE with err set otherwise.
HANDLE openChecked(const std::string& path, const std::string& wantSha256, std::string& err) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = "exec: " + path + ": " + systemMessage(GetLastError());
    return h;
  }
  std::string content;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) content.append(buf, n);
  if (sha256Hex(content) != wantSha256) {
    err = "exec: " + path + ": the file is not the verified core";
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Never destroyed: a waiting thread may still tell of an exit while the process ends.
std::mutex& watcherMu = *new std::mutex;
ExitWatcher& watcher = *new ExitWatcher;

// Waits on the child's own handle, which keeps its id from passing to another
// process until the watcher has been told.
void watchExit(HANDLE process, DWORD pid) {
  std::thread([process, pid] {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    ExitWatcher w;
    {
      std::lock_guard lock(watcherMu);
      w = watcher;
    }
    if (w) w(Process{static_cast<long long>(pid)}, {"код " + std::to_string(code), ""});
    CloseHandle(process);
  }).detach();
}

}  // namespace

std::optional<Process> startProcess(const std::vector<std::string>& argv, const std::string& dir,
                                    const std::string& logPath, std::string& err,
                                    const std::string& wantSha256,
                                    const std::vector<std::string>& env) {
  if (argv.empty()) {
    err = "no program";
    return std::nullopt;
  }
  // Held open without write or delete sharing until the child exists, so the
  // file that was checked is the file that runs. As administrator it must be
  // root's own copy: the file that handle names lies in the administrators'
  // folder, where no process of the user can reach it.
  HANDLE pinned = INVALID_HANDLE_VALUE;
  if (!wantSha256.empty()) {
    pinned = openChecked(argv[0], wantSha256, err);
    if (pinned == INVALID_HANDLE_VALUE) return std::nullopt;
    if (isElevated() && !inAdminFolder(pinned)) {
      err = "exec: " + argv[0] + ": not in the administrators' folder";
      CloseHandle(pinned);
      return std::nullopt;
    }
  }
  HANDLE in = openNullDevice(false);
  HANDLE out = openLog(logPath);
  if (out == INVALID_HANDLE_VALUE) out = openNullDevice(true);
  SpawnSpec spec;
  spec.argv = argv;
  spec.dir = dir;
  spec.in = in;
  spec.out = out;
  spec.err = out;
  // Suspended until it is in the job, so not even its first instructions run
  // outside it.
  spec.suspended = true;
  spec.env = env;
  PROCESS_INFORMATION pi{};
  std::string spawnErr;
  bool ok = spawnHidden(spec, pi, spawnErr);
  if (pinned != INVALID_HANDLE_VALUE) CloseHandle(pinned);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!ok) {
    err = "exec: " + spawnErr;
    return std::nullopt;
  }
  if (!AssignProcessToJobObject(coreJob(), pi.hProcess)) {
    err = "exec: " + argv[0] + ": " + systemMessage(GetLastError());
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  watchExit(pi.hProcess, pi.dwProcessId);
  return Process{static_cast<long long>(pi.dwProcessId)};
}

void watchProcessExits(ExitWatcher w) {
  std::lock_guard lock(watcherMu);
  watcher = std::move(w);
}

namespace {

// True when the job's list of running processes holds pid.
bool inCoreJob(DWORD pid) {
  // The list's header, then room for more ids than the job ever holds.
  std::vector<ULONG_PTR> buf(256);
  auto* ids = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
  DWORD size = static_cast<DWORD>(buf.size() * sizeof(ULONG_PTR));
  if (!QueryInformationJobObject(coreJob(), JobObjectBasicProcessIdList, ids, size, nullptr))
    return false;
  const ULONG_PTR* pids = ids->ProcessIdList;
  return std::find(pids, pids + ids->NumberOfProcessIdsInList, ULONG_PTR{pid}) !=
         pids + ids->NumberOfProcessIdsInList;
}

// The core with this id, opened, while it still runs in the core job. The
// open handle keeps the id from passing to another program meanwhile; an id
// outside the job (an ended core's, taken by another program) is not used.
HANDLE openCore(const Process& p, DWORD access) {
  HANDLE h = OpenProcess(access | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(p.id));
  if (!h) return nullptr;
  if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT && inCoreJob(static_cast<DWORD>(p.id))) return h;
  CloseHandle(h);
  return nullptr;
}

}  // namespace

bool processRunning(const Process& p) {
  HANDLE h = openCore(p, 0);
  if (h) CloseHandle(h);
  return h != nullptr;
}

void killProcess(const Process& p) {
  if (HANDLE h = openCore(p, PROCESS_TERMINATE)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

// Ends the processes whose executable is the very file at corePath (matched
// by volume and file id, so no other path or copy counts), whoever started
// them, with their descendants; a program of the same name elsewhere (another
// product's service, say) is left alone.
constexpr ULONGLONG strayWaitMs = 2000;

void killCoreProcesses(const std::string& corePath, const std::string&) {
  FileIdentity core = identityOf(widen(corePath));
  if (!core.known) return;
  std::map<DWORD, HANDLE> handles;
  uint64_t taken = 0;
  std::vector<ProcessRow> rows = snapshotRows(handles, taken);
  std::vector<HANDLE> ended;
  for (uint32_t pid : strayCoreProcesses(rows, core, GetCurrentProcessId(), taken)) {
    // Through the handle the row was read with: the id cannot have passed
    // to another process since.
    auto h = handles.find(pid);
    if (h != handles.end() && TerminateProcess(h->second, 1)) ended.push_back(h->second);
  }
  // Termination only starts the end: each ended one is waited for on its
  // handle (opened with SYNCHRONIZE) until it is gone, within one limit.
  const ULONGLONG deadline = GetTickCount64() + strayWaitMs;
  for (size_t i = 0; i < ended.size(); i += MAXIMUM_WAIT_OBJECTS) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    DWORD n = static_cast<DWORD>(std::min<size_t>(ended.size() - i, MAXIMUM_WAIT_OBJECTS));
    WaitForMultipleObjects(n, ended.data() + i, TRUE, static_cast<DWORD>(deadline - now));
  }
  for (auto& [pid, h] : handles) CloseHandle(h);
}

}  // namespace platform
