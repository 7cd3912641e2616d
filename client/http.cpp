#include "http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace {

// Reason phrases for replies that carry none (HTTP/2 status lines).
const char* standardReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct Exchange {
  CURL* curl = nullptr;
  HttpResponse* out = nullptr;
  size_t maxBody = SIZE_MAX;
  bool capped = false;
  bool reserved = false;
};

// Every status line (redirects, proxy CONNECT replies, 1xx) starts the text
// afresh, so the last one, the final reply's, is what remains.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (!line.starts_with("HTTP/")) return n;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return n;
  std::string_view rest = line.substr(sp + 1);
  size_t codeEnd = std::min(rest.find(' '), rest.size());
  std::string_view code = rest.substr(0, codeEnd);
  std::string_view reason = codeEnd < rest.size() ? rest.substr(codeEnd + 1) : std::string_view{};
  int status = 0;
  for (char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
  std::string text(code);
  if (reason.empty()) reason = standardReason(status);
  if (!reason.empty()) text.append(" ").append(reason);
  ex->out->status = status;
  ex->out->statusText = std::move(text);
  ex->out->body.clear();
  ex->reserved = false;
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string& body = ex->out->body;
  if (!ex->reserved) {
    ex->reserved = true;
    curl_off_t length = -1;
    curl_easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A length header is only a hint; never trust it with a huge allocation.
    const size_t hintCap = 256u << 20;
    if (length > 0) body.reserve(std::min({static_cast<size_t>(length), ex->maxBody, hintCap}));
  }
  size_t room = ex->maxBody - body.size();
  if (n <= room) {
    body.append(data, n);
    return n;
  }
  body.append(data, room);
  ex->capped = true;
  return 0;  // fewer bytes than given: libcurl stops the transfer
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

curl_slist* headerList(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  bool acceptGiven = false;
  for (const auto& [name, value] : headers) {
    if (name.size() == 6 && strncasecmp(name.c_str(), "Accept", 6) == 0) acceptGiven = true;
    // "Name:" would make libcurl drop the header; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl's own "Accept: */*" is not ours to send.
  if (!acceptGiven) list = curl_slist_append(list, "Accept:");
  return list;
}

void setCommon(CURL* curl, const std::string& url, Exchange& ex, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
}

std::string perform(CURL* curl, Exchange& ex, const char* errbuf) {
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_WRITE_ERROR && ex.capped) rc = CURLE_OK;
  if (rc != CURLE_OK) return errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  ex.out->status = static_cast<int>(code);
  return {};
}

// The shared client's easy handles: each keeps its own live connections, so
// handing an idle one back out reuses them. A stack puts the most recently
// used (and most likely still connected) handle first.
struct HandlePool {
  std::mutex mu;
  std::vector<CURL*> idle;
};

HandlePool& pool() {
  static HandlePool* p = new HandlePool;  // lives to the end; threads may still use it
  return *p;
}

CURL* takeHandle() {
  HandlePool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      CURL* c = p.idle.back();
      p.idle.pop_back();
      curl_easy_reset(c);
      return c;
    }
  }
  return curl_easy_init();
}

void returnHandle(CURL* c) {
  const size_t keepIdle = 8;
  HandlePool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (p.idle.size() < keepIdle) {
      p.idle.push_back(c);
      return;
    }
  }
  curl_easy_cleanup(c);
}

}  // namespace

std::string httpGet(const std::string& url, const HttpHeaders& headers, HttpResponse& out) {
  globalInit();
  out = {};
  CURL* curl = takeHandle();
  if (!curl) return "curl: cannot create a handle";
  Exchange ex{curl, &out};
  char errbuf[CURL_ERROR_SIZE] = {};
  setCommon(curl, url, ex, errbuf);
  curl_slist* list = headerList(headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // No CURLOPT_PROXY: libcurl then reads the proxy environment variables.
  std::string err = perform(curl, ex, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  returnHandle(curl);
  if (!err.empty()) out = {};
  return err;
}

std::string httpGetOnce(const std::string& url, const OneCallOptions& options, HttpResponse& out) {
  globalInit();
  out = {};
  CURL* curl = curl_easy_init();
  if (!curl) return "curl: cannot create a handle";
  Exchange ex{curl, &out, options.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {};
  setCommon(curl, url, ex, errbuf);
  curl_slist* list = headerList({});
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // An empty proxy string turns proxies off, environment included; an empty
  // no-proxy list keeps a given proxy in use for every host, whatever
  // NO_PROXY says.
  curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (options.proxy.starts_with("http")) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeLimit.count()));
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  std::string err = perform(curl, ex, errbuf);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  if (!err.empty()) out = {};
  return err;
}
