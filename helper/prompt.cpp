/*
 * Keeps the game's start prompt in memory from the page's messages and mirrors it into the prompt
 * file. take interprets one message, using words to replace the trigger prompt and clear to drop
 * the text, and reports whether the text changed so that writePrompt need only follow a change.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>

#include "helper/helper.h"
#include "helper/json_files.h"

namespace kestrova::helper {

namespace {

std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  // Text made only of blanks trims to empty.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string GamePrompt::words(const std::string& text, bool japanese) {
  std::string key(trim(text, " \t"));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matched after trimming spaces and tabs and lowering ASCII case, so " Press Trigger To Start"
  // is replaced too.
  if (key != "press trigger to start") return text;
  return japanese ? "Hold the trigger to start\nトリガーを長押しして開始"
                  : "Hold the trigger to start";
}

bool GamePrompt::clear() {
  const bool had = text.has_value();
  text.reset();
  return had;
}

bool GamePrompt::take(const Json& message, bool japanese) {
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "show_message") {
    const auto shown = message.find("text");
    if (shown != message.end() && shown->is_string()) {
      const std::string_view trimmed = trim(shown->get_ref<const std::string&>(), " \t\r\n");
      if (!trimmed.empty()) {
        std::string next = words(std::string(trimmed), japanese);
        if (text == next) return false;
        text = std::move(next);
        return true;
      }
    }
    // A show_message without a non-blank string text clears the prompt.
    return clear();
  }
  if (kind == "begin_loading" || kind == "end_loading") return clear();
  return false;
}

void writePrompt(const std::optional<std::string>& text, const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  if (text) {
    writeAtomically(*path, *text);
  } else {
    ::unlink(path->c_str());
  }
}

}  // namespace kestrova::helper
