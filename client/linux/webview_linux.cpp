// The window with its web view on Linux.
#include "../platform.h"

namespace platform {

WebView* webviewCreate(const WebViewOptions&) { return nullptr; }
void webviewSetSize(WebView*, int, int, SizeHint) {}
void webviewNavigate(WebView*, const std::string&) {}
void webviewRun(WebView*) {}
void webviewDestroy(WebView*) {}

}  // namespace platform
