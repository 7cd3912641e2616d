// The per-user proxy setting on Linux: the desktop's org.gnome.system.proxy
// settings through GSettings, seen as the three values of the Windows key.
// ProxyEnable is the mode (0 'none', 1 'manual', 2 'auto'), ProxyServer the
// HTTP and HTTPS host and port ("host:port", or "http=…;https=…" when they
// differ), ProxyOverride the ignore-hosts list joined by ";".
#include <gio/gio.h>

#include <cctype>
#include <string_view>
#include <vector>

#include "../platform.h"
#include "settings_thread_linux.h"

namespace platform {

namespace {

const char* const proxySchema = "org.gnome.system.proxy";

struct ProxyKey {
  GSettings* mode = nullptr;  // org.gnome.system.proxy
  GSettings* http = nullptr;
  GSettings* https = nullptr;
};

// Touched only on the settings thread.
ProxyKey openKey;

bool schemaInstalled(const char* id) {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, id, TRUE) : nullptr;
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

// Changes wait in each settings object until applied, so one switch reaches
// the backend (and whoever watches the setting) as one change per schema
// rather than one per value. The server first, so the mode never points at
// a half-written address.
void applyChanges(const ProxyKey& k) {
  for (GSettings* s : {k.http, k.https, k.mode})
    if (s) g_settings_apply(s);
}

void closeKey(ProxyKey& k) {
  applyChanges(k);
  for (GSettings** s : {&k.mode, &k.http, &k.https}) {
    if (*s) g_object_unref(*s);
    *s = nullptr;
  }
}

void newKey(ProxyKey& k) {
  k.mode = g_settings_new(proxySchema);
  k.http = g_settings_new("org.gnome.system.proxy.http");
  k.https = g_settings_new("org.gnome.system.proxy.https");
  for (GSettings* s : {k.mode, k.http, k.https}) g_settings_delay(s);
}

std::string notWritable(const char* key) {
  return std::string("GSettings: ") + proxySchema + " " + key + " is not writable";
}

// "host:port" of one protocol's settings; empty when no host is set.
std::string hostPort(GSettings* s) {
  gchar* host = g_settings_get_string(s, "host");
  std::string h = host ? host : "";
  g_free(host);
  if (h.empty()) return {};
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(g_settings_get_int(s, "port"));
}

bool splitHostPort(std::string_view text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.size() > 5) return false;
  port = 0;
  for (char c : p) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + (c - '0');
  }
  if (port > 65535 || h.find_first_of(" ;=") != std::string_view::npos) return false;
  host = std::string(h);
  return true;
}

// Sets one protocol's host and port, or resets both when text is empty.
std::string setHostPort(GSettings* s, std::string_view text) {
  if (text.empty()) {
    g_settings_reset(s, "host");
    g_settings_reset(s, "port");
    return {};
  }
  std::string host;
  int port = 0;
  if (!splitHostPort(text, host, port))
    return "proxy server is not host:port: " + std::string(text);
  if (!g_settings_set_string(s, "host", host.c_str()) || !g_settings_set_int(s, "port", port))
    return notWritable("host");
  return {};
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text = text.substr(at + 1);
  }
}

std::string writeServer(const ProxyKey& k, std::string_view text) {
  std::string_view http = text, https = text;
  if (text.find('=') != std::string_view::npos) {
    http = https = {};
    for (std::string_view entry : split(text, ';')) {
      if (entry.rfind("http=", 0) == 0) http = entry.substr(5);
      if (entry.rfind("https=", 0) == 0) https = entry.substr(6);
    }
  }
  std::string host;
  int port = 0;
  for (std::string_view part : {http, https})
    if (!part.empty() && !splitHostPort(part, host, port))
      return "proxy server is not host:port: " + std::string(text);
  if (auto err = setHostPort(k.http, http); !err.empty()) return err;
  return setHostPort(k.https, https);
}

Value readServer(const ProxyKey& k) {
  std::string http = hostPort(k.http), https = hostPort(k.https);
  if (http.empty() && https.empty()) return {};
  Value v;
  v.type = ValueType::String;
  if (http == https) {
    v.text = http;
  } else {
    if (!http.empty()) v.text = "http=" + http;
    if (!https.empty()) v.text.append(v.text.empty() ? "" : ";").append("https=").append(https);
  }
  return v;
}

// The desktop does not read the Windows form of an address prefix ("127.*");
// it is written as the range it stands for ("127.0.0.0/8").
std::string ignoreEntry(std::string_view entry) {
  if (entry.size() < 2 || entry.substr(entry.size() - 2) != ".*") return std::string(entry);
  std::vector<std::string_view> octets = split(entry.substr(0, entry.size() - 2), '.');
  if (octets.size() > 3) return std::string(entry);
  for (std::string_view o : octets) {
    if (o.empty() || o.size() > 3) return std::string(entry);
    for (char c : o)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::string(entry);
    if (std::stoi(std::string(o)) > 255) return std::string(entry);
  }
  std::string range;
  for (size_t i = 0; i < 4; ++i)
    range.append(i ? "." : "").append(i < octets.size() ? octets[i] : std::string_view("0"));
  return range + "/" + std::to_string(8 * octets.size());
}

std::string writeOverride(const ProxyKey& k, std::string_view text) {
  std::vector<std::string> entries;
  for (std::string_view e : split(text, ';'))
    if (!e.empty()) entries.push_back(ignoreEntry(e));
  std::vector<const gchar*> strv;
  for (const auto& e : entries) strv.push_back(e.c_str());
  strv.push_back(nullptr);
  if (!g_settings_set_strv(k.mode, "ignore-hosts", strv.data())) return notWritable("ignore-hosts");
  return {};
}

Value readOverride(const ProxyKey& k) {
  gchar** hosts = g_settings_get_strv(k.mode, "ignore-hosts");
  Value v;
  for (gchar** h = hosts; h && *h; ++h) v.text.append(v.text.empty() ? "" : ";").append(*h);
  g_strfreev(hosts);
  if (!v.text.empty()) v.type = ValueType::String;
  return v;
}

Value readEnable(const ProxyKey& k) {
  gchar* mode = g_settings_get_string(k.mode, "mode");
  std::string m = mode ? mode : "";
  g_free(mode);
  Value v;
  v.type = ValueType::Dword;
  v.number = m == "manual" ? 1 : m == "auto" ? 2 : 0;
  return v;
}

std::string noValue(const std::string& name) {
  return "proxy setting has no value " + name;
}

}  // namespace

// Every function below runs its GSettings calls on the settings thread, whose
// main context also carries the backend's reloads of its file (the first
// call, the restore at start-up, makes the backend there).

void withProxyKey(const std::function<void()>& work) {
  onSettingsThread(work);
}

std::string proxyKeyOpen() {
  std::string err;
  onSettingsThread([&] {
    closeKey(openKey);
    for (const char* id :
         {proxySchema, "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"})
      if (!schemaInstalled(id)) {
        err = std::string("GSettings schema ") + id + " is not installed";
        return;
      }
    newKey(openKey);
  });
  return err;
}

Value proxyKeyRead(const std::string& name) {
  Value v;
  onSettingsThread([&] {
    if (!openKey.mode) return;
    if (name == "ProxyEnable") v = readEnable(openKey);
    if (name == "ProxyServer") v = readServer(openKey);
    if (name == "ProxyOverride") v = readOverride(openKey);
  });
  return v;
}

std::string proxyKeyWriteDword(const std::string& name, uint32_t value) {
  std::string err;
  onSettingsThread([&] {
    if (!openKey.mode) {
      err = "proxy setting is not open";
    } else if (name != "ProxyEnable") {
      err = noValue(name);
    } else {
      const char* mode = value == 0 ? "none" : value == 2 ? "auto" : "manual";
      if (!g_settings_set_string(openKey.mode, "mode", mode)) err = notWritable("mode");
    }
  });
  return err;
}

std::string proxyKeyWriteString(const std::string& name, const std::string& value) {
  std::string err;
  onSettingsThread([&] {
    if (!openKey.mode)
      err = "proxy setting is not open";
    else if (name == "ProxyServer")
      err = writeServer(openKey, value);
    else if (name == "ProxyOverride")
      err = writeOverride(openKey, value);
    else
      err = noValue(name);
  });
  return err;
}

std::string proxyKeyDelete(const std::string& name) {
  std::string err;
  onSettingsThread([&] {
    if (!openKey.mode) {
      err = "proxy setting is not open";
    } else if (name == "ProxyEnable") {
      g_settings_reset(openKey.mode, "mode");
    } else if (name == "ProxyServer") {
      setHostPort(openKey.http, {});
      setHostPort(openKey.https, {});
    } else if (name == "ProxyOverride") {
      g_settings_reset(openKey.mode, "ignore-hosts");
    } else {
      err = noValue(name);
    }
  });
  return err;
}

// The stored form of the three values: the mode as a DWORD, the server and
// the ignore list as text (an empty list is a value the user set, not an
// absent one). The desktop has nothing that stands for the other names.
StoredValue proxyKeyReadStored(const std::string& name) {
  StoredValue stored;
  onSettingsThread([&] {
    if (!openKey.mode) return;
    Value v;
    if (name == "ProxyEnable") {
      v = readEnable(openKey);
    } else if (name == "ProxyServer") {
      v = readServer(openKey);
    } else if (name == "ProxyOverride") {
      v = readOverride(openKey);
      v.type = ValueType::String;
    }
    if (v.type == ValueType::Dword) {
      stored = {true, 4, std::string(4, '\0')};
      stored.bytes[0] = static_cast<char>(v.number);
    } else if (v.type == ValueType::String) {
      stored = {true, 1, v.text};
    }
  });
  return stored;
}

std::string proxyKeyWriteStored(const std::string& name, const StoredValue& value) {
  bool known = name == "ProxyEnable" || name == "ProxyServer" || name == "ProxyOverride";
  if (!value.present) return known ? proxyKeyDelete(name) : "";
  if (value.type == 4 && value.bytes.size() == 4)
    return proxyKeyWriteDword(name, static_cast<unsigned char>(value.bytes[0]));
  if (value.type == 1) return proxyKeyWriteString(name, value.bytes);
  return "proxy setting " + name + " cannot hold a value of type " + std::to_string(value.type);
}

// The mode the switch-on writes is "manual", which a configuration URL
// never overrides: there is no connection of its own to set.
std::string setConnectionProxy(const std::string&, const std::string&) {
  return {};
}

// The desktop keeps no list of commands to run once at the next log-in that
// the client could use; the saved values are put back at its next start.
std::string setProxyRestoreAtLogon(bool) {
  return {};
}

// The desktop's proxy setting is the user's own.
bool proxyPerMachinePolicy() {
  return false;
}

void proxyKeyClose() {
  onSettingsThread([] { closeKey(openKey); });
}

// Both options come down to the same thing here: make the change durable
// and visible to the desktop before returning. A backend that cannot store
// it (dconf without a session bus) drops it at the sync; the settings
// objects are made anew, so that what is read afterwards is what the
// backend holds, never a change still waiting in an object.
void notifyInternetSettings(int) {
  onSettingsThread([] {
    if (!openKey.mode) return;
    applyChanges(openKey);
    g_settings_sync();
    closeKey(openKey);
    newKey(openKey);
  });
}

}  // namespace platform
