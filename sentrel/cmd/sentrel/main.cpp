#include <unistd.h>

#include <string>
#include <vector>

#include "sentrel/cmd/sentrel/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  static sentrel::app::App app;
  int code = app.Main(args);
  // Ends at once: tasks still running are abandoned, nothing is torn down under them.
  ::_exit(code);
}
