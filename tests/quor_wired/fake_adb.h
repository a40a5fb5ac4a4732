// A stand-in for adb: a shell script that records each command line (its arguments joined by
// spaces, one line per run) and prints the answer the test gave for that command line.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace quor::wired::testing {

class FakeAdb {
 public:
  // `answers`: command line -> standard output; a command line not listed prints nothing.
  // `actions`: command line -> shell commands run after printing (e.g. "rm -f \"$0\"").
  FakeAdb(const std::filesystem::path& folder, const std::map<std::string, std::string>& answers,
          const std::map<std::string, std::string>& actions = {})
      : path_(folder / "adb"), log_(folder / "adb.log") {
    std::filesystem::create_directories(folder);
    std::ofstream script(path_);
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_.string() << "'\n"
           << "echo 'this goes to the error output' >&2\ncase \"$*\" in\n";
    int i = 0;
    std::map<std::string, std::string> body;
    for (const auto& [line, out] : answers) {
      const auto file = folder / ("answer" + std::to_string(i++));
      std::ofstream(file, std::ios::binary) << out;
      body[line] += "cat '" + file.string() + "'\n";
    }
    for (const auto& [line, action] : actions) body[line] += action + "\n";
    for (const auto& [line, commands] : body) script << "'" << line << "')\n" << commands << ";;\n";
    script << "esac\n";
    script.close();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }

  std::string path() const { return path_.string(); }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path log_;
};

}  // namespace quor::wired::testing
