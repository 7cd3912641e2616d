#include "provision.h"

#include <strings.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "filewrite.h"
#include "http.h"
#include "platform.h"
#include "settings.h"
#include "sha256.h"
#include "text.h"

namespace {

// Two connects at once must not write the same files at the same time.
std::mutex& provisionMutex() {
  static std::mutex mu;
  return mu;
}

// SHA-256 of every file this process extracted from a verified archive, by
// path. Kept in the process's memory, where only the process itself writes:
// the data folder belongs to the user, so an elevated copy trusts no file
// there that it has not written itself.
std::mutex& extractedMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string>& extracted() {
  static std::map<std::string, std::string> digests;
  return digests;
}

void recordExtracted(const std::string& path, const std::string& data) {
  std::lock_guard lock(extractedMutex());
  extracted()[path] = sha256Hex(data);
}

// The file at path holds the bytes this process extracted there.
bool holdsExtracted(const std::string& path) {
  std::string want = verifiedCoreDigest(path), content;
  return !want.empty() && readStateFile(path, content) && sha256Hex(content) == want;
}

// An elevated copy reuses only a core, and data files, whose content is the
// one it extracted.
bool coreIsTrusted(const std::string& dir, const std::string& exe) {
  if (!platform::isElevated()) return true;
  if (!holdsExtracted(exe)) return false;
  for (const char* name : {"geoip.dat", "geosite.dat"}) {
    std::string path = joinPath(dir, name);
    if (!verifiedCoreDigest(path).empty() && !holdsExtracted(path)) return false;
  }
  return true;
}

struct CloseFile {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, CloseFile>;

// The archive streamed into a file without a name in dir, its digest
// computed as the bytes arrive; the file is handed back, for reading, only
// when the digest is the pinned one. A refused download leaves nothing.
std::string download(const std::string& url, const std::string& digest, const char* what,
                     const TransferLimits& limits, const CancelCheck& cancelled,
                     const std::string& dir, File& file) {
  std::string err;
  File f(openUnnamedFile(dir, err));
  if (!f) return err;
  Sha256 hash;
  std::string writeErr;
  BodySink sink = [&](int status, std::string_view piece) {
    if (status != 200) return false;
    if (std::fwrite(piece.data(), 1, piece.size(), f.get()) != piece.size()) {
      writeErr = std::string("write the ") + what + " archive: " + std::strerror(errno);
      return false;
    }
    hash.update(piece);
    return true;
  };
  HttpResponse res;
  err = httpGet(url, {{}, limits, cancelled, sink}, res);
  if (res.tooLarge) return std::string("download ") + what + " " + err;
  if (!err.empty()) return err;
  if (res.status != 200) return std::string("download ") + what + " " + res.statusText;
  if (writeErr.empty() && std::fflush(f.get()) != 0) writeErr = std::strerror(errno);
  if (!writeErr.empty()) return writeErr;
  std::string got = hash.finishHex();
  if (got.size() != digest.size() || strcasecmp(got.c_str(), digest.c_str()) != 0) {
    return "archive sha256 " + got + " does not match the pinned " + digest;
  }
  file = std::move(f);
  return {};
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// The last element of an entry name, "/" and "\" both separating and trailing
// separators ignored.
std::string_view baseName(std::string_view name) {
  while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
  size_t i = name.size();
  while (i > 0 && !isSeparator(name[i - 1])) i--;
  return name.substr(i);
}

// Names that climb out of the archive's tree or start at a root are a sign of
// a crafted archive; such entries are left alone.
bool hostileName(std::string_view name) {
  if (name.empty() || isSeparator(name[0])) return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) end++;
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool isSymlink(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) return false;
  const zip_uint32_t typeMask = 0170000, symlinkType = 0120000;  // Unix st_mode bits
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & typeMask) == symlinkType;
}

struct Archive {
  zip_t* za = nullptr;
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

// Opens the downloaded file as a zip archive; the archive takes it over.
std::string openArchive(File file, Archive& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_filep_create(file.get(), 0, -1, &error);
  if (src) file.release();  // the source closes it now
  if (src) archive.za = zip_open_from_source(src, ZIP_RDONLY, &error);
  std::string err = archive.za ? "" : zip_error_strerror(&error);
  if (src && !archive.za) zip_source_free(src);
  zip_error_fini(&error);
  return err;
}

std::string readEntry(zip_t* za, zip_uint64_t i, std::string& data) {
  data.clear();
  zip_stat_t st;
  zip_stat_init(&st);
  zip_file_t* f = zip_fopen_index(za, i, 0);
  if (!f) return zip_strerror(za);
  if (zip_stat_index(za, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    data.reserve(std::min<zip_uint64_t>(st.size, 1u << 30));
  }
  char buf[1 << 16];
  std::string err;
  // Reading on to the end lets libzip check the entry's CRC.
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      err = zip_file_strerror(f);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return err;
}

bool inCoreSet(std::string_view base) {
  return base == coreExeName || base == "geoip.dat" || base == "geosite.dat" ||
         base == "wintun.dll";
}

std::string extractCore(const std::string& dir, File file) {
  Archive archive;
  if (std::string err = openArchive(std::move(file), archive); !err.empty()) return err;
  zip_int64_t count = zip_get_num_entries(archive.za, 0);
  std::string data;
  for (zip_int64_t i = 0; i < count; i++) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.za, index, ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string_view name(raw);
    std::string_view base = baseName(name);
    if (!inCoreSet(base) || hostileName(name) || isSymlink(archive.za, index)) continue;
    if (std::string err = readEntry(archive.za, index, data); !err.empty()) return err;
    std::string path = joinPath(dir, std::string(base));
    if (std::string err = writeFile(path, data, 0755); !err.empty()) return err;
    recordExtracted(path, data);
  }
  return {};
}

std::string lowerSlashed(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string ensureXray(const std::string& dir, std::string& err, const CancelCheck& cancelled) {
  std::lock_guard lock(provisionMutex());
  err.clear();
  const std::string& tag = settings().coreTag;
  std::string exe = joinPath(dir, coreExeName);
  std::string marker = joinPath(dir, "xray.ver");
  std::string version;
  if (!readStateFile(marker, version)) version.clear();
  if (trimSpace(version) == tag && fileExists(exe) && fileExists(joinPath(dir, "geosite.dat")) &&
      coreIsTrusted(dir, exe)) {
    return exe;
  }
  File archive;
  err = download(settings().coreURL, settings().coreSHA256, "xray", settings().coreLimits,
                 cancelled, dir, archive);
  if (err.empty()) err = extractCore(dir, std::move(archive));
  if (err.empty() && !fileExists(exe)) err = std::string(coreExeName) + " not in zip";
  if (!err.empty()) return {};
  // A marker that cannot be written only means downloading again next time.
  writeFile(marker, tag, 0644);
  return exe;
}

std::string verifiedCoreDigest(const std::string& path) {
  std::lock_guard lock(extractedMutex());
  auto it = extracted().find(path);
  return it == extracted().end() ? "" : it->second;
}

std::string fetchWintun(const std::string& dir, const CancelCheck& cancelled) {
  std::lock_guard lock(provisionMutex());
  std::string path = joinPath(dir, "wintun.dll");
  // An elevated copy loads only a driver it fetched itself.
  if (fileExists(path) && (!platform::isElevated() || holdsExtracted(path))) return {};
  File file;
  std::string err = download(settings().driverURL, settings().driverSHA256, "wintun",
                             settings().driverLimits, cancelled, dir, file);
  if (!err.empty()) return err;
  Archive archive;
  if (err = openArchive(std::move(file), archive); !err.empty()) return err;
  zip_int64_t count = zip_get_num_entries(archive.za, 0);
  for (zip_int64_t i = 0; i < count; i++) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.za, index, ZIP_FL_ENC_RAW);
    if (!raw || isSymlink(archive.za, index)) continue;
    if (lowerSlashed(raw).find("amd64/wintun.dll") == std::string::npos) continue;
    std::string data;
    if (err = readEntry(archive.za, index, data); !err.empty()) return err;
    if (err = writeFile(path, data, 0755); err.empty()) recordExtracted(path, data);
    return err;
  }
  return "wintun.dll not in zip";
}

std::string ensureWintun(const std::string& dir, const CancelCheck& cancelled) {
  return driverNeeded ? fetchWintun(dir, cancelled) : std::string{};
}
