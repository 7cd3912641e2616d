/*
 * Builds the head of an ordinary HTTP reply as text in the caller's string, and supplies the date
 * that goes into it. writePlainHead checks version, status and headers before it touches the
 * output, so a refused reply leaves that string as it was. The date text is cached per thread, so
 * threads share no state here and need no lock.
 */
#include "reply_bytes.h"

#include <strings.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace {

// The sizes are compared first, so strncasecmp never reads past the end of a view, which need not
// be zero-terminated.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Headers the writer sets itself, or would merge with the reply's.
bool writerOwns(std::string_view name) {
  return sameName(name, "Date") || sameName(name, "Content-Length") ||
         sameName(name, "Connection") || sameName(name, "Transfer-Encoding");
}

// Refuses a repeated name in whatever case ("X-A" and "x-a"), comparing each header with those
// before it. An empty value passes, and is tested first because front() and back() need a
// character.
bool plainHeaders(const Reply& reply) {
  const auto& headers = reply.headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (name.empty() || writerOwns(name) || name.size() > 1024 || value.size() > 8192) return false;
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) return false;
    for (size_t j = 0; j < i; ++j) {
      if (sameName(headers[j].first, name)) return false;
    }
  }
  return true;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

std::string formatDate(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  // c_encoding() counts from Sunday as 0, while months count from 1, hence the -1 on the month
  // index below.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = floor<std::chrono::days>(now);
  year_month_day date{day};
  hh_mm_ss time{now - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %d %02d:%02d:%02d GMT",
                days[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

}  // namespace

bool writePlainHead(const Reply& reply, unsigned version, bool keepAlive, std::string_view date,
                    std::string& out) {
  int status = reply.status;
  if (version != 10 && version != 11) return false;
  // These statuses carry no body, yet the code below writes a Content-Length every time.
  if (status < 200 || status > 599 || status == 204 || status == 304) return false;
  if (!plainHeaders(reply)) return false;

  out.clear();
  out.append(version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char number[24];
  // to_chars adds no terminating zero, so the returned end marks the length; 24 characters hold
  // even a 20-digit 64-bit size.
  auto end = std::to_chars(number, number + sizeof number, status).ptr;
  out.append(number, end).push_back(' ');
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  appendHeader(out, "Date", date);
  for (const auto& [name, value] : reply.headers) appendHeader(out, name, value);
  if (version == 11 && !keepAlive) appendHeader(out, "Connection", "close");
  if (version == 10 && keepAlive) appendHeader(out, "Connection", "keep-alive");
  // The full body's size, also for a HEAD request, where the caller leaves the body out.
  end = std::to_chars(number, number + sizeof number, reply.content().size()).ptr;
  appendHeader(out, "Content-Length", std::string_view(number, end - number));
  out.append("\r\n");
  return true;
}

// Kept in plain characters: a thread-local with a destructor can corrupt the
// heap when a thread ends under MinGW's threads.
std::string_view httpDateNow() {
  thread_local std::chrono::sys_seconds formatted{};
  thread_local char text[40];
  thread_local size_t length = 0;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Zero length marks the thread's first call. A date takes 29 characters of the 40. The returned
  // view points into this buffer, so a later call on the same thread may overwrite it.
  if (length == 0 || now != formatted) {
    std::string date = formatDate(now);
    length = std::min(date.size(), sizeof text);
    date.copy(text, length);
    formatted = now;
  }
  return {text, length};
}
