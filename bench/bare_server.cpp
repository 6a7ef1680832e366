// Baseline for the HTTP load test: a bare Boost.Beast server answering "ok" on
// every request, inline on its event loops (one io_context per thread, one
// acceptor handing connections out round-robin).
//
//   bare_server <port> [threads]

#include <utility>  // before Asio 1.74, whose awaitable.hpp misses it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One connection's read-and-answer loop. Each pending operation's handler holds a shared_ptr to
// the session, so the session lives as long as a read or write is outstanding; a handler that
// returns without starting another drops that reference, and the socket closes with the session.
// It must already be owned by a shared_ptr when Start runs, because Read calls shared_from_this.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : socket_(std::move(s)) {}
  void Start() { Read(); }

 private:
  void Read() {
    // Fresh message per request, so old fields don't carry over; buf_ is kept, as it may already
    // hold bytes of the next request.
    req_ = {};
    http::async_read(socket_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Respond();
    });
  }

  void Respond() {
    res_ = {};
    res_.version(req_.version());
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.keep_alive(req_.keep_alive());
    res_.body() = "ok";
    res_.prepare_payload();
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->Read();
    });
  }

  tcp::socket socket_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

struct Server {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  size_t next = 0;

  void Accept() {
    auto& io = *loops[next];
    next = (next + 1) % loops.size();
    // The new socket belongs to io, so its session's handlers run on that loop's thread, while
    // this handler runs on the acceptor's loop, loops[0]. After the first call from main, next is
    // therefore touched by one thread and needs no lock. With three loops, sockets go to 0, 1, 2,
    // 0.
    acceptor->async_accept(io, [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(s))->Start();
      }
      // Re-armed after a failed accept too; otherwise one error would end accepting.
      Accept();
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_server <port> [threads]\n");
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0, and atoi gives 0 for non-numeric text; Accept's modulo and
  // loops[0] need at least one loop.
  if (threads == 0) threads = 1;

  Server srv;
  for (unsigned i = 0; i < threads; ++i) srv.loops.push_back(std::make_unique<asio::io_context>(1));
  srv.acceptor =
      std::make_unique<tcp::acceptor>(*srv.loops[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  srv.Accept();
  std::vector<std::thread> pool;
  for (auto& io : srv.loops) {
    pool.emplace_back([&io] {
      // Without the guard, run() would return at once on a loop that has no connection yet.
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
  for (auto& t : pool) t.join();
}
