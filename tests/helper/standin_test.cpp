#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/helper/helper_test_util.h"
#include "tests/helper/web_server_peer.h"

namespace kestrova::helper {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::readFile;
using testing::TempDir;

// The stand-in talks to the fixed port 27062. Each test runs it in a network namespace of its
// own, where that port is certainly free and nothing else can answer; the test's server joins
// the namespace to listen there.
class Standin : public ::testing::Test {
 protected:
  // Skips unless running as root with unshare present. env is taken by value so HOME can be added
  // without touching the caller's map.
  void start(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "needs root and unshare for a private network namespace";
    }
    env.emplace("HOME", home_.path().string());
    std::vector<std::string> argv{"/usr/bin/unshare", "--net", "--", QZRT_HELPER, "webui-standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    // work_ is the child's working directory, so the last test can check that nothing was written
    // there.
    child_.emplace(argv, env, work_.path());
    // Once the helper runs, unshare has made the namespace.
    const auto helper = std::filesystem::canonical(QZRT_HELPER);
    const auto exe = "/proc/" + std::to_string(child_->pid()) + "/exe";
    // Polls up to 500 times at 20 ms, about ten seconds, until the exe link names the helper,
    // meaning unshare has exec'd it. If it never does, the loop falls through and listening is
    // tried anyway.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink(exe, ec) == helper) break;
      std::this_thread::sleep_for(20ms);
    }
    const int listening = listenInNamespaceOf(child_->pid());
    ASSERT_GE(listening, 0) << "cannot listen inside the helper's network namespace";
    server_.emplace(listening);
  }

  // setns moves only the calling thread, so the work runs on a throwaway thread and the test
  // thread keeps its own namespace. The socket stays in the namespace it was created in after that
  // thread ends.
  static int listenInNamespaceOf(pid_t pid) {
    int listening = -1;
    std::thread([&] {
      const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ifreq lo{};
      // A new network namespace starts with loopback down, so lo is brought up before binding to
      // 127.0.0.1.
      std::strcpy(lo.ifr_name, "lo");
      ::ioctl(fd, SIOCGIFFLAGS, &lo);
      lo.ifr_flags |= IFF_UP;
      ::ioctl(fd, SIOCSIFFLAGS, &lo);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(27062);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd, 4) == 0) {
        listening = fd;
      } else {
        ::close(fd);
      }
    }).join();
    // Returns -1 if the namespace cannot be entered or bind or listen fails.
    return listening;
  }

  // The message of the next log line, after checking its prefix and time stamp.
  std::string nextLog() {
    // Waits up to 15 seconds. A missing or malformed line becomes a marker string, so the
    // EXPECT_EQ failure shows it instead of aborting.
    const auto line = child_->readLine(15s);
    if (!line) return "(no line)";
    // Requires the tag, an HH:MM:SS.mmm clock time and a space; only the message after them is
    // returned.
    static const std::regex form(R"(\[webui stand-in\] \d\d:\d\d:\d\d\.\d\d\d (.*))");
    std::smatch match;
    if (!std::regex_match(*line, match, form)) return "(bad line) " + *line;
    return match[1];
  }

  std::string request(int id, const char* type) {
    return "mailbox_send web_server_mailbox {\"mailbox_name\":\"" + game_ +
           "\",\"message_id\":" + std::to_string(id) + ",\"returnAddress\":\"" + page_ +
           "\",\"type\":\"" + type + "\"}";
  }

  // The handshake order is fixed: accept, the log line, mailbox_open of the page, then request 1
  // for a registration notification.
  void expectConnection() {
    ASSERT_TRUE(server_->accept(15s));
    EXPECT_EQ(nextLog(), "connected to vrserver's web server, mailbox " + page_);
    EXPECT_EQ(server_->read(10s), "mailbox_open " + page_);
    EXPECT_EQ(server_->read(10s), request(1, kRegistration));
  }

  static constexpr const char* kRegistration = "request_mailbox_registration_notification";
  static constexpr const char* kUnavailable = "request_mailbox_unavailable_notification";

  TempDir home_, work_;
  std::string page_ = "hlvr/interstitials", game_ = "hlvr/mailbox";
  std::optional<ChildProcess> child_;
  std::optional<WebServerPeer> server_;
};

// Used both as the server's message and as the expected echo in the log.
std::string show(const std::string& text) {
  return R"({"text":")" + text + R"(","type":"show_message"})";
}

TEST_F(Standin, FollowsTheGameAndKeepsThePromptFile) {
  page_ = "my/page";
  game_ = "my/game";
  const auto file = home_ / "prompt.txt";
  start({page_, game_}, {{"KESTROVA_GAME_PROMPT_FILE", file.string()}, {"LANGUAGE", "en_US"}});
  ASSERT_NO_FATAL_FAILURE(expectConnection());

  // Not JSON, or not an object: ignored without a line.
  server_->write("hello");
  server_->write("[1]");
  const std::string trigger = show("  PRESS TRIGGER TO START ");
  server_->write(trigger);
  EXPECT_EQ(nextLog(), "message for the page: " + trigger);
  EXPECT_EQ(nextLog(), "prompt shown: Hold the trigger to start");
  EXPECT_EQ(readFile(file), "Hold the trigger to start");
  // Sending the same prompt again logs the message but no "prompt shown" line, because the text
  // did not change.
  server_->write(trigger);
  EXPECT_EQ(nextLog(), "message for the page: " + trigger);

  server_->write(R"({"message_id":1})");
  EXPECT_EQ(server_->read(10s), "mailbox_send my/game {\"type\":\"ready\"}");
  EXPECT_EQ(nextLog(), "my/game is registered: told it my/page is ready");
  EXPECT_EQ(server_->read(10s), request(2, kUnavailable));

  // An answer to an earlier request is a message for the page.
  server_->write(R"({"message_id":1})");
  EXPECT_EQ(nextLog(), R"(message for the page: {"message_id":1})");
  server_->write(R"({"type":"begin_loading"})");
  EXPECT_EQ(nextLog(), R"(message for the page: {"type":"begin_loading"})");
  EXPECT_EQ(nextLog(), "prompt taken away");
  EXPECT_FALSE(std::filesystem::exists(file));

  // Log lines keep 300 user-perceived characters: an e with its combining accent is one.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "e\xcc\x81";
  const std::string longMessage = R"({"type":"x","text":")" + accents + "\"}";
  server_->write(longMessage);
  // The 20-character prefix plus 280 accented e's makes 300 characters. Each accented e is three
  // bytes, so the byte cut falls at 20 + 280 * 3.
  EXPECT_EQ(nextLog(), "message for the page: " + longMessage.substr(0, 20 + 280 * 3));

  server_->write(show("Aim/Fire"));
  EXPECT_EQ(nextLog(), "message for the page: " + show("Aim/Fire"));
  EXPECT_EQ(nextLog(), "prompt shown: Aim/Fire");
  EXPECT_EQ(readFile(file), "Aim/Fire");

  // The game quits: the prompt goes with it, and the stand-in waits for the next game.
  server_->write(R"({"message_id":2.5})");
  EXPECT_EQ(nextLog(), "my/game is gone");
  EXPECT_EQ(nextLog(), "prompt taken away (the game quit)");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(server_->read(10s), request(3, kRegistration));

  // SteamVR's web server goes away while a prompt is shown, then comes back.
  server_->write(show("Again"));
  EXPECT_EQ(nextLog(), "message for the page: " + show("Again"));
  EXPECT_EQ(nextLog(), "prompt shown: Again");
  server_->drop();
  EXPECT_EQ(nextLog(), "prompt taken away (vrserver's web server went away)");
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_NO_FATAL_FAILURE(expectConnection());
}

TEST_F(Standin, JapaneseMacWithoutPromptFileOnlyLogs) {
  start({}, {{"KESTROVA_GAME_PROMPT_FILE", ""}, {"LANGUAGE", "ja_JP:en"}});
  ASSERT_NO_FATAL_FAILURE(expectConnection());
  server_->write(show("press trigger to start"));
  EXPECT_EQ(nextLog(), "message for the page: " + show("press trigger to start"));
  // Without a file, the Japanese prompt appears only in the log, with its two lines joined by " /
  // ".
  EXPECT_EQ(nextLog(), "prompt shown: Hold the trigger to start / トリガーを長押しして開始");
  server_->close(10s);
  EXPECT_EQ(nextLog(), "prompt taken away (vrserver's web server went away)");
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

}  // namespace
}  // namespace kestrova::helper
