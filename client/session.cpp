#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "api.h"
#include "appdir.h"
#include "json.h"
#include "platform.h"
#include "text.h"

namespace {

// Serialises every read, write and removal of session.bin.
std::mutex sessionMu;

// A record is three short strings; anything far larger is not one.
constexpr size_t bodyLimit = 64 * 1024;

std::string encodeSession(const savedSession& s) {
  return encodeRecord({{"token", s.Token}, {"email", s.Email}, {"password", s.Password}});
}

bool decodeSession(std::string_view text, savedSession& out) {
  savedSession s;
  FieldRead r =
      readStringFields(text, {{"token", &s.Token}, {"email", &s.Email}, {"password", &s.Password}});
  if (!r.parsed || r.typeError) return false;
  out = std::move(s);
  return true;
}

std::string sysError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

std::string writeAllSynced(int fd, const std::string& data, const std::string& path) {
  std::string err = writeAll(fd, data, path);
  if (err.empty() && ::fsync(fd) != 0) err = sysError("sync", path);
  return err;
}

// Writes data next to path under a fresh name and renames it over path, so a
// crash or a full disk leaves the earlier file whole.
std::string replaceFile(const std::string& path, const std::string& data) {
  static std::atomic<unsigned> serial{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", tmp);
  std::string err;
  if (::fchmod(fd, 0600) != 0) err = sysError("chmod", tmp);
  if (err.empty()) err = writeAllSynced(fd, data, tmp);
  if (::close(fd) != 0 && err.empty()) err = sysError("close", tmp);
  if (err.empty()) platform::giveToUser(tmp);
  if (err.empty()) {
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) err = "rename " + path + ": " + ec.message();
  }
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

void replyRecord(Reply& reply, const savedSession& s) {
  writeJSONText(reply, 200, encodeSession(s));
}

void sessionGet(Reply& reply) {
  savedSession s;
  {
    std::lock_guard lock(sessionMu);
    if (!loadSession(s).empty()) s = {};
  }
  replyRecord(reply, s);
}

void sessionPost(const Request& req, Reply& reply) {
  savedSession s;
  if (req.body.size() > bodyLimit || !decodeSession(req.body, s)) {
    writeJSON(reply, 400, {{"error", "bad json"}});
    return;
  }
  std::string err;
  {
    std::lock_guard lock(sessionMu);
    err = saveSession(s.Token, s.Email, s.Password);
  }
  if (!err.empty()) {
    writeJSON(reply, 500, {{"error", err}});
    return;
  }
  writeJSON(reply, 200, {{"ok", true}});
}

void sessionDelete(Reply& reply) {
  {
    std::lock_guard lock(sessionMu);
    ::unlink(sessionPath().c_str());
  }
  writeJSON(reply, 200, {{"ok", true}});
}

}  // namespace

std::string sessionPath() {
  return joinPath(appDir(), "session.bin");
}

std::string dpapiProtect(const std::string& plain, std::string& blob) {
  std::string err;
  if (!platform::protectData(plain, blob, err)) return err.empty() ? "protect failed" : err;
  return {};
}

std::string dpapiUnprotect(const std::string& blob, std::string& plain) {
  std::string err;
  if (!platform::unprotectData(blob, plain, err)) return err.empty() ? "unprotect failed" : err;
  return {};
}

std::string saveSession(const std::string& token, const std::string& email,
                        const std::string& password) {
  std::string blob;
  if (auto err = dpapiProtect(encodeSession({token, email, password}), blob); !err.empty())
    return err;
  return replaceFile(sessionPath(), blob);
}

std::string loadSession(savedSession& out) {
  out = {};
  std::string path = sessionPath();
  std::string blob;
  if (!readFile(path, blob)) return "read " + path + ": cannot read";
  std::string plain;
  if (auto err = dpapiUnprotect(blob, plain); !err.empty()) return err;
  if (!decodeSession(plain, out)) return "session.bin: not a session record";
  return {};
}

void handleSession(const Request& req, Reply& reply) {
  if (req.method == "GET") {
    sessionGet(reply);
  } else if (req.method == "POST") {
    sessionPost(req, reply);
  } else if (req.method == "DELETE") {
    sessionDelete(reply);
  } else {
    refuseMethod(reply);
  }
}
