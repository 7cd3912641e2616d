// The system's events on Windows, as the window procedure and the IP Helper
// notifications hand them in.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
// After the socket headers, which must come before windows.h.
#include <windows.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <netioapi.h>

namespace platform {

// The machine has woken: from WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC.
void systemResumed();

// The callbacks given to NotifyRouteChange2 and NotifyIpInterfaceChange.
VOID NETIOAPI_API_ routeRowChanged(PVOID context, PMIB_IPFORWARD_ROW2 row,
                                   MIB_NOTIFICATION_TYPE type);
VOID NETIOAPI_API_ interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW row,
                                    MIB_NOTIFICATION_TYPE type);

}  // namespace platform
