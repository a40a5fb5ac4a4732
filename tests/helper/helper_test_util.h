// Runs the real qzrt-helper binary with a temporary HOME.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kestrova::helper {

struct HelperRun {
  int status = -1;
  std::string out;
  std::string err;
};

HelperRun runHelper(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& input = "");

void writeText(const std::filesystem::path& path, const std::string& text);

}  // namespace kestrova::helper
