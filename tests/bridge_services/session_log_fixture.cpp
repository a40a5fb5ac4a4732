/*
 * Implements ScopedSessionLog. It installs a BridgeLogger on session_log.txt and crash_log.txt in
 * its temporary folder as the process's logger at Info level, and removes it on destruction.
 * Readers split the files into lines and strip the timestamp from each session line.
 */
#include "tests/bridge_services/session_log_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "bridge/session_logger.h"
#include "quor/common/logging.h"

namespace kestrova::bridge::testing {

constexpr auto kAsCreated = quor::events::LogFileAccess::as_created;

// Splits on '\n' and keeps interior empty lines. A trailing newline adds no empty last line, and
// empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

ScopedSessionLog::ScopedSessionLog(BridgeStatistics& statistics) {
  quor::common::set_logger(std::make_shared<BridgeLogger>(
      LogFile::open_session_log(dir_ / "session_log.txt", kAsCreated),
      LogFile::open_crash_log(dir_ / "crash_log.txt", kAsCreated), statistics));
  quor::common::set_max_level(static_cast<int>(quor::common::LogLevel::Info));
}

ScopedSessionLog::~ScopedSessionLog() {
  // The destructor body runs before dir_ is destroyed, so the logger is removed before its folder
  // goes away.
  quor::common::set_logger(nullptr);
}

std::vector<std::string> ScopedSessionLog::session_lines() const {
  return lines_of(kestrova::testing::readFile(dir_ / "session_log.txt"));
}

std::vector<std::string> ScopedSessionLog::crash_lines() const {
  return lines_of(kestrova::testing::readFile(dir_ / "crash_log.txt"));
}

std::vector<std::string> ScopedSessionLog::session_texts() const {
  // A line without the "HH:MM:SS.mmm " stamp fails the test but is still returned whole.
  static const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d{3} (.*)$)");
  std::vector<std::string> texts;
  for (const auto& line : session_lines()) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
    texts.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return texts;
}

}  // namespace kestrova::bridge::testing
