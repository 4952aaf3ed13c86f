// The bare Beast server of beast_connection.hpp on the per-thread runtime: one io_context per
// usable processor, each with its own thread and acceptor, a connection on one thread from
// accept to close.
//
// Usage: bare_beast_threads_server <ipv4-address> <port>. Exits 0 on SIGTERM.
#include <cstdio>

#include "beast_connection.hpp"
#include "per_thread_runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bare_beast_threads_server <ipv4-address> <port>\n", stderr);
    return 2;
  }
  return bare::run_per_thread("bare beast threads server", argv[1], argv[2], bare::serve_http1);
}
