#include "proxy.h"

#include <cstdint>
#include <mutex>

#include "appdir.h"
#include "filewrite.h"
#include "json.h"
#include "platform.h"
#include "settings.h"
#include "text.h"

namespace {

const char* const coreHTTPInbound = "127.0.0.1:10809";

// The user's own three values, taken before the first change.
struct SavedProxy {
  uint64_t enable = 0;
  std::string server;
  std::string override;
};

// Every call of setProxy and restoreSavedProxy holds proxyMu, so the key, the
// saved values and the saved file never see two calls at once.
std::mutex proxyMu;
SavedProxy savedProxy;
bool haveSavedProxy = false;

std::string bypassList() {
  const std::string& domain = settings().serviceDomain;
  return "localhost;127.*;<local>;" + domain + ";*." + domain;
}

// The saved values also live in this file while the proxy is on, so an
// instance that dies while connected does not take them along.
std::string savedFilePath() {
  return joinPath(appDir(), "proxy-saved.json");
}

void writeSavedFile(const SavedProxy& s) {
  writeFile(
      savedFilePath(),
      encodeRecord(
          {{"enable", std::to_string(s.enable)}, {"server", s.server}, {"override", s.override}}),
      0600);
}

bool readSavedFile(SavedProxy& s) {
  std::string body;
  if (!readStateFile(savedFilePath(), body)) return false;
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  auto text = [&](const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string enable;
  if (!text("enable", enable) || !text("server", s.server) || !text("override", s.override))
    return false;
  try {
    size_t used = 0;
    s.enable = std::stoull(enable, &used);
    return used == enable.size();
  } catch (const std::exception&) {
    return false;
  }
}

uint64_t readNumber(const std::string& name) {
  platform::Value v = platform::proxyKeyRead(name);
  bool number = v.type == platform::ValueType::Dword || v.type == platform::ValueType::Qword;
  return number ? v.number : 0;
}

std::string readText(const std::string& name) {
  platform::Value v = platform::proxyKeyRead(name);
  bool text = v.type == platform::ValueType::String || v.type == platform::ValueType::ExpandString;
  return text ? v.text : "";
}

// True when the proxy in force is the core's own inbound: what a client that
// died while switched on leaves behind.
bool isCoreProxy(uint64_t enable, const std::string& server) {
  return enable == 1 && server == coreHTTPInbound;
}

std::string switchOn() {
  if (!haveSavedProxy) {
    savedProxy.enable = readNumber("ProxyEnable");
    savedProxy.server = readText("ProxyServer");
    savedProxy.override = readText("ProxyOverride");
    // Values an earlier run left are no user's: the user had no proxy then.
    if (isCoreProxy(savedProxy.enable, savedProxy.server)) savedProxy = {};
    haveSavedProxy = true;
    writeSavedFile(savedProxy);
  }
  if (auto err = platform::proxyKeyWriteDword("ProxyEnable", 1); !err.empty()) return err;
  if (auto err = platform::proxyKeyWriteString("ProxyServer", coreHTTPInbound); !err.empty())
    return err;
  platform::proxyKeyWriteString("ProxyOverride", bypassList());
  notifyProxy();
  return {};
}

void switchOff() {
  if (haveSavedProxy) {
    platform::proxyKeyWriteDword("ProxyEnable", static_cast<uint32_t>(savedProxy.enable));
    if (!savedProxy.server.empty())
      platform::proxyKeyWriteString("ProxyServer", savedProxy.server);
    else
      platform::proxyKeyDelete("ProxyServer");
    if (!savedProxy.override.empty())
      platform::proxyKeyWriteString("ProxyOverride", savedProxy.override);
    haveSavedProxy = false;
  } else if (uint64_t enable = readNumber("ProxyEnable");
             isCoreProxy(enable, readText("ProxyServer"))) {
    // Nothing saved: only a proxy pointing at the core is switched off; a
    // user's own proxy stays as the user set it.
    platform::proxyKeyWriteDword("ProxyEnable", 0);
  }
  removeFile(savedFilePath());
  notifyProxy();
}

}  // namespace

std::string setProxy(bool on) {
  std::lock_guard lock(proxyMu);
  if (auto err = platform::proxyKeyOpen(); !err.empty()) return err;
  std::string err;
  if (on)
    err = switchOn();
  else
    switchOff();
  platform::proxyKeyClose();
  return err;
}

void notifyProxy() {
  platform::notifyInternetSettings(39);
  platform::notifyInternetSettings(37);
}

void restoreSavedProxy() {
  {
    std::lock_guard lock(proxyMu);
    SavedProxy s;
    if (!haveSavedProxy && readSavedFile(s)) {
      savedProxy = s;
      haveSavedProxy = true;
    }
  }
  setProxy(false);
}
