// The TUN path on Windows: the adapter the core made, the best route IP
// Helper gives an address, and an answer of the system's resolver (the DNS
// Client service, asked past its cache).
#include <winsock2.h>
#include <ws2ipdef.h>
// After the socket headers, which must come before windows.h.
#include <windows.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windns.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "../platform.h"
#include "wide_windows.h"

namespace platform {

namespace {

using DnsQueryW = DNS_STATUS(WINAPI*)(PCWSTR, WORD, DWORD, PVOID, PDNS_RECORD*, PVOID*);
using DnsRecordListFree = VOID(WINAPI*)(PDNS_RECORD, DNS_FREE_TYPE);

// The DNS Client's functions, from the system folder only.
struct DnsApi {
  DnsQueryW query = nullptr;
  DnsRecordListFree free = nullptr;
};

const DnsApi& dnsApi() {
  static const DnsApi api = [] {
    DnsApi a;
    HMODULE lib = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return a;
    a.query = reinterpret_cast<DnsQueryW>(
        reinterpret_cast<void (*)()>(GetProcAddress(lib, "DnsQuery_W")));
    a.free = reinterpret_cast<DnsRecordListFree>(
        reinterpret_cast<void (*)()>(GetProcAddress(lib, "DnsRecordListFree")));
    return a;
  }();
  return api;
}

}  // namespace

std::string tunRoutes(const std::string& device, const std::string& address) {
  SOCKADDR_INET to{};
  to.Ipv4.sin_family = AF_INET;
  if (InetPtonA(AF_INET, address.c_str(), &to.Ipv4.sin_addr) != 1)
    return "not an IPv4 address: " + address;
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(widen(device).c_str(), &luid) != NO_ERROR)
    return "no adapter " + device;
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = luid;
  if (GetIfEntry2(&row) != NO_ERROR || row.OperStatus != IfOperStatusUp) return device + " is down";
  MIB_IPFORWARD_ROW2 best{};
  SOCKADDR_INET source{};
  if (GetBestRoute2(nullptr, 0, nullptr, &to, 0, &best, &source) != NO_ERROR ||
      best.InterfaceLuid.Value != luid.Value)
    return address + " is not routed through " + device;
  return "";
}

// DnsQuery_W takes no time limit: it runs on a thread of its own, which is
// left to finish by itself when the limit passes first.
std::string askSystemResolver(const std::string& name, std::chrono::milliseconds limit) {
  const DnsApi& api = dnsApi();
  if (!api.query || !api.free) return "the DNS client cannot be loaded";
  struct Ask {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    DNS_STATUS status = 0;
  };
  auto ask = std::make_shared<Ask>();
  std::thread([ask, wide = widen(name), &api] {
    PDNS_RECORD records = nullptr;
    DNS_STATUS status =
        api.query(wide.c_str(), DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr);
    if (records) api.free(records, DnsFreeRecordList);
    std::lock_guard lock(ask->mu);
    ask->status = status;
    ask->finished = true;
    ask->done.notify_all();
  }).detach();
  std::unique_lock lock(ask->mu);
  if (!ask->done.wait_for(lock, limit, [&] { return ask->finished; }))
    return "no answer for " + name;
  // A name that does not exist was answered as well.
  bool answered = ask->status == 0 || ask->status == DNS_ERROR_RCODE_NAME_ERROR ||
                  ask->status == DNS_INFO_NO_RECORDS;
  return answered ? "" : "no answer for " + name;
}

}  // namespace platform
