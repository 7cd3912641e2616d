/*
 * Answers a request for a page file out of the table that uiFiles() gives. handlePageFile looks
 * the path up, replies 404 when the table lacks it, and otherwise picks the content type from the
 * suffix. A file stored as gzip goes out in its stored form when Accept-Encoding lets gzip
 * through, and is inflated into the reply's body when it does not.
 */
#include "files.h"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "text.h"

namespace {

std::string_view contentType(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  return "application/octet-stream";
}

const EmbeddedFile* find(std::string_view path) {
  for (const auto& f : uiFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Whether a list item's parameters give it quality 0 ("q=0", "q=0.000").
bool zeroQuality(std::string_view params) {
  // The first q parameter decides. In "a=1;q=0.0" the second turn sees "q=0.0", finds only zeros
  // and dots after "q=" and returns true; "q=0.5" returns false.
  for (size_t at = 0; at <= params.size();) {
    size_t end = params.find(';', at);
    if (end == std::string_view::npos) end = params.size();
    std::string_view p = trimSpace(params.substr(at, end - at));
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      return p.substr(2).find_first_not_of("0.") == std::string_view::npos;
    }
    at = end + 1;
  }
  return false;
}

// Accept-Encoding lets gzip through when it names gzip, or else "*", without q=0.
bool takesGzip(const Request& req) {
  std::string value = req.header("Accept-Encoding");
  std::optional<bool> named, any;
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = trimSpace(item.substr(0, semi));
    bool ok = !zeroQuality(semi == std::string_view::npos ? "" : item.substr(semi + 1));
    if (equalsLowerCase(name, "gzip") || equalsLowerCase(name, "x-gzip")) named = ok;
    if (name == "*") any = ok;
  }
  // An entry for gzip outweighs "*" in whatever order they come: "*;q=0, gzip" gives true,
  // "gzip;q=0, *" gives false. An empty value names neither and gives false.
  return named.value_or(any.value_or(false));
}

// The file as it was built, from its gzip form.
bool inflateGzip(std::string_view gz, std::string& out) {
  // A gzip header takes 10 bytes and the trailer 8. The check also keeps n - 4 below from
  // wrapping.
  if (gz.size() < 18) return false;
  // The gzip trailer ends with the length of the original modulo 2^32.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(gz[i])); };
  size_t n = gz.size();
  // Lowest byte first, so 00 01 00 00 means 256. Sizing the output up front lets a single inflate
  // call finish the work.
  out.resize(byte(n - 4) | byte(n - 3) << 8 | byte(n - 2) << 16 | byte(n - 1) << 24);
  z_stream z{};
  // Adding 16 makes zlib expect the gzip wrapper instead of its own.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Both halves are needed: the stream must reach its end, and it must fill exactly the length the
  // trailer gave.
  bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  return whole;
}

}  // namespace

void handlePageFile(const Request& req, Reply& reply) {
  std::string_view path = req.path == "/" ? "/index.html" : std::string_view(req.path);
  const EmbeddedFile* file = find(path);
  if (!file) {
    reply.status = 404;
    reply.setHeader("Content-Type", "text/plain; charset=utf-8");
    reply.setHeader("X-Content-Type-Options", "nosniff");
    reply.body = "404 page not found\n";
    return;
  }
  reply.status = 200;
  reply.setHeader("Content-Type", std::string(contentType(path)));
  if (!file->gzip) {
    reply.fixedBody = file->data;
    return;
  }
  // Set before the choice, so that both forms carry it and a cache keeps them apart.
  reply.setHeader("Vary", "Accept-Encoding");
  if (takesGzip(req)) {
    reply.setHeader("Content-Encoding", "gzip");
    reply.fixedBody = file->data;
    return;
  }
  if (!inflateGzip(file->data, reply.body)) throw std::runtime_error("page file does not inflate");
}
