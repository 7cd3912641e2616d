// Download, digest check and unpacking of the pinned core and the TUN driver.
#pragma once

#include <string>
#include <string_view>

#include "http.h"
#include "sha256.h"

#ifdef _WIN32
inline constexpr const char* coreExeName = "xray.exe";
// Only Windows needs the TUN driver's DLL beside the core.
inline constexpr bool driverNeeded = true;
// An elevated core starts from root's own copy in the administrators' folder;
// on Linux from a sealed copy in memory of the bytes checked.
inline constexpr bool coreRunsFromAdminFolder = true;
#else
inline constexpr bool coreRunsFromAdminFolder = false;
inline constexpr const char* coreExeName = "xray";
inline constexpr bool driverNeeded = false;
#endif

// Makes sure the core and its data files of the pinned release are in dir.
// Returns the core's path, or "" with err set. A download is streamed into a
// file without a name in dir and checked as it arrives; a cancellation ends
// it at once.
std::string ensureXray(const std::string& dir, std::string& err, const CancelCheck& cancelled = {});
// The SHA-256 (lower-case hex) of the file at path as this process last
// extracted it from a verified archive; "" when it extracted none there.
std::string verifiedCoreDigest(const std::string& path);

// Makes sure the TUN driver is in dir (nothing to fetch on Linux); error or "".
std::string ensureWintun(const std::string& dir, const CancelCheck& cancelled = {});
// The driver download itself: skip when wintun.dll is present, else fetch the
// driver archive and write its first amd64/wintun.dll entry. ensureWintun
// calls it on Windows only; error or "".
std::string fetchWintun(const std::string& dir, const CancelCheck& cancelled = {});
