// The server's direct reply writer against the general HTTP writer it stands
// in for: the same bytes for every reply it takes, and the replies it leaves
// to the general writer.
#include "reply_bytes.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <sstream>

namespace {

namespace http = boost::beast::http;

// Builds each Reply into HTTP text in two ways and compares the strings. generalBytes gives the
// expected text through Beast, while writePlainHead fills in a head to which the test adds the
// body. Both get this fixed date, so the clock cannot make them differ. A second set of replies
// must be refused with false, and the last test holds httpDateNow against the system clock.
constexpr std::string_view date = "Tue, 15 Dec 2026 17:04:06 GMT";

// What the general writer sends for the reply.
std::string generalBytes(const Reply& reply, unsigned version, bool keepAlive, bool head) {
  http::response<http::string_body> res;
  res.result(static_cast<http::status>(reply.status));
  res.version(version);
  res.set(http::field::date, std::string(date));
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.body() = std::string(reply.content());
  res.keep_alive(keepAlive);
  // Content-Length is taken from the body's size, so this comes after the body is set. A HEAD
  // reply passes here too and keeps the length of the body it does not send.
  res.prepare_payload();
  std::ostringstream os;
  if (head) {
    os << res.base();
  } else {
    os << res;
  }
  return os.str();
}

// fixedBody is kept as a view, so the characters behind it must outlive the Reply; a string
// literal does.
Reply reply(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
            std::string_view fixedBody = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.fixedBody = fixedBody;
  return r;
}

// version is ten times the major number plus the minor one, as in Beast: 11 is HTTP/1.1.
struct Form {
  unsigned version;
  bool keepAlive;
  bool head;
};

// Beast adds a Connection field where keepAlive differs from the version's default: close for 11
// with false, keep-alive for 10 with true. The other pairings add none.
const Form forms[] = {{11, true, false}, {11, false, false}, {10, false, false},
                      {10, true, false}, {11, true, true},   {10, false, true}};

}  // namespace

TEST(ReplyBytes, EveryReplyItTakesIsWrittenAsTheGeneralWriterWritesIt) {
  const Reply replies[] = {
      reply(200, {{"Content-Type", "application/json"}},
            "{\"admin\":false,\"connected\":false,\"mode\":\"proxy\",\"ok\":true}\n"),
      reply(200, {}, ""),
      reply(403, {{"Content-Type", "application/json"}}, "{\"error\":\"forbidden\"}\n"),
      reply(404,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            "404 page not found\n"),
      reply(405, {{"content-type", "text/plain"}, {"X-Odd", ""}}, "method\n"),
      reply(413, {{"Content-Type", "text/plain; charset=utf-8"}}, "413 request body too large\n"),
      reply(500, {{"Content-Type", "application/json"}}, "{\"error\":\"internal\"}\n"),
      reply(299, {}, "unnamed status"),
      reply(200, {{"Content-Type", "text/javascript; charset=utf-8"}}, std::string(200000, 'x')),
      reply(200, {{"Content-Type", "text/html; charset=utf-8"}}, "", "<!doctype html>\n"),
  };
  for (const auto& r : replies) {
    for (const auto& f : forms) {
      // The old text must be gone afterwards: a writer that appended to out would fail the
      // comparison below.
      std::string out = "left over from the last reply";
      SCOPED_TRACE(std::to_string(r.status) + " HTTP/" + std::to_string(f.version) +
                   (f.keepAlive ? " keep-alive" : " close") + (f.head ? " HEAD" : ""));
      ASSERT_TRUE(writePlainHead(r, f.version, f.keepAlive, date, out));
      EXPECT_EQ(out + (f.head ? "" : std::string(r.content())),
                generalBytes(r, f.version, f.keepAlive, f.head));
    }
  }
}

TEST(ReplyBytes, RepliesTheGeneralWriterWouldChangeAreLeftToIt) {
  const Reply replies[] = {
      reply(204, {}, ""),
      reply(304, {}, ""),
      reply(101, {}, ""),
      reply(200, {{"Connection", "upgrade"}}, "x"),
      reply(200, {{"content-length", "99"}}, "x"),
      reply(200, {{"Transfer-Encoding", "chunked"}}, "x"),
      reply(200, {{"Date", "yesterday"}}, "x"),
      reply(200, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}, "x"),
      reply(200, {{"X-Padded", " value "}}, "x"),
      reply(200, {{"", "nameless"}}, "x"),
  };
  std::string out;
  // Field names match without regard to case, so Set-Cookie and set-cookie count as a repeated
  // field.
  for (const auto& r : replies) {
    EXPECT_FALSE(writePlainHead(r, 11, true, date, out))
        << r.status << " " << (r.headers.empty() ? "" : r.headers[0].first);
  }
  EXPECT_FALSE(writePlainHead(reply(200, {}, "x"), 20, true, date, out));
}

TEST(ReplyBytes, TheDateIsTheCurrentSecondInHttpForm) {
  auto format = [](std::chrono::system_clock::time_point t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&seconds));
    return std::string(buf);
  };
  for (int i = 0; i < 3; ++i) {
    // The second may turn during the call, so the text may match the time read on either side of
    // it.
    auto before = std::chrono::system_clock::now();
    std::string text(httpDateNow());
    auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(text == format(before) || text == format(after)) << text;
  }
}
