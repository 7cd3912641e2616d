// The system's events on Windows: default-route and interface changes from
// the IP Helper notifications, the wake from the window procedure. A held
// shutdown is a reason the window gives the system while the proxy is on.
#include "system_watch_windows.h"

#include <atomic>
#include <mutex>

#include "../platform.h"

namespace platform {

namespace {

// Never destroyed: the notification threads may still call in while the
// process exits.
std::mutex& watchMu = *new std::mutex;
SystemWatch& watch = *new SystemWatch;

void tellRouteChanged() {
  std::function<void()> told;
  {
    std::lock_guard lock(watchMu);
    told = watch.routeChanged;
  }
  if (told) told();
}

}  // namespace

void systemResumed() {
  std::function<void()> told;
  {
    std::lock_guard lock(watchMu);
    told = watch.resumed;
  }
  if (told) told();
}

VOID NETIOAPI_API_ routeRowChanged(PVOID, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
  // Only default routes matter; a row of null stands for changes too many to list.
  if (!row || row->DestinationPrefix.PrefixLength == 0) tellRouteChanged();
}

VOID NETIOAPI_API_ interfaceChanged(PVOID, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  tellRouteChanged();
}

void watchSystem(SystemWatch w) {
  static std::once_flag once;
  std::call_once(once, [&] {
    {
      std::lock_guard lock(watchMu);
      watch = std::move(w);
    }
    // The handles live as long as the process; a refusal leaves that half
    // of the watch out.
    HANDLE routes = nullptr;
    HANDLE interfaces = nullptr;
    NotifyRouteChange2(AF_INET, routeRowChanged, nullptr, FALSE, &routes);
    NotifyIpInterfaceChange(AF_INET, interfaceChanged, nullptr, FALSE, &interfaces);
  });
}

namespace {

std::atomic<HWND> holder{nullptr};
std::atomic<bool> held{false};

}  // namespace

void holdShutdownIn(HWND window) {
  holder = window;
  if (window) PostMessageW(window, shutdownHoldMessage, held ? 1 : 0, 0);
}

void holdShutdown(bool hold) {
  held = hold;
  if (HWND window = holder) PostMessageW(window, shutdownHoldMessage, hold ? 1 : 0, 0);
}

}  // namespace platform
