// The WebView2 runtime is found the way the SDK's loader finds it: the stable
// channel's registration names the folder of the installed version, and the
// client DLL in that folder creates the environment.
#include "webview_runtime_windows.h"

#include <windows.h>

#include "wide_windows.h"

namespace platform {

namespace {

// Written by the runtime's installer: per machine under HKLM (in the 32-bit
// registry view, as the updater is a 32-bit program), per user under HKCU.
// The value EBWebView is the folder of the installed version.
constexpr wchar_t stableChannelKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring registeredVersionFolder(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, stableChannelKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS)
    return {};
  std::wstring folder;
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, nullptr, &size) ==
          ERROR_SUCCESS &&
      size > sizeof(wchar_t)) {
    folder.resize(size / sizeof(wchar_t));
    if (RegGetValueW(key, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, folder.data(), &size) ==
        ERROR_SUCCESS)
      folder.resize(wcsnlen(folder.c_str(), folder.size()));
    else
      folder.clear();
  }
  RegCloseKey(key);
  return folder;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A loader library beside the executable is a developer's convenience: in a
// shipped build, a DLL anyone could drop into a downloads folder is not
// loaded into the client (or its elevated copy).
#ifdef KORVO_LOADER_BESIDE_EXE
constexpr bool loaderBesideExe = true;
#else
constexpr bool loaderBesideExe = false;
#endif

std::wstring executableFolder() {
  std::wstring path = executablePath();
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// An exported function of a DLL loaded by full path (its own dependencies
// are looked up beside it); null when either is missing. The library stays
// loaded for the life of the process: the browser objects live in it.
void (*exportOf(const std::wstring& dll, const char* name))() {
  HMODULE lib = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Through the generic function type GCC accepts any function pointer from.
  return lib ? reinterpret_cast<void (*)()>(GetProcAddress(lib, name)) : nullptr;
}

}  // namespace

std::wstring webview2ClientDll(const std::wstring& versionFolder) {
  std::wstring path = versionFolder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path + L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

WebView2Source findWebView2(bool perMachineOnly) {
  WebView2Source source;
  std::wstring folder = loaderBesideExe ? executableFolder() : std::wstring();
  if (!folder.empty() && isFile(folder + L"\\WebView2Loader.dll"))
    source.loaderDll = folder + L"\\WebView2Loader.dll";
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (perMachineOnly && root == HKEY_CURRENT_USER) break;
    std::wstring version = registeredVersionFolder(root);
    if (version.empty()) continue;
    std::wstring dll = webview2ClientDll(version);
    if (isFile(dll)) {
      source.clientDll = dll;
      break;
    }
  }
  return source;
}

HRESULT createWebView2Environment(
    const WebView2Source& source, const std::wstring& userDataFolder,
    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!source.loaderDll.empty()) {
    if (auto entry = exportOf(source.loaderDll, "CreateCoreWebView2EnvironmentWithOptions"))
      return reinterpret_cast<webview2::CreateEnvironmentWithOptions>(entry)(
          nullptr, userDataFolder.c_str(), nullptr, handler);
  }
  // A loader that cannot be used is passed over for the runtime it would find.
  if (!source.clientDll.empty()) {
    if (auto entry = exportOf(source.clientDll, "CreateWebViewEnvironmentWithOptionsInternal"))
      return reinterpret_cast<webview2::CreateEnvironmentWithOptionsInternal>(entry)(
          true, 0, userDataFolder.c_str(), nullptr, handler);
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

}  // namespace platform
