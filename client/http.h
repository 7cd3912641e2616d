// HTTP client on libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct HttpResponse {
  int status = 0;
  std::string statusText;  // code and reason phrase, "404 Not Found"
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The process's one shared client: connections reused between calls, at most
// 10 redirects, the system's certificate checks, no overall time limit, and a
// proxy taken only from the standard proxy environment variables. Safe to call
// from several threads at once. Returns the transport error, "" on success;
// a header with an empty value is sent with an empty value.
std::string httpGet(const std::string& url, const HttpHeaders& headers, HttpResponse& out);

struct OneCallOptions {
  // "" for a direct connection (the environment's proxy variables ignored), or
  // a proxy URL: "socks5h://127.0.0.1:10808", "http://127.0.0.1:10809".
  std::string proxy;
  std::chrono::milliseconds timeLimit{18000};  // the whole exchange
  size_t maxBody = 64;                         // bytes kept from the body
};

// One GET on a client of its own (no connection shared with any other call),
// following at most 10 redirects. Returns the transport error, "" on success.
std::string httpGetOnce(const std::string& url, const OneCallOptions& options, HttpResponse& out);
