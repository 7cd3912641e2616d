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

// Sent to the window that holds the session's end: wParam 1 sets the reason
// the system shows (the proxy is on), 0 clears it. Only the window's own
// thread may do either.
constexpr UINT shutdownHoldMessage = WM_APP + 2;
// The window told of holdShutdown from now on (null: none), told at once of
// the hold as it stands.
void holdShutdownIn(HWND window);
// How long the end of the session waits for the clean-up: the system gives a
// program 5 s after WM_ENDSESSION.
constexpr DWORD sessionEndWaitMs = 4500;

// The callbacks given to NotifyRouteChange2 and NotifyIpInterfaceChange.
VOID NETIOAPI_API_ routeRowChanged(PVOID context, PMIB_IPFORWARD_ROW2 row,
                                   MIB_NOTIFICATION_TYPE type);
VOID NETIOAPI_API_ interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW row,
                                    MIB_NOTIFICATION_TYPE type);

}  // namespace platform
