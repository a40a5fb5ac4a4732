// The core as a program hosting the bridge library runs it, met by hostile hosts on the local
// network (loopback addresses standing for other hosts, each announcing itself on the core's
// discovery port and taking the core's control connections on its own control port), and ended
// by its host while it works.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/common/version.h"
#include "quor/server_core/discovery.h"
#include "tests/quor_handshake/headset.h"
#include "tests/quor_server_core/listen_support.h"
#include "tests/quor_web_server/curl_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;
using Json = nlohmann::json;

// The control port every host takes the core's connections on.
constexpr std::uint16_t kControlPort = 9943;

// Hosts at `addresses` whose control port takes every connection and answers it with
// `answer`, then keeps it open until the core closes it.
class AnsweringHosts {
 public:
  AnsweringHosts(const std::vector<std::string>& addresses, std::string answer)
      : answer_(std::move(answer)) {
    for (const auto& address : addresses) {
      const int fd = kestrova::testing::listenAt(address, kControlPort);
      if (fd < 0) return;
      listeners_.push_back(fd);
    }
    serving_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~AnsweringHosts() {
    serving_ = {};
    for (const int fd : listeners_) ::close(fd);
  }
  AnsweringHosts(const AnsweringHosts&) = delete;
  AnsweringHosts& operator=(const AnsweringHosts&) = delete;

  bool ok(std::size_t count) const { return listeners_.size() == count; }
  int answered() const { return answered_; }

 private:
  void serve(std::stop_token stop) {
    std::vector<int> open;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds;
      for (const int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (const int fd : open) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i < listeners_.size()) {
          const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) continue;
          (void)kestrova::testing::sendAll(fd, answer_);
          open.push_back(fd);
          ++answered_;
          continue;
        }
        char scratch[4096];
        if (::recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
        ::close(fds[i].fd);
        open.erase(std::find(open.begin(), open.end(), fds[i].fd));
      }
    }
    for (const int fd : open) ::close(fd);
  }

  std::vector<int> listeners_;
  const std::string answer_;
  std::atomic<int> answered_{0};
  std::jthread serving_;  // last: ends before the listeners close
};

std::vector<std::string> addresses_in(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Announces a new host name from each of `addresses`.
void announce_new_names(const std::vector<std::string>& addresses, int round) {
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto packet = quor::server_core::encode_discovery_packet(
        quor::common::protocol_id(),
        "host-" + std::to_string(i) + "-name-" + std::to_string(round));
    quor::testing::send_datagram(packet, quor::server_core::kDiscoveryPort, addresses[i].c_str());
  }
}

// The resident memory of process `pid` in bytes, from its status file.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A temporary HOME whose core's session file names a free dashboard port, and the host that
// starts the core there through the bridge.
class HostedCore : public ::testing::Test {
 protected:
  HostedCore() {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "session.json")
        << Json{{"session_settings", {{"connection", {{"web_server_port", port}}}}}}.dump();
  }

  // Starts the host and waits until its core's dashboard answers: the whole core is up.
  std::unique_ptr<ChildProcess> start_host() {
    std::map<std::string, std::string> env{{"HOME", home.path().string()}};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory resident in its quarantine; the bounds are on what the
    // core holds, so a sanitized host gives memory back at once.
    const char* options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(options ? options : "") +
                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
    auto host = std::make_unique<ChildProcess>(
        std::vector<std::string>{DASHBOARD_HOST, BRIDGE_LIBRARY, "bridge", folder.string()}, env,
        home.path());
    EXPECT_TRUE(host->waitForLine("ready", 60s)) << host->errorOutput();
    const std::string ping = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
    const bool up = kestrova::testing::eventuallyWithin(60s, [&] {
      return kestrova::testing::curl(kestrova::testing::Http::V1_1, ping, {"-H", "X-QUOR: true"})
                 .status == 200;
    });
    EXPECT_TRUE(up) << host->errorOutput();
    return host;
  }

  TempDir home;
  const std::filesystem::path folder = home / "quor";
  const std::uint16_t port = kestrova::testing::freeTcpPort();
};

// Hosts that each announce a new name every second and answer the core's control connection
// with the length prefix of a 16 MiB frame and nothing more: the core's memory stays where it
// was.
TEST_F(HostedCore, AnnouncedFramesThatNeverComeTakeNoMemory) {
  constexpr int kHosts = 20;
  constexpr auto kFlood = 10s;
  const auto addresses = addresses_in("127.0.7.", kHosts);
  AnsweringHosts hosts(addresses, std::string("\x01\x00\x00\x00", 4));
  ASSERT_TRUE(hosts.ok(kHosts));
  auto host = start_host();
  ASSERT_FALSE(HasFailure());

  const std::size_t before = resident_bytes(host->pid());
  std::size_t most = before;
  const auto start = Clock::now();
  for (int round = 0; Clock::now() - start < kFlood; ++round) {
    announce_new_names(addresses, round);
    const auto next = start + round * 1s + 1s;
    while (Clock::now() < next) {
      most = std::max(most, resident_bytes(host->pid()));
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_GE(hosts.answered(), kHosts) << "the core hardly ever connected; the test proves nothing";
  EXPECT_LT(most, before + (32u << 20)) << "from " << (before >> 20) << " MB to " << (most >> 20)
                                        << " MB after " << hosts.answered() << " answers";
  host->closeStdin();
  EXPECT_EQ(host->wait(60s), std::optional<int>(0)) << host->errorOutput();
}

// The threads of process `pid`.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// The fixed stream port of the core's default session.
constexpr std::uint16_t kStreamPort = 9944;

// A client of its own host (a loopback address on the product's fixed ports) that announces
// `name` once a second until the core connects, then streams with a sign of life every 300 ms.
class StreamingClient {
 public:
  StreamingClient(const std::string& address, std::string name)
      : headset_(address, kControlPort, kStreamPort), name_(std::move(name)) {}

  // Whether the core connected and the client streams, within `limit`; `connected_after` is
  // how long after its first announcement the core connected.
  bool stream(std::chrono::milliseconds limit) {
    const auto first = Clock::now();
    const auto until = first + limit;
    while (Clock::now() < until && !stopped) {
      headset_.announce(quor::server_core::kDiscoveryPort, name_);
      if (!headset_.accept_control(1s)) continue;
      connected_after = Clock::now() - first;
      if (!headset_.handshake(quor::testing::accepted_with_rates({72, 90}), 1400, 100ms)) {
        return false;
      }
      headset_.start_heartbeat();
      return true;
    }
    return false;
  }
  bool send(const quor::common::ClientControlPacket& packet) {
    return headset_.send_packet(packet);
  }
  // Both connections close, as when the headset is switched off.
  void leave() { headset_.drop(); }

  std::optional<Clock::duration> connected_after;
  std::atomic<bool> stopped{false};  // gives up trying

 private:
  quor::testing::Headset headset_;
  std::string name_;
};

// The largest control frame the core takes from a client: a reserved buffer it ignores.
quor::common::ClientControlPacket largest_frame() {
  const std::size_t overhead =
      quor::common::encode(quor::common::ClientControlPacket{quor::common::ReservedBuffer{}})
          .size();
  return quor::common::ReservedBuffer{
      std::vector<std::uint8_t>(quor::sockets::kMaxClientControlFrameBody - overhead, 0x5a)};
}

// Twenty hosts of the network, each under a name of its own, take as many of the core's client
// sessions as its bound leaves them and stream; all at once, within the same second and again
// every few seconds, each sends the largest frame the core takes. The user's headset, which
// streamed before they came, leaves and comes back meanwhile. The core's resident memory stays
// within 128 MB of its figure before (within 64 MB 5 s after the hosts left), its threads never
// exceed the idle figure and the bound's sessions' threads, and the user's headset is back
// within 10 s of its first announcement.
TEST_F(HostedCore, ClientSessionsAndTheirFramesAreBounded) {
  constexpr int kHosts = 20;
  constexpr std::size_t kSessionBound = 16;
  // A session's threads at most: its handshake thread and ten per-client threads.
  constexpr std::size_t kSessionThreads = 11;
  constexpr int kRounds = 3;
  auto host = start_host();
  ASSERT_FALSE(HasFailure());
  std::this_thread::sleep_for(2s);  // the core's threads and its first saves settle
  const pid_t pid = host->pid();
  const std::size_t rss_before = resident_bytes(pid);
  const std::size_t threads_before = thread_count(pid);
  std::size_t most_rss = rss_before, most_threads = threads_before;
  const auto sample = [&] {
    most_rss = std::max(most_rss, resident_bytes(pid));
    most_threads = std::max(most_threads, thread_count(pid));
  };

  StreamingClient user("127.0.6.1", "users-headset");
  ASSERT_TRUE(user.stream(30s)) << host->errorOutput();

  std::vector<std::unique_ptr<StreamingClient>> clients;
  for (int i = 1; i <= kHosts; ++i) {
    clients.push_back(std::make_unique<StreamingClient>("127.0.7." + std::to_string(i),
                                                        "host-" + std::to_string(i)));
  }
  // The hosts keep trying until the test ends; those that got in stream.
  std::vector<std::atomic<bool>> streaming(kHosts);
  std::vector<std::jthread> connecting;
  for (int i = 0; i < kHosts; ++i) {
    connecting.emplace_back([&, i] { streaming[i] = clients[i]->stream(120s); });
  }
  const auto hosts_in = [&] {
    std::vector<StreamingClient*> in;
    for (int i = 0; i < kHosts; ++i) {
      if (streaming[i]) in.push_back(clients[i].get());
    }
    return in;
  };
  for (const auto until = Clock::now() + 25s; Clock::now() < until;) {
    sample();
    std::this_thread::sleep_for(100ms);
  }
  const auto in = hosts_in();
  EXPECT_GE(in.size(), 10u) << "too few hosts got in for the test to prove anything";
  EXPECT_LE(in.size(), kSessionBound - 3) << "with the user's headset, and the two kept places";

  const auto frame = largest_frame();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::jthread> sending;
    for (auto* client : in) sending.emplace_back([&, client] { client->send(frame); });
    sending.clear();
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      sample();
      std::this_thread::sleep_for(100ms);
    }
  }

  // The user's headset goes and comes back while the hosts go on streaming, and those left out
  // take the place it left.
  user.leave();
  std::this_thread::sleep_for(3s);
  user.connected_after.reset();
  EXPECT_TRUE(user.stream(20s));
  ASSERT_TRUE(user.connected_after);
  EXPECT_LT(*user.connected_after, 10s);
  sample();
  EXPECT_LE(hosts_in().size(), kSessionBound - 2);

  for (auto& client : clients) client->stopped = true;
  connecting.clear();
  user.leave();
  for (auto& client : clients) client->leave();
  std::this_thread::sleep_for(5s);
  const std::size_t rss_after = resident_bytes(pid);
  const std::size_t threads_after = thread_count(pid);

  const auto mb = [](std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; };
  EXPECT_LT(most_rss, rss_before + (128u << 20))
      << "from " << mb(rss_before) << " to " << mb(most_rss) << " with " << hosts_in().size()
      << " hosts";
  EXPECT_LT(rss_after, rss_before + (64u << 20))
      << "from " << mb(rss_before) << " to " << mb(rss_after) << " 5 s after the hosts left";
  EXPECT_LE(most_threads, threads_before + kSessionBound * kSessionThreads)
      << "idle " << threads_before;
  EXPECT_LE(threads_after, threads_before + 2) << "idle " << threads_before;
  host->closeStdin();
  EXPECT_EQ(host->wait(60s), std::optional<int>(0)) << host->errorOutput();
}

// Whatever a sanitizer reported on the standard error of a process.
std::string sanitizer_reports(const std::string& error_output) {
  std::string out;
  std::istringstream lines(error_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Sanitizer") != std::string::npos ||
        line.find("runtime error") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// The host ends through exit() at a random moment while hosts announce new names and hang up on
// each of the core's control connections at once, so that handshake threads start and fail and
// the client list is saved again and again: each time the process ends with status 0, nothing
// reported, and no file left in its working folder (a save that outlived the layout's paths
// would write one there).
TEST_F(HostedCore, EndsThroughExitWhileTheCoreWorks) {
  constexpr int kRuns = 20;
  const auto addresses = addresses_in("127.0.8.", 8);
  kestrova::testing::HangingUpHosts hosts(addresses, kControlPort);
  ASSERT_TRUE(hosts.ok(addresses.size()));
  std::mt19937 random(20);
  // In the few milliseconds after the core reached a host, its handshake and the saves of the
  // client list are under way.
  std::uniform_int_distribution<int> delay_ms(0, 30);
  int round = 0;
  for (int run = 0; run < kRuns; ++run) {
    TempDir work;
    ChildProcess host({DASHBOARD_HOST, BRIDGE_LIBRARY, "bridge", folder.string(), "exit"},
                      {{"HOME", home.path().string()}}, work.path());
    ASSERT_TRUE(host.waitForLine("ready", 60s)) << host.errorOutput();
    // The core is at work once it has reached a host.
    const int reached = hosts.accepted();
    const auto limit = Clock::now() + 30s;
    while (hosts.accepted() == reached && Clock::now() < limit) {
      announce_new_names(addresses, round++);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(hosts.accepted(), reached) << "the core never reached a host";
    const auto delay = std::chrono::milliseconds(delay_ms(random));
    std::this_thread::sleep_for(delay);
    host.closeStdin();
    const auto status = host.wait(60s);
    const std::string errors = host.errorOutput();
    EXPECT_EQ(status, std::optional<int>(0))
        << "run " << run << ", exit " << delay.count() << " ms in: " << errors;
    EXPECT_EQ(sanitizer_reports(errors), "") << "run " << run;
    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
      left += entry.path().filename().string() + " ";
    }
    EXPECT_EQ(left, "") << "run " << run << ", exit " << delay.count() << " ms in";
  }
}

}  // namespace
