/*
 * Turns the environment into start-up state and runs a command line by its first word.
 * preferredLanguages feeds japaneseFirst, whose answer startupState stores with the prompt file
 * path; run looks the first argument up in kCommands and hands the rest, the shared HelperState
 * and the streams to that entry.
 */
#include <string_view>

#include "helper/commands.h"
#include "helper/helper.h"

namespace kestrova::helper {

std::vector<std::string> preferredLanguages(const EnvLookup& env) {
  std::vector<std::string> languages;
  // Empty pieces are dropped, so "ja::en:" gives {"ja", "en"}.
  if (const char* list = env("LANGUAGE"); list && *list) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto entry = rest.substr(0, colon);
      if (!entry.empty()) languages.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // A list made only of colons falls through to the locale variables.
    if (!languages.empty()) return languages;
  }
  // Only the first set, non-empty one counts: LC_ALL=C with LANG=ja_JP.UTF-8 gives {"C"}.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = env(name); value && *value) {
      languages.emplace_back(value);
      break;
    }
  }
  return languages;
}

bool japaneseFirst(const std::vector<std::string>& languages) {
  return !languages.empty() && languages.front().starts_with("ja");
}

HelperState startupState(const EnvLookup& env) {
  HelperState state;
  state.japaneseMac = japaneseFirst(preferredLanguages(env));
  // Kept even when empty; writePrompt ignores an empty path.
  if (const char* path = env("KESTROVA_GAME_PROMPT_FILE")) state.promptFile = path;
  return state;
}

namespace {

using Args = std::vector<std::string>;

struct Command {
  std::string_view word;
  // Captureless lambdas convert to this function pointer, which lets the table be constexpr.
  int (*run)(const Args& args, HelperState& state, std::istream& in, std::ostream& out);
};

// Compared in this order, exactly (case matters).
constexpr Command kCommands[] = {
    {"vrsettings",
     [](const Args& args, HelperState&, std::istream&, std::ostream&) {
       vrsettings(args);
       return 0;
     }},
    {"json-get", [](const Args& args, HelperState&, std::istream&,
                    std::ostream& out) { return jsonGet(args, out); }},
    {"webui-standin",
     [](const Args& args, HelperState& state, std::istream&, std::ostream& out) -> int {
       webuiStandin(args, state, out);
     }},
    {"webui-replay",
     [](const Args& args, HelperState& state, std::istream& in, std::ostream& out) {
       return webuiReplay(args, state.gamePrompt, in, out);
     }},
};

}  // namespace

int run(const std::vector<std::string>& args, HelperState& state, std::istream& in,
        std::ostream& out) {
  if (args.empty()) throw Failure(kUsage);
  for (const Command& command : kCommands) {
    // The command word is dropped, so {"json-get", "f", "a.b"} reaches jsonGet as {"f", "a.b"}.
    if (args.front() == command.word)
      return command.run(Args(args.begin() + 1, args.end()), state, in, out);
  }
  throw Failure(kUsage);
}

}  // namespace kestrova::helper
