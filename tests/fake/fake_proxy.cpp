/*
 * Holds the proxy settings in memory as a map from name to type code and raw bytes. Typed reads
 * and writes are converted to and from that stored form, so both kinds of access see the same
 * data. The platform calls work only between proxyKeyOpen and proxyKeyClose and pass through the
 * scripted failures, while the test's own setters reach the map directly at any time. One mutex
 * guards all of this state, and each platform call that touches it is recorded before the mutex is
 * taken.
 */
#include "fake_proxy.h"

#include <map>
#include <mutex>
#include <set>

#include "fake_platform.h"

namespace {

// Values are kept as stored ones: the registry's type codes, numbers least
// significant byte first, text as its UTF-8 bytes.
constexpr uint32_t typeString = 1, typeExpand = 2, typeBinary = 3, typeDword = 4, typeQword = 11;

// Not recursive: a function that holds it may call store and lookUp, but not the fake functions
// that lock it themselves.
std::mutex keyMu;
std::map<std::string, platform::StoredValue> values;
std::map<std::string, std::string> writeFailures;
std::set<std::string> lostWrites;
bool perMachinePolicy = false;
std::string openFailure;
std::string connectionFailure;
std::string connectionProxy;
bool restoreArmed = false;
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

// Gives the lowest size bytes of n, lowest first: 0x1234 with size 4 becomes 34 12 00 00.
std::string littleEndian(uint64_t n, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xff);
  return bytes;
}

// Walks from the last byte to the first, shifting as it goes: 34 12 00 00 yields 0, 0, 0x12, then
// 0x1234. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the
// higher bits.
uint64_t number(const std::string& bytes) {
  uint64_t n = 0;
  for (size_t i = bytes.size(); i-- > 0;) n = n << 8 | static_cast<unsigned char>(bytes[i]);
  return n;
}

platform::StoredValue toStored(const platform::Value& v) {
  switch (v.type) {
    case platform::ValueType::None:
      // The default StoredValue is the absent one, which store and setStoredValue take as a
      // removal.
      return {};
    case platform::ValueType::Dword:
      return {true, typeDword, littleEndian(v.number, 4)};
    case platform::ValueType::Qword:
      return {true, typeQword, littleEndian(v.number, 8)};
    case platform::ValueType::String:
      return {true, typeString, v.text};
    case platform::ValueType::ExpandString:
      return {true, typeExpand, v.text};
    case platform::ValueType::Other:
      break;
  }
  // Other carries no content in its typed form, so it is stored as binary with no bytes and reads
  // back as Other with number 0.
  return {true, typeBinary, {}};
}

platform::Value toTyped(const platform::StoredValue& s) {
  using platform::ValueType;
  // Absence is tested before the type code, which means nothing for a missing value.
  if (!s.present) return {};
  // A number counts as one only at its exact size; a dword code with 3 bytes falls through to
  // Other.
  if (s.type == typeDword && s.bytes.size() == 4) return {ValueType::Dword, number(s.bytes), {}};
  if (s.type == typeQword && s.bytes.size() == 8) return {ValueType::Qword, number(s.bytes), {}};
  if (s.type == typeString) return {ValueType::String, 0, s.bytes};
  if (s.type == typeExpand) return {ValueType::ExpandString, 0, s.bytes};
  return {ValueType::Other, 0, {}};
}

// Stores v unless a failure is scripted for name; the caller holds keyMu.
std::string store(const std::string& name, const platform::StoredValue& v) {
  // The order of the checks decides the answer: a closed key comes first, then a scripted error,
  // then a lost write, which reports success but leaves the map alone. A name set to both fail and
  // be lost therefore answers the error.
  if (!isOpen) return "key not open";
  auto f = writeFailures.find(name);
  if (f != writeFailures.end()) return f->second;
  if (lostWrites.count(name)) return {};
  // Removing a name that is not there succeeds as well.
  if (!v.present)
    values.erase(name);
  else
    values[name] = v;
  return {};
}

// The caller holds keyMu. Uses find, since operator[] would add an entry for each name merely
// asked about.
platform::StoredValue lookUp(const std::string& name) {
  auto it = values.find(name);
  return it == values.end() ? platform::StoredValue{} : it->second;
}

}  // namespace

namespace fake {

void resetProxyKey() {
  std::lock_guard lock(keyMu);
  values.clear();
  writeFailures.clear();
  lostWrites.clear();
  perMachinePolicy = false;
  openFailure.clear();
  connectionFailure.clear();
  connectionProxy.clear();
  restoreArmed = false;
  isOpen = false;
}

void setProxyValue(const std::string& name, const platform::Value& value) {
  // Takes no lock here, because setStoredValue locks keyMu itself and a second lock on the same
  // thread would deadlock.
  setStoredValue(name, toStored(value));
}

platform::Value proxyValue(const std::string& name) {
  return toTyped(storedValue(name));
}

void setStoredValue(const std::string& name, const platform::StoredValue& value) {
  std::lock_guard lock(keyMu);
  // Skips store on purpose of access: the test's value goes in whether or not the key is open or a
  // failure is scripted.
  if (!value.present)
    values.erase(name);
  else
    values[name] = value;
}

platform::StoredValue storedValue(const std::string& name) {
  std::lock_guard lock(keyMu);
  return lookUp(name);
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

void loseProxyWrites(const std::string& name, bool lose) {
  std::lock_guard lock(keyMu);
  if (lose)
    lostWrites.insert(name);
  else
    lostWrites.erase(name);
}

void setProxyPerMachinePolicy(bool set) {
  std::lock_guard lock(keyMu);
  perMachinePolicy = set;
}

void failConnectionProxy(const std::string& error) {
  std::lock_guard lock(keyMu);
  connectionFailure = error;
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

std::string connectionProxyValue() {
  std::lock_guard lock(keyMu);
  return connectionProxy;
}

bool proxyRestoreAtLogon() {
  std::lock_guard lock(keyMu);
  return restoreArmed;
}

}  // namespace fake

namespace platform {

std::string proxyKeyOpen() {
  fake::record("proxy open");
  std::lock_guard lock(keyMu);
  // A failed open leaves isOpen as it was, so it does not close a key opened earlier.
  if (!openFailure.empty()) return openFailure;
  isOpen = true;
  return {};
}

Value proxyKeyRead(const std::string& name) {
  fake::record("proxy read " + name);
  std::lock_guard lock(keyMu);
  // On a closed key the read gives the same empty value as a missing name, with no error to tell
  // them apart.
  return isOpen ? toTyped(lookUp(name)) : Value{};
}

std::string proxyKeyWriteDword(const std::string& name, uint32_t value) {
  fake::record("proxy write " + name + " dword " + std::to_string(value));
  std::lock_guard lock(keyMu);
  return store(name, toStored({ValueType::Dword, value, {}}));
}

std::string proxyKeyWriteString(const std::string& name, const std::string& value) {
  fake::record("proxy write " + name + " string " + value);
  std::lock_guard lock(keyMu);
  return store(name, toStored({ValueType::String, 0, value}));
}

std::string proxyKeyDelete(const std::string& name) {
  fake::record("proxy delete " + name);
  std::lock_guard lock(keyMu);
  // The empty braces make an absent StoredValue, so a deletion meets the same scripted failures
  // and losses as a write.
  return store(name, {});
}

StoredValue proxyKeyReadStored(const std::string& name) {
  fake::record("proxy read stored " + name);
  std::lock_guard lock(keyMu);
  return isOpen ? lookUp(name) : StoredValue{};
}

std::string proxyKeyWriteStored(const std::string& name, const StoredValue& value) {
  fake::record("proxy write stored " + name);
  std::lock_guard lock(keyMu);
  return store(name, value);
}

void proxyKeyClose() {
  fake::record("proxy close");
  std::lock_guard lock(keyMu);
  isOpen = false;
}

void withProxyKey(const std::function<void()>& work) {
  // Runs the work at once on the calling thread with keyMu free, so the work may call the key
  // functions; it neither opens nor closes the key.
  work();
}

void notifyInternetSettings(int option) {
  fake::record("notify " + std::to_string(option));
}

std::string setConnectionProxy(const std::string& server, const std::string& bypass) {
  fake::record("connection proxy " + server + " " + bypass);
  std::lock_guard lock(keyMu);
  // On failure the earlier connection proxy stays in place.
  if (!connectionFailure.empty()) return connectionFailure;
  connectionProxy = server + " " + bypass;
  return {};
}

bool proxyPerMachinePolicy() {
  fake::record("proxy policy");
  std::lock_guard lock(keyMu);
  return perMachinePolicy;
}

std::string setProxyRestoreAtLogon(bool on) {
  fake::record(std::string("restore at logon ") + (on ? "on" : "off"));
  std::lock_guard lock(keyMu);
  restoreArmed = on;
  return {};
}

}  // namespace platform
