// Inside the wired module: starting a program with its output captured.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/wired/wired.h"

namespace quor::wired {

struct ProgramOutput {
  int status = 0;  // as waitpid gives it
  std::string stdout_text;
  std::string stderr_text;
};

// Starts the program (looked up on the search path when the name has no slash) with standard
// input from the null device, and waits for it, reading both outputs to their end. Only a
// failure to start it is an error.
Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args);

// A decimal number that fits 64 bits, one leading "+" allowed.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace quor::wired
