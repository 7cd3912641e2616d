// The window on Windows. Until the WebView2 host exists there is no browser
// control to create, which start-up treats as a window that cannot be had:
// the process ends with status 1 and shows nothing.
#include "../platform.h"

namespace platform {

struct WebView {};

WebView* webviewCreate(const WebViewOptions&) {
  return nullptr;
}

void webviewSetSize(WebView*, int, int, SizeHint) {}

void webviewNavigate(WebView*, const std::string&) {}

void webviewRun(WebView*) {}

void webviewDestroy(WebView*) {}

}  // namespace platform
