// The error of the core's service code (session file, SteamVR's path file, adb): a context text
// wrapped around its cause, which may itself carry a context. Logged as the outermost text
// followed by its chain of causes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quor/common/result.h"

namespace quor::server_io {

class ContextError {
 public:
  explicit ContextError(std::string text) : chain_{std::move(text)} {}

  // This error as the cause of a new one with `text` as its context.
  ContextError context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  ContextError context(std::string text) const& { return ContextError(*this).context(text); }

  const std::string& text() const { return chain_.front(); }
  // The context first, then each cause, the root cause last.
  const std::vector<std::string>& chain() const { return chain_; }
  // "context: cause: root cause".
  std::string display() const {
    std::string out;
    for (const auto& part : chain_) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using ServiceResult = common::Result<T, ContextError>;

}  // namespace quor::server_io
