// qzrt-helper, the command-line helper the runtime's launch scripts start: it rewrites SteamVR's
// settings file to use our driver and prints one value of a JSON file for shell scripts.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::helper {

// A usage error or a failed settings rewrite: the text goes to standard error and the process
// ends with status 2.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Process-wide state, set once at start-up.
struct HelperState {
  // The first preferred language is Japanese: prompts get a Japanese line as well.
  bool japaneseMac = false;
  // Where the game prompt file goes (KESTROVA_GAME_PROMPT_FILE); absent when unset.
  std::optional<std::string> promptFile;
};

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The user's preferred languages, most wanted first: LANGUAGE's colon-separated list, else the
// first of LC_ALL, LC_MESSAGES and LANG that is set.
std::vector<std::string> preferredLanguages(const EnvLookup& env);
bool japaneseFirst(const std::vector<std::string>& languages);
HelperState startupState(const EnvLookup& env);

// Runs one command line (the arguments after the program path) and returns the exit status,
// 0 or 1. Usage errors and failures of "vrsettings" throw Failure.
int run(const std::vector<std::string>& args, HelperState& state, std::ostream& out);

}  // namespace kestrova::helper
