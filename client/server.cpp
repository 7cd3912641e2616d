/*
 * Accepts TCP connections and answers HTTP requests on one I/O thread, handing slower handlers to
 * bounded thread pools. serve starts the accept loop, and an accepted socket becomes a Connection
 * that reads a request, finds its route, runs the handler, writes the reply and then waits for the
 * next request or closes. Sockets and buffers are touched on the I/O thread alone: a worker posts
 * its finished reply back there. Shared, holding routes, options and pools, is filled before
 * accepting begins. Work guards keep the context running while a worker still owes a reply.
 */
#include "server.h"

#include <strings.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "reply_bytes.h"
#include "socket_options.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Listener {
  // One thread runs the context; others only post to it.
  asio::io_context ioc{1};
  // Declared after ioc because it is built on it and must be destroyed before it.
  tcp::acceptor acceptor{ioc};
};

namespace {

// Connections use the context's own executor rather than a type-erased one:
// every operation on them copies the executor.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Stream = beast::basic_stream<tcp, Executor>;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Runs handlers on at most `limit` threads; a thread idle for a while ends.
struct Workers {
  // Guards jobs, threads and idle; limit is set before the pool is shared.
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  size_t limit = 1;
};

std::shared_ptr<Workers> makeWorkers(size_t threads) {
  auto w = std::make_shared<Workers>();
  // With a limit of 0 submit would never start a thread and jobs would queue for ever.
  w->limit = std::max<size_t>(1, threads);
  return w;
}

void workerLoop(std::shared_ptr<Workers> w) {
  std::unique_lock lock(w->mu);
  for (;;) {
    ++w->idle;
    // False only when the queue is still empty after the wait. The lock is held from that test to
    // the --threads below, so submit never counts on a thread that is leaving.
    bool got = w->wake.wait_for(lock, std::chrono::seconds(30), [&] { return !w->jobs.empty(); });
    --w->idle;
    if (!got) break;
    auto job = std::move(w->jobs.front());
    w->jobs.pop_front();
    // Unlocked while the job runs, so that other threads can submit and take jobs meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
  --w->threads;
}

void submit(const std::shared_ptr<Workers>& w, std::function<void()> job) {
  std::lock_guard lock(w->mu);
  w->jobs.push_back(std::move(job));
  // The new job is already in the queue, so this asks whether the idle threads cover all waiting
  // jobs: with 1 idle and 2 queued, another thread starts. At the limit the job waits until a busy
  // thread returns to the queue.
  if (w->idle >= w->jobs.size() || w->threads >= w->limit) {
    w->wake.notify_one();
    return;
  }
  // Counted here under the lock, not by the new thread, so that submits in quick succession cannot
  // pass the limit.
  ++w->threads;
  std::thread(workerLoop, w).detach();
}

struct Shared {
  std::shared_ptr<Listener> listener;  // outlives every socket on its io_context
  Router router;
  ServeOptions options;
  std::shared_ptr<Workers> workers;
  std::vector<std::shared_ptr<Workers>> routeWorkers;  // by route, null: the shared ones

  // The route must point into router.routes, since its distance from the first element is the
  // index into routeWorkers. A null route, for an unknown path, uses the shared pool.
  const std::shared_ptr<Workers>& workersOf(const Route* route) const {
    if (!route) return workers;
    const auto& own = routeWorkers[static_cast<size_t>(route - router.routes.data())];
    return own ? own : workers;
  }
  std::string localAddress;
  uint16_t localPort = 0;
};

Request toRequest(http::request<http::string_body>& in, const std::string& peerAddress,
                  uint16_t peerPort, uint16_t localPort) {
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  // "/a?b=1" gives "/a"; without a '?' find returns npos and the whole target is kept.
  req.path = req.target.substr(0, req.target.find('?'));
  for (const auto& field : in) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Moved, not copied, so the parser's message has no usable body after this.
  req.body = std::move(in.body());
  req.peerAddress = peerAddress;
  req.peerPort = peerPort;
  req.localPort = localPort;
  return req;
}

Reply plainReply(int status, const std::string& text) {
  Reply reply;
  reply.status = status;
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.body = text;
  return reply;
}

Reply internalError() {
  Reply reply;
  reply.status = 500;
  reply.setHeader("Content-Type", "application/json");
  reply.body = "{\"error\":\"internal\"}\n";
  return reply;
}

// Whatever a handler does, the caller gets a reply and the server goes on.
Reply runHandler(const Route* route, const Request& req) {
  if (!route) return plainReply(404, "404 page not found\n");
  Reply reply;
  try {
    route->handler(req, reply);
  } catch (...) {
    // Replaces the whole reply, so nothing half-filled by the handler, nor work it deferred,
    // survives.
    reply = internalError();
  }
  return reply;
}

void runRest(Reply& reply) {
  // Taken out first, so the work may overwrite the reply without destroying the function that is
  // running. It runs once: work deferred again from inside it is not picked up.
  auto rest = std::move(reply.rest);
  reply.rest = nullptr;
  try {
    rest(reply);
  } catch (...) {
    reply = internalError();
  }
}

// The serializer refers to the response, so both live in one heap object that stays in place until
// the write ends.
struct Outgoing {
  http::response<http::string_body> response;
  std::optional<http::response_serializer<http::string_body>> serializer;
};

// Each pending operation or queued job holds a shared_ptr to the connection, which keeps it alive;
// when none is left it is destroyed. One request is handled at a time, so the buffers and parser_
// need no lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Shared> shared, Socket socket, tcp::endpoint peer)
      : shared_(std::move(shared)),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        peerAddress_(peer_.address().to_string()) {}

  // Apart from the constructor because shared_from_this needs a shared_ptr that already owns the
  // object.
  void start() { readHead(shared_->options.headTime); }

 private:
  void waitForNext() {
    // Nothing of the next request yet: allow the idle time for its first byte.
    if (buffer_.size() > 0) return readHead(shared_->options.headTime);
    stream_.expires_after(shared_->options.idleTime);
    // These bytes are the start of the next head; async_read_header looks in buffer_ before it
    // reads the socket.
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHead(self->shared_->options.headTime);
                            });
  }

  void readHead(std::chrono::milliseconds limit) {
    // A parser serves a single message, so each request gets a fresh one.
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(shared_->options.bodyLimit);
    stream_.expires_after(limit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->failed(ec);
                              self->readBody();
                            });
  }

  void readBody() {
    // A body gets the idle time to arrive, however slowly it comes.
    stream_.expires_after(shared_->options.idleTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->failed(ec);
                       self->dispatch();
                     });
  }

  void failed(beast::error_code ec) {
    // The empty Answer has keepAlive false: the rest of the body is still unread and would be
    // taken for the next request.
    if (ec == http::error::body_limit)
      return finish(plainReply(413, "413 request body too large\n"), {});
    // The peer has gone or was too slow, so there is no one to answer; other errors, such as a
    // malformed or oversized head, get a 400.
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    finish(plainReply(400, "400 Bad Request"), {});
  }

  // How the reply to the request being answered is written.
  struct Answer {
    unsigned version = 11;
    bool keepAlive = false;
    bool head = false;
  };

  Request request(http::request<http::string_body>& in) const {
    return toRequest(in, peerAddress_, peer_.port(), shared_->localPort);
  }

  void dispatch() {
    auto& in = parser_->get();
    Answer answer{in.version(), in.keep_alive(), in.method_string() == "HEAD"};
    auto path = in.target().substr(0, in.target().find('?'));
    const Route* route = shared_->router.find(std::string_view(path.data(), path.size()));
    // Such a handler holds up every connection of this listener while it runs; only work it defers
    // leaves this thread.
    if (route && route->runOn == RunOn::IoThread) {
      Reply reply = runHandler(route, request(in));
      if (!reply.rest) return finish(std::move(reply), answer);
      stream_.expires_never();
      return complete(std::move(reply), route, answer);
    }
    // The handler may take as long as it needs; finish sets a limit again for the write.
    stream_.expires_never();
    // Held by pointer because std::function needs a copyable callable, and copying the job should
    // not copy the request.
    auto req = std::make_shared<Request>(request(in));
    // The io_context must keep running until the handler's reply is written.
    auto guard = asio::make_work_guard(shared_->listener->ioc);
    submit(shared_->workersOf(route), [self = shared_from_this(), req, route, answer, guard] {
      self->complete(runHandler(route, *req), route, answer);
    });
  }

  // Writes the reply on the I/O thread, once the rest of its work, if any,
  // has run on its route's workers.
  void complete(Reply reply, const Route* route, Answer answer) {
    // Shared by both lambdas, so what the deferred work changes is what gets written.
    auto done = std::make_shared<Reply>(std::move(reply));
    auto write = [self = shared_from_this(), done, answer] {
      self->finish(std::move(*done), answer);
    };
    // Posted because the caller may be a worker thread, which must not touch the stream.
    if (!done->rest) return asio::post(stream_.get_executor(), write);
    auto guard = asio::make_work_guard(shared_->listener->ioc);
    submit(shared_->workersOf(route), [self = shared_from_this(), done, write, guard] {
      runRest(*done);
      asio::post(self->stream_.get_executor(), write);
    });
  }

  // The response for a reply; a reply that cannot be sent as it is (a body
  // on a status that allows none, say) becomes the internal error.
  static std::shared_ptr<Outgoing> toResponse(Reply reply, Answer answer) {
    auto out = std::make_shared<Outgoing>();
    auto& res = out->response;
    res.result(static_cast<http::status>(reply.status));
    res.version(answer.version);
    res.set(http::field::date, std::string(httpDateNow()));
    // insert adds a field where set would replace it, so a repeated name is sent as often as it
    // occurs.
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = reply.body.empty() ? std::string(reply.fixedBody) : std::move(reply.body);
    res.keep_alive(answer.keepAlive);
    // Needs the body in place: it sets Content-Length from it, and throws for a body on a status
    // that allows none, which finish catches.
    res.prepare_payload();
    out->serializer.emplace(res);
    return out;
  }

  // Writes a reply; a HEAD request gets the headers (with the body's length) only.
  void finish(Reply reply, Answer answer) {
    stream_.expires_after(shared_->options.idleTime);
    auto done = [self = shared_from_this(), keepAlive = answer.keepAlive](beast::error_code ec,
                                                                          size_t) {
      if (ec || !keepAlive) return self->close();
      self->waitForNext();
    };
    // The short way: head and body go out in one gathered write without a message object. Both
    // strings are members because the buffers only point at them until the write ends.
    if (writePlainHead(reply, answer.version, answer.keepAlive, httpDateNow(), head_)) {
      body_ = std::move(reply.body);
      // fixedBody is not copied here, so its bytes must stay valid until the write completes.
      std::string_view content = body_.empty() ? reply.fixedBody : body_;
      std::array<asio::const_buffer, 2> bytes{
          asio::buffer(head_), asio::buffer(content.data(), answer.head ? 0 : content.size())};
      return asio::async_write(stream_, bytes,
                               [self = shared_from_this(), done](beast::error_code ec, size_t n) {
                                 // Frees a large body now instead of holding it while the
                                 // connection idles.
                                 self->body_ = {};
                                 done(ec, n);
                               });
    }
    std::shared_ptr<Outgoing> out;
    try {
      out = toResponse(std::move(reply), answer);
    } catch (...) {
      // The first reply was moved into the failed call, so a fresh one is built; the request's
      // version and keepAlive still apply.
      out = toResponse(internalError(), answer);
    }
    // Capturing out keeps the message and serializer alive for the whole write.
    auto keep = [out, done = std::move(done)](beast::error_code ec, size_t n) { done(ec, n); };
    if (answer.head) {
      http::async_write_header(stream_, *out->serializer, std::move(keep));
    } else {
      http::async_write(stream_, *out->serializer, std::move(keep));
    }
  }

  // Errors are dropped, as the peer may have closed already. No new operation follows, so the last
  // callback releases the connection.
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  std::shared_ptr<Shared> shared_;
  Stream stream_;
  tcp::endpoint peer_;
  std::string peerAddress_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string head_;  // the head of the reply being written, its room kept for the next
  std::string body_;  // the body being written
};

void acceptNext(const std::shared_ptr<Shared>& shared);

// Accepting fails while descriptors run out: wait a little instead of spinning.
void acceptLater(const std::shared_ptr<Shared>& shared) {
  auto timer = std::make_shared<asio::steady_timer>(shared->listener->ioc);
  timer->expires_after(std::chrono::milliseconds(50));
  // The handler holds the timer itself, which would otherwise be destroyed on return and cancel
  // the wait.
  timer->async_wait([shared, timer](beast::error_code) { acceptNext(shared); });
}

void accepted(const std::shared_ptr<Shared>& shared, Socket socket) {
  keepFromChildren(socket.native_handle());
  beast::error_code ec;
  // Fails when the peer has already left; that counts as refused, and acceptPeer is not asked.
  auto peer = socket.remote_endpoint(ec);
  bool refused = ec || (shared->options.acceptPeer &&
                        !shared->options.acceptPeer(shared->localAddress, shared->localPort,
                                                    peer.address().to_string(), peer.port()));
  if (refused) {
    socket.close(ec);
    return;
  }
  std::make_shared<Connection>(shared, std::move(socket), peer)->start();
}

void acceptNext(const std::shared_ptr<Shared>& shared) {
  auto& acceptor = shared->listener->acceptor;
  if (!acceptor.is_open()) return;
  acceptor.async_accept(
      shared->listener->ioc.get_executor(), [shared](beast::error_code ec, Socket socket) {
        // Returning without another accept ends the loop and drops its hold on shared. An aborted
        // connection below concerns that one peer, so accepting goes on at once.
        if (ec == asio::error::operation_aborted || !shared->listener->acceptor.is_open()) return;
        if (ec == asio::error::connection_aborted) return acceptNext(shared);
        if (ec) return acceptLater(shared);
        accepted(shared, std::move(socket));
        acceptNext(shared);
      });
}

}  // namespace

// Gives the first match; an absent header and an empty one both return "", and hasHeader tells
// them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return headerCount(name) > 0;
}

size_t Request::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& h : headers) {
    if (sameName(h.first, name)) ++count;
  }
  return count;
}

// A match in whatever case keeps its place and its spelling; only the value changes.
void Reply::setHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    if (sameName(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// Only stores the work, which runs after the handler returns; a second call replaces the first.
void Reply::defer(std::function<void(Reply&)> work) {
  rest = std::move(work);
}

void Router::add(const std::string& pattern, Handler handler, RunOn runOn, size_t ownWorkers) {
  routes.push_back({pattern, std::move(handler), runOn, ownWorkers});
}

// An exact match wins wherever it stands, so "/api" is found even when added after "/". The first
// "/" route takes the paths nothing else matches; null means there is none. Adding a route later
// may invalidate the pointer.
const Route* Router::find(std::string_view path) const {
  const Route* fallback = nullptr;
  for (const auto& route : routes) {
    if (route.pattern == path) return &route;
    if (route.pattern == "/" && !fallback) fallback = &route;
  }
  return fallback;
}

std::shared_ptr<Listener> listenTCP(const std::string& host, uint16_t port, std::string& err) {
  auto l = std::make_shared<Listener>();
  beast::error_code ec;
  // Takes a numeric address, not a host name. Each later step is skipped once ec is set, so err
  // reports the first failure.
  tcp::endpoint endpoint{asio::ip::make_address(host, ec), port};
  if (!ec) l->acceptor.open(endpoint.protocol(), ec);
  if (!ec) keepFromChildren(l->acceptor.native_handle());
  // Has to precede bind, which is where address reuse is decided.
  if (!ec) setListenerReuse(l->acceptor, ec);
  if (!ec) l->acceptor.bind(endpoint, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    err = ec.message();
    return nullptr;
  }
  return l;
}

// Tells the real port after listening on port 0; returns 0 when the endpoint cannot be read.
uint16_t listenerPort(const Listener& l) {
  beast::error_code ec;
  return l.acceptor.local_endpoint(ec).port();
}

std::string listenerAddress(const Listener& l) {
  beast::error_code ec;
  auto ep = l.acceptor.local_endpoint(ec);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Callable from another thread. The task keeps a reference only, so the caller must see that the
// listener lives until it has run.
void closeListener(Listener& l) {
  // The acceptor belongs to the serving thread; closing it there cancels the
  // pending accept.
  asio::post(l.ioc, [&l] {
    beast::error_code ec;
    l.acceptor.close(ec);
  });
}

// Blocks the calling thread, which becomes the I/O thread, until the acceptor is closed, the
// connections have ended and no worker owes a reply.
void serve(std::shared_ptr<Listener> listener, Router router, ServeOptions options) {
  auto shared = std::make_shared<Shared>();
  beast::error_code ec;
  auto local = listener->acceptor.local_endpoint(ec);
  shared->localAddress = local.address().to_string();
  shared->localPort = local.port();
  shared->listener = listener;
  shared->router = std::move(router);
  shared->options = std::move(options);
  shared->workers = makeWorkers(shared->options.workers);
  for (const auto& route : shared->router.routes) {
    // One entry per route in the same order, null included, because workersOf looks them up by
    // position.
    shared->routeWorkers.push_back(route.ownWorkers ? makeWorkers(route.ownWorkers) : nullptr);
  }
  acceptNext(shared);
  // From here only handlers and connections hold Shared, so it goes with the last of them; the
  // listener parameter keeps the context itself alive through run().
  shared.reset();
  listener->ioc.run();
}
