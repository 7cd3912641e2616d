#include "platform.h"

namespace platform {

// Tests never open a window.
WebView* webviewCreate(const WebViewOptions&) {
  return nullptr;
}
void webviewSetSize(WebView*, int, int, SizeHint) {}
void webviewNavigate(WebView*, const std::string&) {}
bool webviewRun(WebView*) {
  return true;
}
void webviewDestroy(WebView*) {}
void webviewPresent(WebView*) {}

}  // namespace platform
