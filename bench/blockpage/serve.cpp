// Serves a block page on 127.0.0.1 until SIGINT or SIGTERM, for the block
// page benchmark: qor_blockpage_serve PORT PAGE_FILE
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/blockpage/blockpage.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT PAGE_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  std::stringstream html;
  html << file.rdbuf();
  qor::agent::BlockPage page;
  page.html = html.str();
  page.listen_port = std::stoi(argv[1]);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

  qor::agent::BlockPageLimits limits;
  limits.bind_address = "127.0.0.1";
  qor::agent::BlockPageServer server(limits);
  if (auto started = server.Start(page); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  return 0;
}
