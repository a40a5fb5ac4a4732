/*
 * Runs the built helper as a child process, adding a fresh temporary HOME to the caller's
 * environment. It feeds stdin, waits up to 30 seconds, and collects the exit status and both
 * output streams.
 */
#include "tests/helper/helper_test_util.h"

#include <fstream>

namespace kestrova::helper {

using namespace std::chrono_literals;

HelperRun runHelper(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input) {
  testing::TempDir home;
  std::map<std::string, std::string> fullEnv = env;
  // emplace keeps a HOME the caller supplied.
  fullEnv.emplace("HOME", home.path().string());
  std::vector<std::string> argv{QZRT_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildProcess child(argv, fullEnv);
  child.writeStdin(input);
  child.closeStdin();
  HelperRun run;
  // A helper still running after 30 seconds leaves status at -1.
  run.status = child.wait(30s).value_or(-1);
  while (child.readLine(100ms)) {
  }
  run.out = child.output();
  run.err = child.errorOutput();
  return run;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kestrova::helper
