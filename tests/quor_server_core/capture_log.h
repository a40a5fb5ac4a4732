// A logger that keeps every record and reads the event records back into events, so tests
// observe what the core logs and emits through the real facade.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/common/logging.h"
#include "quor/events/events.h"

namespace quor::testing {

class CaptureLog : public common::Logger {
 public:
  struct Line {
    common::LogLevel level;
    std::string target;
    std::string message;
  };

  // Installs a fresh capture as the process's logger with every level let through.
  static std::shared_ptr<CaptureLog> install() {
    auto log = std::make_shared<CaptureLog>();
    common::set_logger(log);
    common::set_max_level(static_cast<int>(common::LogLevel::Trace));
    return log;
  }
  static void uninstall() { common::set_logger(nullptr); }

  void log(common::LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Records other than events.
  std::vector<Line> log_lines() const {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.target != "quor_events") out.push_back(l);
    }
    return out;
  }
  std::vector<events::EventType> events() const {
    std::vector<events::EventType> out;
    for (auto& l : lines()) {
      if (l.target == "quor_events") out.push_back(events::parse_event_text(l.message));
    }
    return out;
  }
  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (auto& e : events()) {
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace quor::testing
