// The fake Internet-settings key: values with their types held in memory,
// scripted failures of the open and of single writes, and writes taken and
// lost; the connection's own proxy, the restore at the next log-on and the
// machine's proxy policy as further pieces of state.
#pragma once

#include <string>

#include "platform.h"

namespace fake {

// Empties the key and clears every scripted failure.
void resetProxyKey();
// Puts a value into the key as the user left it (type None removes it).
void setProxyValue(const std::string& name, const platform::Value& value);
// The value as it stands; type None when absent.
platform::Value proxyValue(const std::string& name);
// proxyKeyOpen answers this error ("" to open normally).
void failProxyOpen(const std::string& error);
// Writes and the deletion of this value answer error ("" to stop failing).
void failProxyWrite(const std::string& name, const std::string& error);
// The same values in their stored form (type code and bytes).
void setStoredValue(const std::string& name, const platform::StoredValue& value);
platform::StoredValue storedValue(const std::string& name);
// setConnectionProxy answers this error ("" to stop failing).
void failConnectionProxy(const std::string& error);
// "server bypass" as setConnectionProxy last set it; empty when never.
std::string connectionProxyValue();
// True while the restore at the next log-on is asked for.
bool proxyRestoreAtLogon();
// "dword 1", "qword 5", "string text", "expand text", "other 0" or "none".
std::string describeValue(const platform::Value& value);
// proxyPerMachinePolicy answers this (false after a reset).
void setProxyPerMachinePolicy(bool set);
// Writes and the deletion of this value succeed and change nothing, as in a
// store that takes them and then loses them (false to keep them again).
void loseProxyWrites(const std::string& name, bool lose);
// True between a successful open and the close.
bool proxyKeyIsOpen();

}  // namespace fake
