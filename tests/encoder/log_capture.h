// Collects the encoder's log lines for the life of a test instead of printing them.
#pragma once

#include <string>
#include <vector>

#include "encoder/log.h"

namespace kestrova::encoder {

class LogCapture {
 public:
  LogCapture() : previous_(setLogSink([this](const std::string& l) { lines.push_back(l); })) {}
  ~LogCapture() { setLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines;

 private:
  LogSink previous_;
};

}  // namespace kestrova::encoder
