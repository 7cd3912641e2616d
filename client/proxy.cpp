#include "proxy.h"

#include <array>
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

std::string bypassList() {
  const std::string& domain = settings().serviceDomain;
  return "localhost;127.*;<local>;" + domain + ";*." + domain;
}

// The saved values also live in this file while the proxy is on, so an
// instance that dies while connected does not take them along.
std::string savedFilePath() {
  return joinPath(appDir(), "proxy-saved.json");
}

// A stored value in the file: "absent", or its type code, ':' and its bytes
// in hexadecimal.
std::string encodeStored(const platform::StoredValue& v) {
  return v.present ? std::to_string(v.type) + ":" + toHex(v.bytes) : "absent";
}

bool decodeStored(const std::string& text, platform::StoredValue& v) {
  v = {};
  if (text == "absent") return true;
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || colon > 10 || (text.size() - colon) % 2 == 0)
    return false;
  uint64_t type = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    type = type * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (type > UINT32_MAX) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = colon + 1; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    v.bytes += static_cast<char>(hi * 16 + lo);
  }
  v.present = true;
  v.type = static_cast<uint32_t>(type);
  return true;
}

// The typed three stay in the file beside the exact values, so that an older
// client started after this one still finds what it can put back.
void writeSavedFile(const SavedProxy& s) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"enable", std::to_string(s.enable)}, {"server", s.server}, {"override", s.override}};
  for (size_t i = 0; i < proxySnapshotNames.size(); ++i)
    fields.emplace_back(proxySnapshotNames[i], encodeStored(s.stored[i]));
  writeFile(savedFilePath(), encodeRecord(fields), 0600);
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
  std::string enable, stored;
  if (!text("enable", enable) || !text("server", s.server) || !text("override", s.override))
    return false;
  size_t found = 0;
  for (size_t i = 0; i < proxySnapshotNames.size(); ++i) {
    if (!text(proxySnapshotNames[i], stored)) continue;
    if (!decodeStored(stored, s.stored[i])) return false;
    ++found;
  }
  // All five or none: a file with only some of them is not ours.
  if (found != 0 && found != proxySnapshotNames.size()) return false;
  s.exact = found != 0;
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

// How the key shows a value in an error text: "ProxyEnable=0",
// "ProxyServer=\"host:1\"", "ProxyServer absent".
std::string describeValue(const std::string& name) {
  platform::Value v = platform::proxyKeyRead(name);
  switch (v.type) {
    case platform::ValueType::Dword:
    case platform::ValueType::Qword:
      return name + "=" + std::to_string(v.number);
    case platform::ValueType::String:
    case platform::ValueType::ExpandString:
      return name + "=\"" + v.text + "\"";
    case platform::ValueType::None:
      return name + " absent";
    case platform::ValueType::Other:
      break;
  }
  return name + " of another type";
}

// A write the store took and then lost (GSettings' dconf backend with no
// session bus drops it at the sync) reads back as the value before it.
std::string notWritten(const std::string& name) {
  return "настройка не записана (" + describeValue(name) + ")";
}

// Read once the change has been made durable (notifyProxy).
std::string checkSwitchedOn() {
  if (readNumber("ProxyEnable") != 1) return notWritten("ProxyEnable");
  if (readText("ProxyServer") != coreHTTPInbound) return notWritten("ProxyServer");
  return {};
}

platform::StoredValue dwordZero() {
  return {true, 4, std::string(4, '\0')};
}

SavedProxy takeSnapshot() {
  SavedProxy s;
  s.enable = readNumber("ProxyEnable");
  s.server = readText("ProxyServer");
  s.override = readText("ProxyOverride");
  if (isCoreProxy(s.enable, s.server)) {
    // Values an earlier run left are no user's: the user had no proxy then.
    // The connection's settings that run wrote name the core as well: they
    // are deleted at the switch-off rather than kept.
    s = {};
    s.stored[0] = dwordZero();
    s.stored[3] = platform::proxyKeyReadStored(proxySnapshotNames[3]);
  } else {
    for (size_t i = 0; i < proxySnapshotNames.size(); ++i)
      s.stored[i] = platform::proxyKeyReadStored(proxySnapshotNames[i]);
  }
  s.exact = true;
  return s;
}

}  // namespace

std::string ProxySwitch::switchOn() {
  // Programs then read the machine's setting, not the user's key.
  if (platform::proxyPerMachinePolicy())
    return "настройки прокси заданы для всего компьютера политикой";
  if (!haveSaved) {
    saved = takeSnapshot();
    haveSaved = true;
    writeSavedFile(saved);
  }
  platform::setProxyRestoreAtLogon(true);
  if (auto err = platform::proxyKeyWriteDword("ProxyEnable", 1); !err.empty()) return err;
  if (auto err = platform::proxyKeyWriteString("ProxyServer", coreHTTPInbound); !err.empty())
    return err;
  platform::proxyKeyWriteString("ProxyOverride", bypassList());
  if (auto err = platform::setConnectionProxy(coreHTTPInbound, bypassList()); !err.empty())
    return err;
  notifyProxy();
  return checkSwitchedOn();
}

namespace {

// The first error of a run of writes.
struct FirstError {
  std::string text;
  void operator+=(const std::string& err) {
    if (text.empty()) text = err;
  }
};

// What a file of an older client holds: the three typed values.
std::string putBackTyped(const SavedProxy& s) {
  FirstError err;
  err += platform::proxyKeyWriteDword("ProxyEnable", static_cast<uint32_t>(s.enable));
  if (!s.server.empty())
    err += platform::proxyKeyWriteString("ProxyServer", s.server);
  else
    err += platform::proxyKeyDelete("ProxyServer");
  if (!s.override.empty()) err += platform::proxyKeyWriteString("ProxyOverride", s.override);
  return err.text;
}

bool storedIs(const std::string& name, const platform::StoredValue& want) {
  platform::StoredValue got = platform::proxyKeyReadStored(name);
  if (got.present != want.present) return false;
  return !want.present || (got.type == want.type && got.bytes == want.bytes);
}

// The two values that say whether a proxy is in force and which, against
// what the switch-off wrote, read once the change has been made durable.
std::string checkPutBack(const SavedProxy& s) {
  for (size_t i : {0, 1}) {
    const char* name = proxySnapshotNames[i];
    bool same = s.exact  ? storedIs(name, s.stored[i])
                : i == 0 ? readNumber(name) == static_cast<uint32_t>(s.enable)
                         : readText(name) == s.server;
    if (!same) return notWritten(name);
  }
  return {};
}

}  // namespace

// A write that fails keeps the saved values, in memory and on disk, for the
// next try: deleted before every value is back, they would be lost for good.
std::string ProxySwitch::switchOff() {
  FirstError err;
  bool offOnly = false;
  if (haveSaved && saved.exact) {
    for (size_t i = 0; i < proxySnapshotNames.size(); ++i)
      err += platform::proxyKeyWriteStored(proxySnapshotNames[i], saved.stored[i]);
  } else if (haveSaved) {
    err += putBackTyped(saved);
  } else if (uint64_t enable = readNumber("ProxyEnable");
             isCoreProxy(enable, readText("ProxyServer"))) {
    // Nothing saved: only a proxy pointing at the core is switched off; a
    // user's own proxy stays as the user set it.
    err += platform::proxyKeyWriteDword("ProxyEnable", 0);
    offOnly = true;
  }
  notifyProxy();
  if (err.text.empty() && haveSaved) err += checkPutBack(saved);
  if (err.text.empty() && offOnly && readNumber("ProxyEnable") != 0)
    err += notWritten("ProxyEnable");
  if (err.text.empty()) {
    haveSaved = false;
    removeFile(savedFilePath());
    platform::setProxyRestoreAtLogon(false);
  }
  return err.text;
}

std::string ProxySwitch::set(bool on) {
  std::lock_guard lock(mu);
  std::string err;
  platform::withProxyKey([&] {
    if (err = platform::proxyKeyOpen(); !err.empty()) return;
    err = on ? switchOn() : switchOff();
    platform::proxyKeyClose();
  });
  return err;
}

void notifyProxy() {
  platform::notifyInternetSettings(39);
  platform::notifyInternetSettings(37);
}

std::string ProxySwitch::restoreSaved() {
  {
    std::lock_guard lock(mu);
    SavedProxy s;
    if (!haveSaved && readSavedFile(s)) {
      saved = s;
      haveSaved = true;
    }
  }
  return set(false);
}
