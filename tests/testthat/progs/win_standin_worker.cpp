// Stands in for VelkWorker64.exe behind the spawn script under wine: prints
// what the worker would find (its arguments and the environment the script
// set up) and exits with the status VELK_STANDIN_EXIT names, so that the
// launcher's view of a worker's exit can be checked through the script.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void show(const char *name) {
  const char *v = std::getenv(name);
  std::printf("%s=%s\n", name, v ? v : "<unset>");
}

int main(int argc, char **argv) {
  std::printf("argc=%d\n", argc);
  for (int i = 1; i < argc; i++) std::printf("arg%d=%s\n", i, argv[i]);
  show("R_HOME");
  show("VELK_WAIT_SPIN_US");
  show("VELK_WAIT_MAXSLEEP_US");
  // The first entry of the search path decides which R.dll the worker loads.
  const char *path = std::getenv("PATH");
  std::string first = path ? std::string(path, std::strcspn(path, ";")) : "<unset>";
  std::printf("PATH1=%s\n", first.c_str());
  std::fflush(stdout);
  const char *code = std::getenv("VELK_STANDIN_EXIT");
  return code ? std::atoi(code) : 0;
}
