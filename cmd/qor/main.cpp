/*
 * Opens the menu without arguments, otherwise runs the named command and flushes its output.
 */
#include <cstdio>

#include "cmd/qor/commands.h"

int main(int argc, char** argv) {
  if (argc < 2) return qor::cmd::showMenu();
  qor::cmd::Words rest(argv + 2, argv + argc);
  int status = qor::cmd::runCommand(argv[1], rest);
  std::fflush(stdout);
  return status;
}
