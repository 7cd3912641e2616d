// The proxy switch of a test program that drives the proxy without an
// engine, and the two calls the tests make of it.
#pragma once

#include <string>

#include "proxy.h"

inline ProxySwitch& testProxy() {
  static auto* proxy = new ProxySwitch;
  return *proxy;
}
inline std::string setProxy(bool on) {
  return testProxy().set(on);
}
inline std::string restoreSavedProxy() {
  return testProxy().restoreSaved();
}
