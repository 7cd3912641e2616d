// The default-route probe on Linux, over files laid out as the kernel's.
#pragma once

#include <string>

namespace platform {

// The probe's line "alias|gateway#flag" from an IPv4 routing table in the
// format of /proc/net/route and a folder laid out as /sys/class/net.
// Physical candidates are interfaces that are up, backed by hardware and
// hold a default route with a gateway; the flag is "1" when the default
// route with the lowest metric leaves elsewhere, or when a physical
// candidate exists beside a second default route.
std::string probeLine(const std::string& routeTable, const std::string& netDir);

}  // namespace platform
