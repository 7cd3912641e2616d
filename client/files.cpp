#include "files.h"

#include <string>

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
  reply.fixedBody = file->data;
}
