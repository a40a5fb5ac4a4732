// qzrt-helper, the command-line helper the runtime's launch scripts start: it rewrites SteamVR's
// settings file to use our driver, prints one value of a JSON file for shell scripts, and keeps
// the game prompt file (which the encoder draws into the picture) in step with a game's page.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::helper {

// A usage error or a failed settings rewrite: the text goes to standard error and the process
// ends with status 2.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A WebSocket connection failed or ended; the text says why ("closed", "closed by the server",
// "connect: <errno>", the server's status line when it refused the upgrade, ...).
class Closed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A blocking WebSocket client connection (text messages only) to SteamVR's web server. Every
// failure throws Closed; the connection is then no longer usable. One thread at a time.
class WebSocket {
 public:
  // Connects and completes the opening handshake, waiting at most 5 s for the server's answer.
  WebSocket(const std::string& host, std::uint16_t port);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void sendText(std::string_view text);
  // The next text message, waiting without limit. Pings are answered and binary messages
  // dropped on the way.
  std::string recvText();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// The start prompt a game's page currently shows, or none.
struct GamePrompt {
  std::optional<std::string> text;

  // Applies one message for the page ("show_message", "begin_loading", "end_loading"; other
  // types change nothing). True when `text` changed.
  bool take(const nlohmann::json& message, bool japanese);
  // True when there was a text.
  bool clear();
  // The text to show for a prompt: the trigger prompt in our words (with a Japanese line on a
  // Japanese Mac), any other text unchanged.
  static std::string words(const std::string& text, bool japanese);
};

// Makes the game prompt file match: the text's bytes replace the file in one step, or the file
// is deleted when there is no text. Nothing happens without a path; failures are silent, the
// prompt in memory stays as it is.
void writePrompt(const std::optional<std::string>& text, const std::optional<std::string>& path);

// Process-wide state, set once at start-up.
struct HelperState {
  // The first preferred language is Japanese: prompts get a Japanese line as well.
  bool japaneseMac = false;
  // Where the game prompt file goes (KESTROVA_GAME_PROMPT_FILE); absent when unset.
  std::optional<std::string> promptFile;
  GamePrompt gamePrompt;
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
int run(const std::vector<std::string>& args, HelperState& state, std::istream& in,
        std::ostream& out);

}  // namespace kestrova::helper
