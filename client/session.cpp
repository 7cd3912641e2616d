/*
 * Answers GET, POST and DELETE for the one saved account, kept as a protected JSON record on disk.
 * Saving encodes the record, protects it and writes the file; loading runs the same steps
 * backwards. Text helpers report failure as a non-empty string. saveSession and loadSession take
 * no lock themselves: the handlers here hold sessionMu around them, and it is not recursive.
 */
#include "session.h"

#include <mutex>

#include "api.h"
#include "appdir.h"
#include "filewrite.h"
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

// Fills a local record first, so out changes only when the whole text was accepted.
bool decodeSession(std::string_view text, savedSession& out) {
  savedSession s;
  FieldRead r =
      readStringFields(text, {{"token", &s.Token}, {"email", &s.Email}, {"password", &s.Password}});
  if (!r.parsed || r.typeError) return false;
  out = std::move(s);
  return true;
}

void replyRecord(Reply& reply, const savedSession& s) {
  writeJSONText(reply, 200, encodeSession(s));
}

void sessionGet(Reply& reply) {
  savedSession s;
  {
    std::lock_guard lock(sessionMu);
    // Any failed load, a missing file included, is answered as 200 with three empty strings.
    if (!loadSession(s).empty()) s = {};
  }
  replyRecord(reply, s);
}

void sessionPost(const Request& req, Reply& reply) {
  savedSession s;
  // The size is tested first, so a body of 65537 bytes is refused without being parsed.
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
    removeFile(sessionPath());
  }
  writeJSON(reply, 200, {{"ok", true}});
}

}  // namespace

std::string sessionPath() {
  return joinPath(appDir(), "session.bin");
}

std::string dpapiProtect(const std::string& plain, std::string& blob) {
  std::string err;
  // An empty result means success to callers, so a failure without a text of its own gets a fixed
  // one.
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
  return writeFile(sessionPath(), blob, 0600);
}

std::string loadSession(savedSession& out) {
  // Cleared before the first step that can fail, so an early return cannot leave the caller's old
  // values in place.
  out = {};
  std::string path = sessionPath();
  std::string blob;
  if (!readStateFile(path, blob)) return "read " + path + ": cannot read";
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
