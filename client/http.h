// HTTP client on libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpResponse {
  int status = 0;
  std::string statusText;  // code and reason phrase, "404 Not Found"
  std::string body;
  bool tooLarge = false;  // the body passed the cap, so the transfer was ended
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// How long a transfer may take and how much it may bring: a connection must
// be set up within connect, a transfer that moves less than one byte a second
// for stall ends, and so does one that runs longer than total. A body larger
// than maxBytes is refused while it arrives (its announced length first).
struct TransferLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::seconds stall{30};
  std::chrono::milliseconds total{60'000};
  uint64_t maxBytes = 4u << 20;
};

// Asked again and again while a transfer runs; true ends it at once.
using CancelCheck = std::function<bool()>;

// Takes the final reply's body piece by piece, given the reply's status;
// false ends the transfer, which is then no failure.
using BodySink = std::function<bool(int status, std::string_view piece)>;

struct GetOptions {
  HttpHeaders headers{};  // a header with an empty value is sent empty
  TransferLimits limits{};
  CancelCheck cancelled{};
  BodySink sink{};  // none: the body is kept in HttpResponse::body
};

// The process's one shared client: connections reused between calls, at most
// 10 redirects, the system's certificate checks, and a proxy taken only from
// the standard proxy environment variables. Safe to call from several threads
// at once. Returns the transport error, "" on success; a body over the cap
// (flagged in the response) and a cancellation are errors too.
std::string httpGet(const std::string& url, const GetOptions& options, HttpResponse& out);

struct OneCallOptions {
  // "" for a direct connection (the environment's proxy variables ignored), or
  // a proxy URL: "socks5h://127.0.0.1:10808", "http://127.0.0.1:10809".
  std::string proxy;
  std::chrono::milliseconds timeLimit{18000};  // the whole exchange
  size_t maxBody = 64;                         // bytes kept from the body
  CancelCheck cancelled{};
  HttpHeaders headers{};
  bool post = false;  // a POST with an empty body
};

// One GET (or an empty POST) on a client of its own (no connection shared with any other call),
// following at most 10 redirects. Returns the transport error, "" on success.
std::string httpGetOnce(const std::string& url, const OneCallOptions& options, HttpResponse& out);

// A byte count as the limits' messages write it: "4 MiB", "64 KiB", "100 bytes".
std::string sizeText(uint64_t bytes);
