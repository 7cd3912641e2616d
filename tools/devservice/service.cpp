/*
 * Turns HTTP requests into account operations and JSON answers. A request passes through layers:
 * endpoint sets the CORS headers and checks the method, authorised swaps the bearer token for an
 * account, and an inner handler fills the reply. Register and login skip the middle layer, since
 * they are what hands out tokens. The handlers capture one shared Service by reference, so it has
 * to live as long as the router. GET and HEAD under /dist/ go around endpoint and read from the
 * dist folder.
 */
#include "service.h"

#include <strings.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "json.h"
#include "userconfig.h"

namespace {

// http://127.0.0.1, http://localhost or http://[::1], with or without a port.
bool loopbackOrigin(const std::string& origin) {
  static const std::regex pattern(R"(http://(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?)");
  return std::regex_match(origin, pattern);
}

bool allowOrigin(const Request& req, Reply& reply) {
  std::string origin = req.header("Origin");
  if (!loopbackOrigin(origin)) return false;
  reply.setHeader("Access-Control-Allow-Origin", origin);
  // The allowed value depends on the request, so Vary keeps a cache from giving an answer made for
  // one origin to another.
  reply.setHeader("Vary", "Origin");
  return true;
}

void sendJson(Reply& reply, int status, const Json& value) {
  reply.status = status;
  reply.setHeader("Content-Type", "application/json");
  reply.body = encodeCompact(value) + "\n";
}

void sendError(Reply& reply, int status, const std::string& message) {
  sendJson(reply, status, {{"error", message}});
}

// Wraps a handler with CORS and the method check; preflight requests of a
// loopback origin are answered here.
Handler endpoint(std::vector<std::string> methods, Handler handler) {
  return [methods = std::move(methods), handler = std::move(handler)](const Request& req,
                                                                      Reply& reply) {
    // Runs before the method check and the handler, so a page on a loopback origin can read the
    // 401 and 405 answers too.
    bool allowed = allowOrigin(req, reply);
    if (req.method == "OPTIONS") {
      reply.status = 204;
      if (!allowed) return;
      reply.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      reply.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
      reply.setHeader("Access-Control-Max-Age", "600");
      return;
    }
    for (const auto& m : methods) {
      if (req.method == m) return handler(req, reply);
    }
    std::string allow;
    for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    reply.setHeader("Allow", allow);
    sendError(reply, 405, "method");
  };
}

std::string bearerToken(const Request& req) {
  std::string value = req.header("Authorization");
  const std::string scheme = "Bearer ";
  // The scheme matches in any letter case and a token must follow it: "bearer abc" gives "abc",
  // while "Bearer " alone, 7 characters, gives an empty string.
  if (value.size() <= scheme.size() || strncasecmp(value.c_str(), scheme.c_str(), 7) != 0) {
    return "";
  }
  return value.substr(scheme.size());
}

Json userObject(const Account& a) {
  return {{"email", a.email}, {"id", a.uuid}, {"created", a.created}};
}

Handler credentials(Service& s, bool registering) {
  return [&s, registering](const Request& req, Reply& reply) {
    Json body = Json::parse(req.body, nullptr, false);
    // With exceptions off, malformed JSON arrives as a discarded value. The object test must come
    // before the member lookups, which need an object.
    if (body.is_discarded() || !body.is_object() || !body.contains("email") ||
        !body.contains("password") || !body["email"].is_string() || !body["password"].is_string()) {
      return sendError(reply, 400, "нужны email и пароль");
    }
    std::string email = body["email"], password = body["password"];
    AuthResult r = registering ? registerAccount(s.accounts, email, password)
                               : loginAccount(s.accounts, email, password);
    if (r.status != 200) return sendError(reply, r.status, r.error);
    // AuthResult carries no id or creation time, so the new token is looked up to get the whole
    // account for the user object.
    Account a;
    accountForToken(s.accounts, r.token, a);
    sendJson(reply, 200, {{"token", r.token}, {"user", userObject(a)}});
  };
}

// Runs handler with the account of the request's bearer token, or answers 401.
Handler authorised(Service& s, std::function<void(const Account&, Reply&)> handler) {
  return [&s, handler = std::move(handler)](const Request& req, Reply& reply) {
    Account a;
    if (!accountForToken(s.accounts, bearerToken(req), a)) {
      return sendError(reply, 401, "сессия истекла, войдите снова");
    }
    handler(a, reply);
  };
}

void sendConfig(const Account& a, Reply& reply) {
  std::string fault = faultForEmail(a.email);
  if (fault == "badconfig") {
    reply.setHeader("Content-Type", "text/plain; charset=utf-8");
    reply.body = "config is being rebuilt, try later\n";
    return;
  }
  // Json::object() is sent as {}, whereas a default Json would be sent as null.
  if (fault == "emptyconfig") return sendJson(reply, 200, Json::object());
  if (fault == "nullconfig") return sendJson(reply, 200, {{"xray", nullptr}});
  // By now fault is empty or a core fault, because the service faults have returned above.
  sendJson(reply, 200, {{"xray", userConfig(a, fault)}});
}

// Only plain names of files directly in the dist folder.
bool safeName(const std::string& name) {
  return !name.empty() && name[0] != '.' &&
         name.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
             std::string::npos;
}

void serveDist(const Service& s, const Request& req, Reply& reply) {
  // fallback has already matched the prefix, so substr stays in range; /dist/ alone gives an empty
  // name and ends in the 404.
  std::string name = req.path.substr(std::string("/dist/").size());
  std::ifstream in(s.distDir + "/" + name, std::ios::binary);
  if (!safeName(name) || s.distDir.empty() || !in) return sendError(reply, 404, "not found");
  std::stringstream data;
  data << in.rdbuf();
  reply.setHeader("Content-Type", "application/zip");
  reply.body = data.str();
}

Handler fallback(Service& s) {
  return [&s](const Request& req, Reply& reply) {
    if (req.path.rfind("/dist/", 0) == 0 && (req.method == "GET" || req.method == "HEAD")) {
      return serveDist(s, req, reply);
    }
    // This path bypasses endpoint, so the CORS headers are set here to let a loopback page read
    // the 404.
    allowOrigin(req, reply);
    sendError(reply, 404, "not found");
  };
}

}  // namespace

Router serviceRouter(Service& s) {
  Router r;
  r.add("/api/register", endpoint({"POST"}, credentials(s, true)));
  r.add("/api/login", endpoint({"POST"}, credentials(s, false)));
  r.add("/api/me", endpoint({"GET"}, authorised(s, [](const Account& a, Reply& reply) {
                              sendJson(reply, 200, {{"user", userObject(a)}});
                            })));
  r.add("/api/config", endpoint({"GET"}, authorised(s, sendConfig)));
  r.add("/ip", endpoint({"GET", "HEAD"}, [](const Request& req, Reply& reply) {
          reply.setHeader("Content-Type", "text/plain; charset=utf-8");
          reply.body = req.peerAddress + "\n";
        }));
  r.add("/", fallback(s));
  return r;
}
