// The default-route probe (a PowerShell script) and host routes through the
// platform's "route" command.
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

void addHostRoute(const std::string& node, const std::string& gateway) {
  runHidden({systemProgram(L"route.exe"), "add", node, "mask", hostMask, gateway, "metric", "1"},
            false);
}

}  // namespace platform
