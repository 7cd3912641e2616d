#include "fake_proxy.h"

#include <map>
#include <mutex>

#include "fake_platform.h"

namespace {

std::mutex keyMu;
std::map<std::string, platform::Value> values;
std::map<std::string, std::string> writeFailures;
std::string openFailure;
bool isOpen = false;

std::string typeName(platform::ValueType t) {
  switch (t) {
    case platform::ValueType::Dword:
      return "dword";
    case platform::ValueType::Qword:
      return "qword";
    case platform::ValueType::String:
      return "string";
    case platform::ValueType::ExpandString:
      return "expand";
    case platform::ValueType::Other:
      return "other";
    case platform::ValueType::None:
      break;
  }
  return "none";
}

// Stores v unless a failure is scripted for name; the caller holds keyMu.
std::string store(const std::string& name, const platform::Value& v) {
  if (!isOpen) return "key not open";
  auto f = writeFailures.find(name);
  if (f != writeFailures.end()) return f->second;
  if (v.type == platform::ValueType::None)
    values.erase(name);
  else
    values[name] = v;
  return {};
}

}  // namespace

namespace fake {

void resetProxyKey() {
  std::lock_guard lock(keyMu);
  values.clear();
  writeFailures.clear();
  openFailure.clear();
  isOpen = false;
}

void setProxyValue(const std::string& name, const platform::Value& value) {
  std::lock_guard lock(keyMu);
  if (value.type == platform::ValueType::None)
    values.erase(name);
  else
    values[name] = value;
}

platform::Value proxyValue(const std::string& name) {
  std::lock_guard lock(keyMu);
  auto it = values.find(name);
  return it == values.end() ? platform::Value{} : it->second;
}

void failProxyOpen(const std::string& error) {
  std::lock_guard lock(keyMu);
  openFailure = error;
}

void failProxyWrite(const std::string& name, const std::string& error) {
  std::lock_guard lock(keyMu);
  if (error.empty())
    writeFailures.erase(name);
  else
    writeFailures[name] = error;
}

std::string describeValue(const platform::Value& v) {
  switch (v.type) {
    case platform::ValueType::None:
      return "none";
    case platform::ValueType::String:
    case platform::ValueType::ExpandString:
      return typeName(v.type) + " " + v.text;
    default:
      return typeName(v.type) + " " + std::to_string(v.number);
  }
}

bool proxyKeyIsOpen() {
  std::lock_guard lock(keyMu);
  return isOpen;
}

}  // namespace fake

namespace platform {

std::string proxyKeyOpen() {
  fake::record("proxy open");
  std::lock_guard lock(keyMu);
  if (!openFailure.empty()) return openFailure;
  isOpen = true;
  return {};
}

Value proxyKeyRead(const std::string& name) {
  fake::record("proxy read " + name);
  std::lock_guard lock(keyMu);
  auto it = values.find(name);
  return !isOpen || it == values.end() ? Value{} : it->second;
}

std::string proxyKeyWriteDword(const std::string& name, uint32_t value) {
  fake::record("proxy write " + name + " dword " + std::to_string(value));
  std::lock_guard lock(keyMu);
  return store(name, {ValueType::Dword, value, {}});
}

std::string proxyKeyWriteString(const std::string& name, const std::string& value) {
  fake::record("proxy write " + name + " string " + value);
  std::lock_guard lock(keyMu);
  return store(name, {ValueType::String, 0, value});
}

std::string proxyKeyDelete(const std::string& name) {
  fake::record("proxy delete " + name);
  std::lock_guard lock(keyMu);
  return store(name, {});
}

void proxyKeyClose() {
  fake::record("proxy close");
  std::lock_guard lock(keyMu);
  isOpen = false;
}

void notifyInternetSettings(int option) {
  fake::record("notify " + std::to_string(option));
}

}  // namespace platform
