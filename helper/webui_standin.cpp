/*
 * Plays a web page's part towards a game through SteamVR's web server mailboxes: it opens the
 * page's mailbox, asks to be told when the game's mailbox registers and when it goes away, and
 * tells the game it is ready. Messages that arrive meanwhile are logged and turned into the prompt
 * file. webuiStandin reconnects after each Closed, taking away any shown prompt first. Log lines
 * carry local time to the millisecond.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <thread>

#include "helper/commands.h"
#include "helper/json_files.h"
#include "helper/text.h"

namespace kestrova::helper {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr std::chrono::seconds kReconnectWait{2};
// Log lines show this much of a page message.
constexpr std::size_t kShownCharacters = 300;

void log(std::ostream& out, const std::string& message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second: an epoch count ending in 1234567 ms gives 567, and
  // setw(3) with fill '0' prints 7 as ".007".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  out << "[webui stand-in] " << std::put_time(&local, "%H:%M:%S") << '.' << std::setw(3)
      << std::setfill('0') << millis << ' ' << message << '\n'
      << std::flush;
}

// Lives across reconnects: page and game are mailbox names, and state holds the prompt, the prompt
// file path and the language flag.
struct Standin {
  HelperState& state;
  std::ostream& out;
  std::string page;
  std::string game;

  void noteForThePage(const Json& message) {
    GamePrompt& prompt = state.gamePrompt;
    // take reports whether the prompt changed; when it did not, the file and the log stay as they
    // are.
    if (!prompt.take(message, state.japaneseMac)) return;
    writePrompt(prompt.text, state.promptFile);
    if (prompt.text) {
      std::string shown;
      // Newlines become " / " so a prompt fits on one log line, e.g. "a\nb" logs as "a / b".
      for (char c : *prompt.text) shown += c == '\n' ? std::string(" / ") : std::string(1, c);
      log(out, "prompt shown: " + shown);
    } else {
      log(out, "prompt taken away");
    }
  }

  // Asks the web server about the game mailbox and returns when the answer with `id` arrives;
  // everything else that arrives meanwhile is a message for the page.
  void waitFor(WebSocket& socket, const char* type, std::int64_t id) {
    const Json request = {
        {"mailbox_name", game}, {"message_id", id}, {"returnAddress", page}, {"type", type}};
    // The request goes to web_server_mailbox, names the game's mailbox and gives page as the
    // return address for the answer.
    socket.sendText("mailbox_send web_server_mailbox " + request.dump());
    while (true) {
      const std::string text = socket.recvText();
      const std::optional<Json> message = parseJson(text);
      // Text that is not a JSON object is skipped without logging.
      if (!message || !message->is_object()) continue;
      // Only a numeric message_id whose integer part equals `id` ends the wait; any other message,
      // with or without an id, goes to the page handling below.
      if (const auto answer = message->find("message_id");
          answer != message->end() && answer->is_number() && integerPartIs(*answer, id)) {
        return;
      }
      log(out, "message for the page: " + firstCharacters(text, kShownCharacters));
      noteForThePage(*message);
    }
  }

  // Compares a JSON number's integer part with id whatever its stored kind: a float 3.7 matches 3,
  // an unsigned value matches only a non-negative equal id, and a signed one must be equal.
  static bool integerPartIs(const Json& number, std::int64_t id) {
    if (number.is_number_float())
      return std::trunc(number.get<double>()) == static_cast<double>(id);
    if (number.is_number_unsigned()) {
      return id >= 0 && number.get<std::uint64_t>() == static_cast<std::uint64_t>(id);
    }
    return number.get<std::int64_t>() == id;
  }

  void takeAwayPrompt(const char* why) {
    // clear reports whether there was a prompt; when there was none, nothing is written or logged,
    // so repeated failed reconnects stay quiet.
    if (!state.gamePrompt.clear()) return;
    writePrompt(std::nullopt, state.promptFile);
    log(out, std::string("prompt taken away (") + why + ")");
  }

  // One connection: returns only by throwing Closed.
  void serve() {
    WebSocket socket(kHost, kSteamVrWebServerPort);
    log(out, "connected to vrserver's web server, mailbox " + page);
    socket.sendText("mailbox_open " + page);
    // Each round uses two fresh ids, the odd one for registration and the next even one for
    // unavailability (1 and 2, then 3 and 4), so answers from different requests are told apart.
    for (std::int64_t id = 1;; id += 2) {
      waitFor(socket, "request_mailbox_registration_notification", id);
      // Sent straight to the game's mailbox, not through the web server mailbox.
      socket.sendText("mailbox_send " + game + " " + Json{{"type", "ready"}}.dump());
      log(out, game + " is registered: told it " + page + " is ready");
      waitFor(socket, "request_mailbox_unavailable_notification", id + 1);
      log(out, game + " is gone");
      takeAwayPrompt("the game quit");
    }
  }
};

}  // namespace

void webuiStandin(const std::vector<std::string>& args, HelperState& state, std::ostream& out) {
  // Mailbox names default to "hlvr/interstitials" for the page and "hlvr/mailbox" for the game
  // when arguments are missing.
  Standin standin{state, out, args.size() > 0 ? args[0] : "hlvr/interstitials",
                  args.size() > 1 ? args[1] : "hlvr/mailbox"};
  // Until SteamVR's web server is up, and whenever it goes away, try again quietly.
  while (true) {
    try {
      // serve throws Closed on a failed connect, handshake, send or read; any other exception
      // leaves this function.
      standin.serve();
    } catch (const Closed&) {
    }
    standin.takeAwayPrompt("vrserver's web server went away");
    // Waits between attempts so a missing server is not polled in a tight loop.
    std::this_thread::sleep_for(kReconnectWait);
  }
}

}  // namespace kestrova::helper
