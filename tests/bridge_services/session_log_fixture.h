// A BridgeLogger on a session log and crash log in a temporary folder, installed as the
// process's logger for the life of the object.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bridge/bridge_statistics.h"
#include "tests/support/test_support.h"

namespace kestrova::bridge::testing {

class ScopedSessionLog {
 public:
  explicit ScopedSessionLog(BridgeStatistics& statistics);
  ~ScopedSessionLog();
  ScopedSessionLog(const ScopedSessionLog&) = delete;
  ScopedSessionLog& operator=(const ScopedSessionLog&) = delete;

  std::vector<std::string> session_lines() const;
  std::vector<std::string> crash_lines() const;
  // The text after "HH:MM:SS.mmm " of each session line.
  std::vector<std::string> session_texts() const;

 private:
  kestrova::testing::TempDir dir_;
};

std::vector<std::string> lines_of(const std::string& text);

}  // namespace kestrova::bridge::testing
