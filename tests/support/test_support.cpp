/*
 * Gives the suites polling, temporary folders, a server on its own thread, HTTP clients and an
 * in-memory zip writer. A LocalServer is already listening when its constructor returns, so a test
 * can connect to its port at once. localRequest adds the key that testLocalKey makes once per
 * program, the same one the control router is built with. The clients return an empty result when
 * they cannot connect, while server and zip set-up throw.
 */
#include "test_support.h"

#include <strings.h>
#include <zip.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "localkey.h"
#include "support_os.h"
#include "text.h"

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look, so a condition that came true during the final sleep still counts; it also means
  // done runs at least once with a zero limit.
  return done();
}

std::string fileText(const std::string& path) {
  std::string s;
  readFile(path, s);
  return s;
}

TempDir::TempDir() : path(makeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

// The lambda moves the router out through a reference, which works because the other constructor
// calls it exactly once, before this one returns.
LocalServer::LocalServer(Router router, ServeOptions options)
    : LocalServer([&](uint16_t) { return std::move(router); }, std::move(options)) {}

LocalServer::LocalServer(const std::function<Router(uint16_t port)>& makeRouter,
                         ServeOptions options) {
  std::string err;
  // Port 0 lets the system choose; the real port is read back before makeRouter needs it.
  listener = listenTCP("127.0.0.1", 0, err);
  if (!listener) throw std::runtime_error("listen: " + err);
  port = listenerPort(*listener);
  // The detached thread owns a share of the listener and its own router and options, so it may
  // outlive this object.
  std::thread([l = listener, r = makeRouter(port), o = std::move(options)]() mutable {
    serve(l, std::move(r), std::move(o));
  }).detach();
}

LocalServer::~LocalServer() {
  closeListener(*listener);
}

std::string LocalServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string HttpResult::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

HttpResult httpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpResult result;
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return result;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool hostGiven = false;
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), "Host") == 0) hostGiven = true;
    // insert keeps repeated headers, where set would replace the earlier one.
    req.insert(n, v);
  }
  if (!hostGiven) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // Derives Content-Length from the body, so it must come after the body is set.
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return result;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  // A HEAD reply may announce a length but carries no body; without this the parser would wait for
  // bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser, ec);
  if (ec) return result;
  auto& res = parser.get();
  result.status = static_cast<int>(res.result_int());
  result.body = res.body();
  for (const auto& f : res) result.headers.emplace_back(f.name_string(), f.value());
  return result;
}

std::string rawRequest(uint16_t port, const std::string& bytes) {
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  setReceiveTimeout(socket, 1);
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

const std::string& testLocalKey() {
  // Made on first use and then fixed, so router and requests agree.
  static const std::string key = newLocalKey();
  return key;
}

HttpResult localRequest(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back(std::string(localKeyHeader), testLocalKey());
  return httpRequest(port, method, target, body, headers);
}

// Builds a zip archive in memory, entries in the order given.
std::string makeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's reference to the buffer; this extra one keeps it readable
  // afterwards.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip: cannot create");
  for (const auto& e : entries) {
    // The data is not copied and is read only in zip_close, so entries must stay alive until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      throw std::runtime_error("zip: cannot add " + e.name);
    }
    if (e.symlink) {
      // The Unix mode sits in the upper 16 bits: 0120000 marks a symbolic link, 0777 its
      // permissions.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       0120777u << 16);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip: cannot close");
  std::string bytes;
  // libzip writes nothing at all for an archive without entries.
  if (zip_source_open(out) != 0) {
    zip_source_free(out);
    return bytes;
  }
  zip_source_seek(out, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}
