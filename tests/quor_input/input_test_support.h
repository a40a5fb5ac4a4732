// Shared helpers of the input tests: short path names and a logger that keeps its records.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quor/common/logging.h"
#include "quor/input/input.h"

namespace quor::input::testing {

// "L/x/click" -> "/user/hand/left/input/x/click"; any other text as it is.
inline std::string path(std::string_view short_name) {
  if (short_name.starts_with("L/")) {
    return "/user/hand/left/input/" + std::string(short_name.substr(2));
  }
  if (short_name.starts_with("R/")) {
    return "/user/hand/right/input/" + std::string(short_name.substr(2));
  }
  return std::string(short_name);
}
inline std::uint64_t id(std::string_view short_name) {
  return common::hash_path_id(path(short_name));
}

struct LogRecord {
  common::LogLevel level;
  std::string target;
  std::string message;
};

class RecordingLogger : public common::Logger {
 public:
  void log(common::LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<LogRecord> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;  // guarded by mutex_
};

// Installs a recording logger at the most verbose level for one test.
class LogCapture {
 public:
  LogCapture() : logger_(std::make_shared<RecordingLogger>()) {
    common::set_logger(logger_);
    common::set_max_level(static_cast<int>(common::LogLevel::Trace));
  }
  ~LogCapture() {
    common::set_logger(nullptr);
    common::set_max_level(0);
  }
  std::vector<LogRecord> take() { return logger_->take(); }

 private:
  std::shared_ptr<RecordingLogger> logger_;
};

}  // namespace quor::input::testing
