// tavrind-check: shows what a configuration would do before the daemon runs it.
#include <string>
#include <vector>

#include "check/tool.h"

int main(int argc, char** argv) {
  return tavrind::check::Main(std::vector<std::string>(argv, argv + argc),
                              {TAVRIND_CONFIG_PATH, TAVRIND_CACHE_DB_PATH, TAVRIND_LOG_PATH});
}
