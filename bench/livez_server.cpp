// Our HTTP server with just the liveness route, for the HTTP load test, and a
// handler on a worker that does nothing but read the body and answer: the
// cost of the hand-off alone, under every submission.
//
//   livez_server <port> [loop-threads]

#include <cstdio>
#include <cstdlib>

#include "transport/router.hpp"
#include "transport/server.hpp"

int main(int argc, char** argv) {
  using namespace gw::transport;
  if (argc < 2) {
    std::fprintf(stderr, "usage: livez_server <port> [loop-threads]\n");
    return 2;
  }
  Router router;
  auto st = router.Handle("/livez",
                          [](ResponseWriter& w, const Request& r) {
                            if (r.method != "GET") return WriteError(w, "method not allowed", 405);
                            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
                            w.WriteHeader(200);
                            (void)w.Write("ok");
                          },
                          {.never_blocks = true});
  if (!st) return 1;
  // The refused submission's own path, so that the same requests can be sent.
  st = router.Handle("/api/v1/submit", [](ResponseWriter& w, const Request& r) {
    (void)r.ReadBody(1 << 20);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    (void)w.Write(R"({"decision":"Blocked","reason":"unauthorized"})");
  });
  if (!st) return 1;
  ServerOptions opt;
  opt.address = std::string("127.0.0.1:") + argv[1];
  opt.handler = router.AsHandler();
  opt.runs_on_loop = router.NeverBlocksFunc();
  if (argc > 2) opt.loop_threads = static_cast<unsigned>(std::atoi(argv[2]));
  if (argc > 3) opt.worker_threads = static_cast<unsigned>(std::atoi(argv[3]));
  Server server(std::move(opt));
  auto served = server.ListenAndServe();
  std::fprintf(stderr, "%s\n", served.error().Message().c_str());
  return 1;
}
