/*
 * Turns a SpawnSpec into a running child: spawnHidden resolves the program, limits inheritance to
 * the three stream handles, builds the command line and environment, then calls CreateProcessW. No
 * state is kept between calls; the pieces sit in local strings and buffers that must outlive that
 * call. Callers can use systemProgram and openNullDevice beforehand to fill the spec.
 */
#include "spawn_windows.h"

#include <cwchar>
#include <memory>

#include "message_windows.h"
#include "wide_windows.h"

namespace platform {

namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: n of them become 2n+1 there, the last escaping
    // the quote, and stay n before anything else. So one backslash and a quote come out as three
    // backslashes and a quote.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// A bare program name is looked up in the folders of PATH only: CreateProcess's
// own search would try the client's folder and the working folder first, where
// a planted "route.exe" would run with the client's rights.
bool resolveProgram(const std::string& name, std::wstring& path) {
  std::wstring wide = widen(name);
  // Anything with a separator or a colon is taken as a path and not checked here; a missing file
  // shows up when CreateProcessW fails.
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) {
    path = wide;
    return true;
  }
  std::wstring folders = environmentValue(L"PATH");
  if (folders.empty()) return false;
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = SearchPathW(folders.c_str(), wide.c_str(), L".exe", static_cast<DWORD>(found.size()),
                          found.data(), nullptr);
    if (n == 0) return false;
    // On success n is the length without the terminator, so it is below the buffer size. Otherwise
    // it is the size needed with the terminator: for 300 the buffer grows to 300 and the next
    // round returns 299.
    if (n < found.size()) {
      found.resize(n);
      path = found;
      return true;
    }
    found.resize(n);
  }
}

// list points into storage and is set only once initialized, so the destructor never deletes a raw
// buffer; its body runs before storage is freed.
struct AttributeList {
  std::unique_ptr<char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
};

// The attribute that limits inheritance to the given handles.
bool inheritOnly(HANDLE* handles, size_t count, AttributeList& attrs) {
  SIZE_T size = 0;
  // This call is expected to fail; it only reports the bytes needed for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.storage = std::make_unique<char[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  attrs.list = list;
  // The attribute keeps the pointer, not a copy, so the handles array must outlive the list.
  return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr);
}

}  // namespace

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += quoteArg(widen(a));
  }
  return cmd;
}

std::string systemProgram(const std::wstring& relative) {
  wchar_t folder[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // A result of MAX_PATH or more means the buffer was too small and holds no path.
  if (n == 0 || n >= MAX_PATH) return narrow(L"C:\\Windows\\System32\\" + relative);
  return narrow(std::wstring(folder, n) + L"\\" + relative);
}

HANDLE openNullDevice(bool forWriting) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// The client's environment block with the entries of extra set over it;
// empty when there are none, for the client's own.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  if (extra.empty()) return {};
  // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name itself
  // begins with an equals sign.
  auto nameOf = [](const std::wstring& v) { return v.substr(0, v.find(L'=', 1)); };
  std::vector<std::wstring> added;
  for (const auto& v : extra) added.push_back(widen(v));
  std::wstring block;
  if (LPWCH own = GetEnvironmentStringsW()) {
    for (LPWCH p = own; *p; p += wcslen(p) + 1) {
      std::wstring v = p;
      bool replaced = false;
      // Names match without regard to case, so an added "Path=x" replaces the client's "PATH=y".
      for (const auto& a : added)
        replaced = replaced || CompareStringOrdinal(nameOf(a).c_str(), -1, nameOf(v).c_str(), -1,
                                                    TRUE) == CSTR_EQUAL;
      if (!replaced) block += v + L'\0';
    }
    FreeEnvironmentStringsW(own);
  }
  for (const auto& a : added) block += a + L'\0';
  return block + L'\0';
}

bool spawnHidden(const SpawnSpec& spec, PROCESS_INFORMATION& pi, std::string& errText) {
  const std::string name = spec.argv.empty() ? std::string() : spec.argv[0];
  std::wstring program;
  if (name.empty() || !resolveProgram(name, program)) {
    errText = name + ": " + systemMessage(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // The same handle may stand for two streams; the list must name it once.
  HANDLE handles[3];
  // With out and err on one null device, as runHidden passes them without capture, count ends at
  // 2.
  size_t count = 0;
  for (HANDLE h : {spec.in, spec.out, spec.err}) {
    bool listed = false;
    for (size_t i = 0; i < count; i++) listed = listed || handles[i] == h;
    if (!listed) handles[count++] = h;
  }
  AttributeList attrs;
  if (!inheritOnly(handles, count, attrs)) {
    errText = name + ": " + systemMessage(GetLastError());
    return false;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = spec.in;
  si.StartupInfo.hStdOutput = spec.out;
  si.StartupInfo.hStdError = spec.err;
  si.lpAttributeList = attrs.list;
  // CreateProcessW may write into the command line, so it gets a modifiable string of its own.
  std::wstring cmd = commandLine(spec.argv);
  std::wstring dir = widen(spec.dir);
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (spec.suspended) flags |= CREATE_SUSPENDED;
  std::wstring env = environmentBlock(spec.env);
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                      env.empty() ? nullptr : env.data(), dir.empty() ? nullptr : dir.c_str(),
                      &si.StartupInfo, &pi)) {
    errText = name + ": " + systemMessage(GetLastError());
    return false;
  }
  // The caller now owns both handles in pi, and must resume the thread if it asked for a suspended
  // start.
  return true;
}

}  // namespace platform
