// The default-route probe (a PowerShell script) and host routes through the
// platform's "route" command.
#include <winsock2.h>
#include <ws2ipdef.h>
// After the socket headers, which must come before windows.h.
#include <windows.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <netioapi.h>
#include <ws2tcpip.h>

#include "../platform.h"
#include "spawn_windows.h"

namespace platform {

namespace {

// Prints "alias|gateway#flag": the first physical adapter that is up with an
// IPv4 default gateway, and "1" when another default route with a real
// gateway (another VPN) is in the way.
const char* const probeScript = R"(
$hw = Get-NetIPConfiguration | Where-Object { $_.NetAdapter.Status -eq 'Up' -and $_.NetAdapter.HardwareInterface -and $_.IPv4DefaultGateway }
$picked = $null
if ($hw) {
  $c = @($hw)[0]
  $picked = $c.InterfaceAlias + '|' + $c.IPv4DefaultGateway.NextHop
}
$all = @(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Where-Object { $_.NextHop -ne '0.0.0.0' } | Sort-Object RouteMetric)
$first = $null
if ($all.Count -gt 0) {
  $ad0 = Get-NetAdapter -InterfaceIndex $all[0].IfIndex -ErrorAction SilentlyContinue
  if ($ad0) { $first = $ad0.InterfaceAlias + '|' + $all[0].NextHop }
}
if (-not $picked) { $picked = $first }
$other = '0'
if ($first -and $picked -and ($first -ne $picked)) { $other = '1' }
if ($hw -and $all.Count -gt 1) { $other = '1' }
Write-Output ($picked + '#' + $other)
)";

const char* const hostMask = "255.255.255.255";

}  // namespace

RunResult runRouteProbe() {
  return runHidden({systemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe"), "-NoProfile",
                    "-Command", probeScript},
                   true);
}

void deleteHostRoute(const std::string& node) {
  runHidden({systemProgram(L"route.exe"), "delete", node, "mask", hostMask}, false);
}

// The IPv4 forwarding table, asked of the IP Helper; where it cannot be read
// the route counts as present, so nothing is moved on a guess.
bool hostRoutePresent(const std::string& node, const std::string& gateway) {
  IN_ADDR want{}, via{};
  if (InetPtonA(AF_INET, node.c_str(), &want) != 1 ||
      InetPtonA(AF_INET, gateway.c_str(), &via) != 1)
    return true;
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR) return true;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    found = r.DestinationPrefix.PrefixLength == 32 &&
            r.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr == want.s_addr &&
            r.NextHop.Ipv4.sin_addr.s_addr == via.s_addr;
  }
  FreeMibTable(table);
  return found;
}

void addHostRoute(const std::string& node, const std::string& gateway) {
  runHidden({systemProgram(L"route.exe"), "add", node, "mask", hostMask, gateway, "metric", "1"},
            false);
}

}  // namespace platform
