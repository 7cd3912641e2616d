// The leak guard on Windows: the filters of guardFilters in a sublayer of the
// client's own, added through a dynamic session of the Filtering Platform,
// so that every one of them goes when the session closes, at the latest when
// this process ends.
#include <winsock2.h>
#include <ws2ipdef.h>
// After the socket headers, which must come before windows.h.
#include <windows.h>
// After windows.h, which they need.
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "../platform.h"
#include "message_windows.h"
#include "wide_windows.h"

namespace platform {

namespace {

// Identifiers from the Windows SDK's fwpmu.h and fwpmtypes.h, which the
// MinGW-w64 headers lack.
constexpr UINT32 sessionFlagDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
// FWPM_LAYER_ALE_AUTH_CONNECT_V4, c38d57d1-05a7-4c33-904f-7fbceee60e82
const GUID layerConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
// FWPM_LAYER_ALE_AUTH_CONNECT_V6, 4a72393b-319f-44bc-84c3-ba54dcb3b6b4
const GUID layerConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
// FWPM_CONDITION_ALE_APP_ID, d78e1e87-8644-4ea5-9437-d809ecefc971
const GUID conditionAppId = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
// FWPM_CONDITION_IP_LOCAL_INTERFACE, 4cd62a49-59c3-4969-b7f3-bda5d32890a4
const GUID conditionLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
// FWPM_CONDITION_FLAGS, 632ce23b-5167-435c-86d7-e903684aa80c
const GUID conditionFlags = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
// FWPM_CONDITION_IP_PROTOCOL, 3971ef2b-623e-4f9a-8cb1-6e79b806b9a7
const GUID conditionProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// FWPM_CONDITION_IP_REMOTE_PORT, c35a604d-d22b-4e1a-91b4-68f674ee674b
const GUID conditionRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// FWPM_CONDITION_ICMP_TYPE is FWPM_CONDITION_IP_LOCAL_PORT,
// 0c1ba1af-5765-453f-af22-a8f791ac775b
const GUID conditionIcmpType = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
// FWPM_CONDITION_IP_REMOTE_ADDRESS, b235ae9a-1d64-49b8-a44c-5ff3d9095045
const GUID conditionRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

struct Engine {
  std::mutex mu;
  HANDLE handle = nullptr;  // the dynamic session while the guard is up
};
Engine& engine = *new Engine;

std::string failure(const char* step, DWORD rc) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(rc));
  return std::string("guard: ") + step + ": " + systemMessage(rc) + " (" + code + ")";
}

// The values the conditions point to, kept until the filters are added.
struct Kept {
  std::deque<UINT64> numbers;
  std::deque<FWP_V4_ADDR_AND_MASK> v4;
  std::deque<FWP_V6_ADDR_AND_MASK> v6;
  std::deque<std::wstring> names;
};

// "10.0.0.0/8" or "fe80::/10" as the platform's address-and-mask value.
bool rangeValue(const std::string& text, FWP_CONDITION_VALUE0& value, Kept& kept) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string address = text.substr(0, slash);
  int prefix = std::atoi(text.c_str() + slash + 1);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1 && prefix >= 0 && prefix <= 32) {
    // Host byte order, as the platform wants it.
    UINT32 mask = prefix == 0 ? 0 : ~UINT32{0} << (32 - prefix);
    kept.v4.push_back({ntohl(a4.s_addr), mask});
    value.type = FWP_V4_ADDR_MASK;
    value.v4AddrMask = &kept.v4.back();
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1 && prefix >= 0 && prefix <= 128) {
    FWP_V6_ADDR_AND_MASK m{};
    std::memcpy(m.addr, &a6, sizeof m.addr);
    m.prefixLength = static_cast<UINT8>(prefix);
    kept.v6.push_back(m);
    value.type = FWP_V6_ADDR_MASK;
    value.v6AddrMask = &kept.v6.back();
    return true;
  }
  return false;
}

bool conditionOf(const FilterCondition& c, FWP_BYTE_BLOB* appId, Kept& kept,
                 FWPM_FILTER_CONDITION0& out) {
  out = {};
  out.matchType = FWP_MATCH_EQUAL;
  FWP_CONDITION_VALUE0& v = out.conditionValue;
  switch (c.field) {
    case FilterField::AppId:
      out.fieldKey = conditionAppId;
      v.type = FWP_BYTE_BLOB_TYPE;
      v.byteBlob = appId;
      return appId != nullptr;
    case FilterField::LocalInterface:
      out.fieldKey = conditionLocalInterface;
      kept.numbers.push_back(c.number);
      v.type = FWP_UINT64;
      v.uint64 = &kept.numbers.back();
      return true;
    case FilterField::Loopback:
      out.fieldKey = conditionFlags;
      out.matchType = FWP_MATCH_FLAGS_ALL_SET;
      v.type = FWP_UINT32;
      v.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
      return true;
    case FilterField::Protocol:
      out.fieldKey = conditionProtocol;
      v.type = FWP_UINT8;
      v.uint8 = static_cast<UINT8>(c.number);
      return true;
    case FilterField::RemotePort:
    case FilterField::IcmpType:
      out.fieldKey = c.field == FilterField::RemotePort ? conditionRemotePort : conditionIcmpType;
      v.type = FWP_UINT16;
      v.uint16 = static_cast<UINT16>(c.number);
      return true;
    case FilterField::RemoteRange:
      out.fieldKey = conditionRemoteAddress;
      return rangeValue(c.text, v, kept);
  }
  return false;
}

std::string addFilter(HANDLE h, const GUID& sublayer, const GuardFilter& f, FWP_BYTE_BLOB* appId,
                      Kept& kept) {
  std::vector<FWPM_FILTER_CONDITION0> conditions(f.conditions.size());
  for (size_t i = 0; i < f.conditions.size(); ++i) {
    if (!conditionOf(f.conditions[i], appId, kept, conditions[i]))
      return "guard: filter " + f.name + ": a condition cannot be expressed";
  }
  kept.names.push_back(L"Korvo: " + widen(f.name));
  FWPM_FILTER0 filter{};
  filter.displayData.name = kept.names.back().data();
  filter.layerKey = f.layer == FilterLayer::ConnectV4 ? layerConnectV4 : layerConnectV6;
  filter.subLayerKey = sublayer;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = f.weight;
  filter.numFilterConditions = static_cast<UINT32>(conditions.size());
  filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
  filter.action.type = f.action == FilterAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  UINT64 id = 0;
  DWORD rc = FwpmFilterAdd0(h, &filter, nullptr, &id);
  return rc == ERROR_SUCCESS ? "" : failure(("FwpmFilterAdd0 " + f.name).c_str(), rc);
}

// The sublayer and every filter, inside the session's transaction.
std::string addAll(HANDLE h, const GuardSetup& setup, const std::vector<GuardFilter>& filters) {
  FWPM_SUBLAYER0 sublayer{};
  if (CoCreateGuid(&sublayer.subLayerKey) != S_OK) return "guard: no sublayer identifier";
  std::wstring name = L"Korvo leak guard";
  sublayer.displayData.name = name.data();
  sublayer.weight = 0xFFFF;  // evaluated before the other sublayers
  if (DWORD rc = FwpmSubLayerAdd0(h, &sublayer, nullptr); rc != ERROR_SUCCESS)
    return failure("FwpmSubLayerAdd0", rc);
  FWP_BYTE_BLOB* appId = nullptr;
  std::wstring core = widen(setup.coreImage);
  if (DWORD rc = FwpmGetAppIdFromFileName0(core.c_str(), &appId); rc != ERROR_SUCCESS)
    return failure("FwpmGetAppIdFromFileName0", rc);
  Kept kept;
  std::string err;
  for (const auto& f : filters) {
    if (err = addFilter(h, sublayer.subLayerKey, f, appId, kept); !err.empty()) break;
  }
  FwpmFreeMemory0(reinterpret_cast<void**>(&appId));
  return err;
}

// A new dynamic session holding the whole guard, or nullptr with err set.
HANDLE openGuard(const GuardSetup& setup, const std::vector<GuardFilter>& filters,
                 std::string& err) {
  FWPM_SESSION0 session{};
  session.flags = sessionFlagDynamic;
  std::wstring name = L"Korvo leak guard";
  session.displayData.name = name.data();
  HANDLE h = nullptr;
  if (DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h);
      rc != ERROR_SUCCESS) {
    err = failure("FwpmEngineOpen0", rc);
    return nullptr;
  }
  if (DWORD rc = FwpmTransactionBegin0(h, 0); rc != ERROR_SUCCESS) {
    err = failure("FwpmTransactionBegin0", rc);
  } else if (err = addAll(h, setup, filters); !err.empty()) {
    FwpmTransactionAbort0(h);
  } else if (DWORD rc = FwpmTransactionCommit0(h); rc != ERROR_SUCCESS) {
    err = failure("FwpmTransactionCommit0", rc);
  }
  if (err.empty()) return h;
  FwpmEngineClose0(h);
  return nullptr;
}

}  // namespace

namespace {

// DNS_INTERFACE_SETTINGS (version 1) and its flag for the name servers, as
// netioapi.h of Windows 10 2004 declares them.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG64 dnsSettingNameServer = 0x0002;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

// The TUN adapter asks the tunnel's resolvers, so that the system's DNS goes
// through the tunnel while the guard blocks the local network's. Where this
// cannot be had, the check through the system's resolver finds no answer.
void giveAdapterTunnelDns(const NET_LUID& luid) {
  static const auto set = [] {
    HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return lib ? reinterpret_cast<SetInterfaceDnsSettingsFn>(
                     reinterpret_cast<void (*)()>(GetProcAddress(lib, "SetInterfaceDnsSettings")))
               : nullptr;
  }();
  GUID guid{};
  if (!set || ConvertInterfaceLuidToGuid(&luid, &guid) != NO_ERROR) return;
  std::wstring servers = widen(std::string(guardTunDns[0]) + "," + guardTunDns[1]);
  DnsInterfaceSettings settings{};
  settings.Version = 1;
  settings.Flags = dnsSettingNameServer;
  settings.NameServer = servers.data();
  set(guid, &settings);
}

}  // namespace

std::string raiseGuard(const GuardSetup& setup) {
  if (!isPlainInterfaceName(setup.device))
    return "guard: not a plain interface name: " + setup.device;
  // The adapter exists only once the core has made it; until then no
  // filter lets its traffic out.
  NET_LUID luid{};
  std::wstring alias = widen(setup.device);
  uint64_t tunLuid = ConvertInterfaceAliasToLuid(alias.c_str(), &luid) == NO_ERROR ? luid.Value : 0;
  if (tunLuid != 0) giveAdapterTunnelDns(luid);
  std::string err;
  std::vector<GuardFilter> filters = guardFilters(setup, tunLuid, err);
  if (filters.empty()) return err;
  HANDLE fresh = openGuard(setup, filters, err);
  if (!fresh) return err;
  // The new set is in force before the old one goes.
  std::lock_guard lock(engine.mu);
  if (engine.handle) FwpmEngineClose0(engine.handle);
  engine.handle = fresh;
  return "";
}

void lowerGuard() {
  std::lock_guard lock(engine.mu);
  if (!engine.handle) return;
  FwpmEngineClose0(engine.handle);
  engine.handle = nullptr;
}

}  // namespace platform
