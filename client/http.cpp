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
  uint64_t maxBody = UINT64_MAX;
  bool truncate = false;  // over maxBody: keep the first bytes and end quietly
  const BodySink* sink = nullptr;
  const CancelCheck* cancelled = nullptr;
  uint64_t received = 0;
  bool started = false;  // the final reply's first body piece has been seen
  bool enough = false;   // ended on purpose, not failed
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
  ex->received = 0;
  ex->started = false;
  // This client never asks to switch protocols: what follows a 101 is no
  // HTTP, and waiting for a final reply would last until the time limit.
  if (status == 101) {
    ex->enough = true;
    return 0;
  }
  return n;
}

// The announced length is refused before a byte is kept; a body kept in
// memory gets its room once, never more than the cap.
bool firstPiece(Exchange& ex) {
  curl_off_t length = -1;
  curl_easy_getinfo(ex.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<uint64_t>(length) > ex.maxBody && !ex.truncate) {
    ex.out->tooLarge = true;
    return false;
  }
  if (!ex.sink && length > 0) {
    ex.out->body.reserve(static_cast<size_t>(std::min<uint64_t>(length, ex.maxBody)));
  }
  ex.started = true;
  return true;
}

bool deliver(Exchange& ex, std::string_view piece) {
  ex.received += piece.size();
  if (!ex.sink) {
    // Grown as a string grows, but never past the cap.
    std::string& body = ex.out->body;
    if (body.size() + piece.size() > body.capacity()) {
      uint64_t want = std::max<uint64_t>(body.capacity() * 2, body.size() + piece.size());
      body.reserve(static_cast<size_t>(std::min(want, ex.maxBody)));
    }
    body.append(piece);
    return true;
  }
  if ((*ex.sink)(ex.out->status, piece)) return true;
  ex.enough = true;
  return false;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->started && !firstPiece(*ex)) return 0;
  uint64_t room = ex->maxBody - ex->received;
  if (n <= room) return deliver(*ex, {data, n}) ? n : 0;
  if (!ex->truncate) {
    ex->out->tooLarge = true;
    return 0;
  }
  deliver(*ex, {data, static_cast<size_t>(room)});
  ex->enough = true;
  return 0;  // fewer bytes than given: libcurl stops the transfer
}

// Non-zero ends the transfer at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const CancelCheck& cancelled = *static_cast<Exchange*>(user)->cancelled;
  return cancelled && cancelled() ? 1 : 0;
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

long millis(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<long long>(1, d.count()));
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
  if (*ex.cancelled) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  }
}

void setLimits(CURL* curl, const TransferLimits& limits) {
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, millis(limits.connect));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, limits.stall.count())));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, millis(limits.total));
}

// Runs the transfer in steps of at most pollStep, so that the progress
// callback, and with it a cancellation, is asked at least that often (the
// easy interface may leave a quiet transfer alone for a second).
CURLcode runTransfer(CURLM* multi, CURL* curl) {
  constexpr int pollStep = 100;  // milliseconds
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  int running = 1;
  CURLMcode mc = curl_multi_perform(multi, &running);
  while (mc == CURLM_OK && running > 0) {
    mc = curl_multi_poll(multi, nullptr, 0, pollStep, nullptr);
    if (mc == CURLM_OK) mc = curl_multi_perform(multi, &running);
  }
  CURLcode rc = mc == CURLM_OK ? CURLE_OK : CURLE_RECV_ERROR;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi, curl);
  return rc;
}

std::string perform(CURLM* multi, CURL* curl, Exchange& ex, const char* errbuf) {
  CURLcode rc = runTransfer(multi, curl);
  if (rc == CURLE_WRITE_ERROR && ex.enough) rc = CURLE_OK;
  if (ex.out->tooLarge) return "larger than " + sizeText(ex.maxBody);
  if (rc != CURLE_OK) return errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) ex.out->status = static_cast<int>(code);
  return {};
}

// A failed call leaves no reply, only its error and the cap's flag.
void dropReply(HttpResponse& out) {
  out.status = 0;
  out.statusText.clear();
  out.body.clear();
}

// The shared client's handles: each easy handle with a multi handle of its
// own, which keeps the live connections, so handing an idle pair back out
// reuses them. A stack puts the most recently used (and most likely still
// connected) pair first.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

struct HandlePool {
  std::mutex mu;
  std::vector<Handles> idle;
};

HandlePool& pool() {
  static HandlePool* p = new HandlePool;  // lives to the end; threads may still use it
  return *p;
}

void freeHandles(Handles h) {
  if (h.easy) curl_easy_cleanup(h.easy);
  if (h.multi) curl_multi_cleanup(h.multi);
}

Handles takeHandles() {
  HandlePool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      Handles h = p.idle.back();
      p.idle.pop_back();
      curl_easy_reset(h.easy);
      return h;
    }
  }
  Handles h{curl_easy_init(), curl_multi_init()};
  if (!h.easy || !h.multi) {
    freeHandles(h);
    return {};
  }
  return h;
}

void returnHandles(Handles h) {
  const size_t keepIdle = 8;
  HandlePool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (p.idle.size() < keepIdle) {
      p.idle.push_back(h);
      return;
    }
  }
  freeHandles(h);
}

}  // namespace

std::string sizeText(uint64_t bytes) {
  const uint64_t kib = 1024, mib = kib * kib;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string httpGet(const std::string& url, const GetOptions& options, HttpResponse& out) {
  globalInit();
  out = {};
  Handles h = takeHandles();
  if (!h.easy) return "curl: cannot create a handle";
  Exchange ex{h.easy, &out, options.limits.maxBytes};
  ex.sink = options.sink ? &options.sink : nullptr;
  ex.cancelled = &options.cancelled;
  char errbuf[CURL_ERROR_SIZE] = {};
  setCommon(h.easy, url, ex, errbuf);
  setLimits(h.easy, options.limits);
  curl_slist* list = headerList(options.headers);
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, list);
  // No CURLOPT_PROXY: libcurl then reads the proxy environment variables.
  std::string err = perform(h.multi, h.easy, ex, errbuf);
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  returnHandles(h);
  if (!err.empty()) dropReply(out);
  return err;
}

std::string httpGetOnce(const std::string& url, const OneCallOptions& options, HttpResponse& out) {
  globalInit();
  out = {};
  Handles h{curl_easy_init(), curl_multi_init()};
  if (!h.easy || !h.multi) {
    freeHandles(h);
    return "curl: cannot create a handle";
  }
  Exchange ex{h.easy, &out, options.maxBody, true};
  ex.cancelled = &options.cancelled;
  char errbuf[CURL_ERROR_SIZE] = {};
  setCommon(h.easy, url, ex, errbuf);
  setLimits(h.easy, {.total = options.timeLimit});
  curl_slist* list = headerList(options.headers);
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, list);
  // An empty proxy string turns proxies off, environment included; an empty
  // no-proxy list keeps a given proxy in use for every host, whatever
  // NO_PROXY says.
  curl_easy_setopt(h.easy, CURLOPT_PROXY, options.proxy.c_str());
  curl_easy_setopt(h.easy, CURLOPT_NOPROXY, "");
  if (options.proxy.starts_with("http")) curl_easy_setopt(h.easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h.easy, CURLOPT_FORBID_REUSE, 1L);
  if (options.post) curl_easy_setopt(h.easy, CURLOPT_POSTFIELDS, "");
  std::string err = perform(h.multi, h.easy, ex, errbuf);
  freeHandles(h);
  curl_slist_free_all(list);
  if (!err.empty()) dropReply(out);
  return err;
}
