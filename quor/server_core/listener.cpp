#include "quor/server_core/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/server_lists.h"
#include "quor/server_core/discovered_clients.h"
#include "quor/sockets/internal.h"
#include "quor/wired/wired.h"

namespace quor::server_core {

namespace {

constexpr std::string_view kLogTarget = "quor_server_core::connection";

void log_line(common::LogLevel level, std::string_view message) {
  if (common::level_enabled(level)) common::log(level, kLogTarget, message);
}

// Returns false when the wait was cut short by `stop`.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds interval) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested();
}

std::optional<common::IpAddress> peer_of(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  return ip_address_from(peer);
}

// Wired link holder: stops the adb server when dropped after an install.
class WiredHolder {
 public:
  explicit WiredHolder(std::shared_ptr<WiredLink> link) : link_(std::move(link)) {}
  ~WiredHolder() {
    if (link_ && adb_) link_->stop_adb_server(*adb_);
  }
  WiredHolder(const WiredHolder&) = delete;
  WiredHolder& operator=(const WiredHolder&) = delete;

  // The wired candidate for this pass, or nothing (after logging what went wrong).
  std::optional<ConnectCandidates> check(ClientDirectory& clients, std::uint16_t control_port) {
    std::string error;
    if (!adb_) {
      adb_ = link_->install_adb(error);
      if (!adb_) {
        log_line(common::LogLevel::Error, error);
        return std::nullopt;
      }
    }
    const auto settings = clients.wired_client_settings();
    const auto result = link_->check_wired_client(*adb_, control_port, settings);
    switch (result.kind) {
      case WiredCheck::Kind::Failed:
        log_line(common::LogLevel::Error, result.text);
        return std::nullopt;
      case WiredCheck::Kind::NotReady:
        return std::nullopt;
      case WiredCheck::Kind::Ready:
        break;
    }
    return ConnectCandidates{
        {common::IpAddress::v4(127, 0, 0, 1), std::string(kWiredClientHostname)}};
  }

 private:
  std::shared_ptr<WiredLink> link_;
  std::optional<std::filesystem::path> adb_;
};

enum class Step { Connected, Sleep, Next };

Step wired_step(std::stop_token stop, ListenerParts& parts, const ListenerOptions& options,
                WiredHolder& wired) {
  if (!parts.wired) return Step::Next;
  bool waiting = false;
  for (const auto& c : parts.clients->clients()) {
    if (c.hostname == kWiredClientHostname) {
      waiting = c.connection_state == events::ConnectionState::Disconnected;
      break;
    }
  }
  if (!waiting) return Step::Next;
  const auto candidates = wired.check(*parts.clients, options.control_port);
  if (!candidates) return Step::Sleep;
  return try_connect_client(stop, parts, options, *candidates) ? Step::Connected : Step::Next;
}

Step manual_step(std::stop_token stop, ListenerParts& parts, const ListenerOptions& options) {
  ConnectCandidates candidates;
  for (const auto& c : parts.clients->clients()) {
    if (c.connection_state != events::ConnectionState::Disconnected ||
        c.hostname == kWiredClientHostname) {
      continue;
    }
    // An address two clients list belongs to the later one.
    for (const auto& ip : c.manual_ips) candidates.insert_or_assign(ip, c.hostname);
  }
  if (candidates.empty()) return Step::Next;
  return try_connect_client(stop, parts, options, candidates) ? Step::Connected : Step::Next;
}

socklen_t to_sockaddr(const common::IpAddress& ip, std::uint16_t port, sockaddr_storage& out) {
  out = {};
  if (ip.v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, ip.octets.data(), 16);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, ip.octets.data(), 4);
  return sizeof a;
}

// How one attempt at a known name's addresses went.
struct KnownAttempt {
  std::optional<std::size_t> reached;  // the candidate connected to
  sockets::Halves halves;
  std::vector<std::size_t> failed;  // refused, unreachable, or silent for their whole share
  std::string error;                // the likeliest's failure, else the first one's
};

// Connects to the first of a known name's addresses that answers within `timeout`. The
// candidates are started in turn and share the time: the likeliest alone at first, for long
// enough for a slow Wi-Fi connect, then all the others with it. A forged address where nobody
// answers so costs a share of one attempt, not an attempt of its own, and the likeliest is
// preferred when several answer. An address that was waited for less than half of `timeout`
// (the attempt ended first, or it began late) has not failed.
KnownAttempt connect_known(std::stop_token stop, const std::vector<KnownCandidate>& candidates,
                           std::uint16_t port, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    sockets::Fd fd;
    std::size_t index;
    Clock::time_point started;
  };
  KnownAttempt out;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const auto others_at = start + timeout * 3 / 10;
  const auto fail = [&](std::size_t index, const std::string& why) {
    out.failed.push_back(index);
    if (out.error.empty() || index == 0) out.error = why;
  };
  std::vector<Pending> pending;
  std::size_t next = 0;
  std::optional<std::pair<std::size_t, sockets::Fd>> connected;
  const auto begin = [&](std::size_t index) {
    sockaddr_storage sa;
    const socklen_t len = to_sockaddr(candidates[index].address, port, sa);
    sockets::Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      fail(index, std::strerror(errno));
      return;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0) {
      if (!connected || index < connected->first) connected.emplace(index, std::move(fd));
      return;
    }
    if (errno != EINPROGRESS) {
      fail(index, std::strerror(errno));
      return;
    }
    pending.push_back({std::move(fd), index, Clock::now()});
  };
  while (!connected && !stop.stop_requested()) {
    const auto now = Clock::now();
    // The others start once the likeliest has had its head start or has failed.
    if (next == 0 || (next < candidates.size() && (now >= others_at || pending.empty()))) {
      for (const std::size_t until = next == 0 ? 1 : candidates.size(); next < until; ++next) {
        begin(next);
      }
      continue;
    }
    if (pending.empty()) break;
    if (now >= deadline) break;
    auto until = std::min(deadline, next < candidates.size() ? others_at : deadline);
    until = std::min(until, now + std::chrono::milliseconds(50));  // for `stop`
    std::vector<pollfd> fds;
    for (const auto& p : pending) fds.push_back({p.fd.get(), POLLOUT, 0});
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait_ms, 0))) <= 0) {
      continue;
    }
    std::vector<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (fds[i].revents == 0) {
        still.push_back(std::move(pending[i]));
        continue;
      }
      int err = 0;
      socklen_t err_len = sizeof err;
      ::getsockopt(pending[i].fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
      if (err != 0) {
        fail(pending[i].index, std::strerror(err));
      } else if (!connected || pending[i].index < connected->first) {
        connected.emplace(pending[i].index, std::move(pending[i].fd));
      }
    }
    pending = std::move(still);
  }
  if (connected) {
    const int flags = ::fcntl(connected->second.get(), F_GETFL);
    ::fcntl(connected->second.get(), F_SETFL, flags & ~O_NONBLOCK);
    auto halves = sockets::tcp_halves(std::move(connected->second), timeout);
    if (halves) {
      out.reached = connected->first;
      out.halves = std::move(*halves);
      return out;
    }
    fail(connected->first, halves.error().message);
  }
  if (stop.stop_requested()) return out;
  const auto end = Clock::now();
  for (const auto& p : pending) {
    if (end - p.started >= timeout / 2) fail(p.index, "Connection timed out");
  }
  if (out.error.empty()) out.error = "Connection timed out";
  return out;
}

// How often the pass's sleep takes in what discovery heard, so that a client that connected
// before is connected as soon as it announces itself.
constexpr auto kHearingInterval = std::chrono::milliseconds(50);

const KnownClient* find_client(const std::vector<KnownClient>& clients,
                               const std::string& hostname) {
  const auto it = std::find_if(clients.begin(), clients.end(),
                               [&](const KnownClient& c) { return c.hostname == hostname; });
  return it == clients.end() ? nullptr : &*it;
}

// Starts the handshake thread of a connected client; the thread tells the listener how the
// handshake ended.
void start_handshake(std::stop_token stop, ListenerParts& parts, std::string hostname,
                     sockets::Halves halves, const common::IpAddress& address) {
  if (parts.outcomes) parts.outcomes->begun(hostname);
  auto body =
      [handshake = parts.handshake, outcomes = parts.outcomes, stop, hostname = std::move(hostname),
       socket = std::make_shared<sockets::ControlSocket>(sockets::ControlSocket{std::move(halves)}),
       address]() mutable {
        if (outcomes) outcomes->handshake_started();
        handshake(stop, hostname, std::move(*socket), address);
        if (outcomes) outcomes->ended(hostname, address);
      };
  parts.handshake_threads->start(std::move(body));
}

// The client that streamed last among those without a session: the user's headset coming back.
// The client list's order of streaming lasts across restarts.
std::optional<std::string> kept_client(ListenerParts& parts) {
  std::optional<std::string> kept;
  std::uint64_t latest = 0;
  for (const auto& c : parts.clients->clients()) {
    if (!c.stream_sequence || c.hostname == kWiredClientHostname) continue;
    if (kept && *c.stream_sequence <= latest) continue;
    if (parts.outcomes->running(c.hostname)) continue;
    kept = c.hostname;
    latest = *c.stream_sequence;
  }
  return kept;
}

// Whether a session of the host may begin now. Asked before its control connection is opened,
// on the listener's thread, the only one that starts sessions: the places taken can only
// shrink until it starts one.
bool has_place(ListenerParts& parts, const ListenerOptions& options, const std::string& hostname) {
  if (!parts.outcomes) return true;
  const std::size_t taken = parts.outcomes->sessions();
  if (hostname == kWiredClientHostname) return taken < options.max_sessions;
  // The wired client's session takes its own place; every other takes one of the rest, of
  // which one is kept.
  const std::size_t others =
      taken - (parts.outcomes->running(std::string(kWiredClientHostname)) ? 1 : 0);
  if (others + 2 < options.max_sessions) return true;
  if (others + 1 < options.max_sessions && kept_client(parts) == hostname) return true;
  // Any host may announce any name, and each refused one tries again: one line now and then
  // for each name, among the lines discovery causes.
  common::log_from_peer(common::PeerSource::Discovery, common::LogLevel::Warn, hostname,
                        "No place for a session of " + hostname + ": the places of " +
                            std::to_string(options.max_sessions) +
                            " client sessions at once are taken");
  return false;
}

// The clients discovery finds. Discovery is read on a thread of its own; what it heard is taken
// in between any two connection attempts and through the pass's sleep. A known client (one that
// streamed in this run, or listed from an earlier one) is tried as soon as it is heard, once for
// all the addresses its name was heard from, the likeliest first (see `connect_known`), so
// announcements of its name from forged addresses cost a share of one attempt; addresses that
// fail back off. Never-connected ones, whose attempts may each wait out the whole connect
// time-out (forged names at addresses where nobody is), get at most `attempts_per_pass` a pass,
// names heard again from their address first. There is no 1 s sleep after every discovered
// client.
class DiscoveredStep {
 public:
  DiscoveredStep(ListenerParts& parts, const ListenerOptions& options, DiscoveryReader& reader)
      : parts_(parts), options_(options), reader_(reader), memory_(options.discovery_limits) {}

  void pass(std::stop_token stop) {
    take_in(stop);
    std::vector<common::IpAddress> tried;
    for (std::size_t n = 0; n < options_.discovery_limits.attempts_per_pass; ++n) {
      if (stop.stop_requested()) return;
      // Clients that connected before and were heard during the last attempt go first.
      if (n > 0) take_in(stop);
      const auto next = next_never_connected(tried);
      if (!next) return;
      tried.push_back(next->address);
      attempt(stop, *next);
    }
  }

  // The pass's sleep; returns early only when stopped.
  void sleep(std::stop_token stop, std::chrono::nanoseconds interval) {
    const auto until = std::chrono::steady_clock::now() + interval;
    for (auto left = interval; left > left.zero();
         left = until - std::chrono::steady_clock::now()) {
      if (!sleep_unless_stopped(stop, std::min<std::chrono::nanoseconds>(left, kHearingInterval))) {
        return;
      }
      take_in(stop);
    }
  }

 private:
  struct Waiting {
    common::IpAddress address;
    bool repeated = false;
  };

  // Adds what was heard to the client list within the limits, tries the known clients heard
  // and keeps the never-connected ones for the pass's attempts.
  void take_in(std::stop_token stop) {
    // First how the handshakes went: a client that streamed is known before any room is made.
    take_outcomes();
    take_in_heard(stop);
    attempt_known(stop);
  }

  void take_outcomes() {
    for (const auto& outcome : parts_.outcomes->take()) {
      switch (outcome.kind) {
        case HandshakeOutcomes::Kind::Streamed:
          memory_.streamed(outcome.hostname, outcome.address, options_.clock());
          memory_.attempt_succeeded(outcome.address);
          break;
        case HandshakeOutcomes::Kind::Standby:
          memory_.known_standby(outcome.hostname, outcome.address);
          break;
        case HandshakeOutcomes::Kind::Failed:
          memory_.known_failed(outcome.hostname, outcome.address, options_.clock());
          break;
      }
    }
  }

  void take_in_heard(std::stop_token stop) {
    auto heard = reader_.take();
    if (heard.clients.empty() && heard.errors.empty()) return;
    // While discovery is off, what was heard is dropped unread.
    const auto config = parts_.clients->client_discovery();
    if (!config) {
      waiting_.clear();
      return;
    }
    for (const auto& error : heard.errors) {
      log_line(common::LogLevel::Warn, "UDP handshake listening error: " + error);
    }
    if (heard.clients.empty()) return;
    const auto now = options_.clock();
    auto known = parts_.clients->clients();
    memory_.update(known, now);
    memory_.take_in_order(heard.clients);

    for (const auto& h : heard.clients) {
      if (stop.stop_requested()) return;
      const KnownClient* listed = find_client(known, h.hostname);
      bool trusted = listed && listed->trusted;
      if (!listed) {
        if (!memory_.admit(h.address, now, h.repeated)) {
          if (const auto refused = memory_.refusal_to_log(now)) {
            common::log_from_peer(common::PeerSource::Discovery, common::LogLevel::Warn,
                                  h.address.to_string(),
                                  "Ignoring clients announced from " + h.address.to_string() +
                                      ": more new ones than a few a second (" +
                                      std::to_string(*refused) + " refused so far)");
          }
          continue;
        }
        const auto removed = memory_.added(h.hostname, known, now);
        trusted =
            parts_.clients->add_discovered_client(h.hostname, config->auto_trust_clients, removed);
        std::erase_if(known, [&](const KnownClient& c) {
          return std::find(removed.begin(), removed.end(), c.hostname) != removed.end();
        });
        for (const auto& name : removed) waiting_.erase(name);
        KnownClient entry;
        entry.hostname = h.hostname;
        entry.trusted = trusted;
        known.push_back(std::move(entry));
      } else if (!trusted && config->auto_trust_clients) {
        trusted = parts_.clients->add_discovered_client(h.hostname, true);
      }
      if (!trusted) continue;
      if (memory_.never_connected(h.hostname)) {
        // A name heard again keeps its place before one heard once.
        const auto [it, fresh] = waiting_.try_emplace(h.hostname, Waiting{h.address, h.repeated});
        if (!fresh && (h.repeated || !it->second.repeated)) it->second = {h.address, h.repeated};
      } else {
        memory_.heard_known(h, now);
      }
    }
  }

  // One attempt for each known client heard since its last one, the one that streamed last
  // first, within a bounded time altogether; the names left wait for the next call. A name
  // heard less than a pass after its last connection, while its handshake (or session) is not
  // over, or while all its addresses wait out their back-off, stays due and is tried once that
  // is over, with how its last handshake ended taken in first: a headset answering standby is
  // tried again at its next announcement however the announcements fall, never more than once
  // per announcement, and an address back from its back-off needs no further announcement.
  void attempt_known(std::stop_token stop) {
    auto due = memory_.known_due();
    if (due.empty() || !parts_.clients->client_discovery()) return;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& hostname : due) {
      if (stop.stop_requested()) return;
      if (std::chrono::steady_clock::now() - started >= 2 * options_.connect_timeout) return;
      if (connected_lately(hostname) || parts_.outcomes->running(hostname)) continue;
      take_outcomes();  // the end of its last handshake among them
      // Stays due: tried once a place is free.
      if (!has_place(parts_, options_, hostname)) continue;
      auto candidates = memory_.known_candidates(hostname, options_.clock());
      if (candidates.empty() || recently_connected(hostname)) continue;
      const auto began = options_.clock();
      auto result =
          connect_known(stop, candidates, options_.control_port, options_.connect_timeout);
      const auto now = options_.clock();
      for (const auto i : result.failed) {
        memory_.known_unanswered(hostname, candidates[i].address, began);
      }
      if (result.reached) {
        const auto& address = candidates[*result.reached].address;
        connected_.emplace(hostname, std::chrono::steady_clock::now());
        start_handshake(stop, parts_, hostname, std::move(result.halves), address);
        continue;
      }
      if (stop.stop_requested()) return;
      if (const auto failures = memory_.known_failure_to_log(hostname, now)) {
        const std::string count =
            *failures > 1 ? " (" + std::to_string(*failures) + " failed so far)" : "";
        // A known name is the user's headset, whatever answers for it: its lines count among
        // the clients', where a flood of forged announcements does not crowd them out.
        common::log_from_peer(
            common::PeerSource::Client, common::LogLevel::Error, hostname,
            "Could not initiate connection for " + hostname + ": " + result.error + count);
      }
    }
  }

  // The never-connected client to try next: only one waiting for a connection, at an address
  // not tried this pass.
  std::optional<DiscoveredCandidate> next_never_connected(
      const std::vector<common::IpAddress>& tried) {
    if (waiting_.empty()) return std::nullopt;
    const auto known = parts_.clients->clients();
    std::vector<DiscoveredCandidate> candidates;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const KnownClient* c = find_client(known, it->first);
      if (!c || !memory_.never_connected(it->first)) {
        it = waiting_.erase(it);
        continue;
      }
      if (c->connection_state == events::ConnectionState::Disconnected &&
          std::find(tried.begin(), tried.end(), it->second.address) == tried.end()) {
        candidates.push_back({it->first, it->second.address, it->second.repeated});
      }
      ++it;
    }
    auto ordered = memory_.order(std::move(candidates));
    if (ordered.empty()) return std::nullopt;
    waiting_.erase(ordered.front().hostname);
    return std::move(ordered.front());
  }

  // A handshake thread marks its client a moment after it starts: a client connected lately
  // (heard over both channels, or twice in a row) is not connected again meanwhile.
  bool recently_connected(const std::string& hostname) {
    return connected_lately(hostname) ||
           parts_.clients->connection_state(hostname) != events::ConnectionState::Disconnected;
  }
  bool connected_lately(const std::string& hostname) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(connected_,
                  [&](const auto& c) { return now - c.second >= options_.pass_interval; });
    return connected_.contains(hostname);
  }

  void attempt(std::stop_token stop, const DiscoveredCandidate& candidate) {
    if (recently_connected(candidate.hostname)) return;
    // No attempt, so no failure of the address either: tried again when heard again.
    if (!has_place(parts_, options_, candidate.hostname)) return;
    const auto started = std::chrono::steady_clock::now();
    auto connected =
        try_connect_client(stop, parts_, options_, {{candidate.address, candidate.hostname}});
    if (connected) {
      memory_.attempt_succeeded(candidate.address);
      connected_.emplace(candidate.hostname, started);
      return;
    }
    const auto failures = memory_.attempt_failed(candidate.address, options_.clock(), true);
    if (!failures) return;
    const std::string count =
        *failures > 1 ? " (" + std::to_string(*failures) + " attempts at new clients failed so far)"
                      : "";
    // The name and the address are anyone's: one line now and then over all of them.
    common::log_from_peer(common::PeerSource::Discovery, common::LogLevel::Error,
                          candidate.address.to_string(),
                          "Could not initiate connection for " + candidate.hostname + ": " +
                              connected.error().message + count);
  }

  ListenerParts& parts_;
  const ListenerOptions& options_;
  DiscoveryReader& reader_;
  DiscoveredClients memory_;
  std::map<std::string, Waiting> waiting_;  // never-connected trusted clients heard, by host
  std::map<std::string, std::chrono::steady_clock::time_point> connected_;  // host -> when
};

class AdbWiredLink : public WiredLink {
 public:
  explicit AdbWiredLink(common::Layout layout) : layout_(std::move(layout)) {}

  std::optional<std::filesystem::path> install_adb(std::string& error) override {
    auto adb = wired::download_and_install_adb(layout_);
    if (!adb) {
      error = adb.error().display();
      return std::nullopt;
    }
    return std::filesystem::path(*adb);
  }

  WiredCheck check_wired_client(const std::filesystem::path& adb, std::uint16_t control_port,
                                const WiredClientSettings& settings) override {
    auto status =
        wired::check_wired_client(adb.string(), control_port, settings.stream_port,
                                  settings.wired_client_type, settings.wired_client_autolaunch);
    if (!status) return {WiredCheck::Kind::Failed, status.error().display()};
    if (const auto& reason = status.value().not_ready) return {WiredCheck::Kind::NotReady, *reason};
    return {WiredCheck::Kind::Ready, {}};
  }

  void stop_adb_server(const std::filesystem::path& adb) override {
    wired::stop_adb_server(adb.string());
  }

 private:
  common::Layout layout_;
};

}  // namespace

std::shared_ptr<WiredLink> make_adb_wired_link(common::Layout layout) {
  return std::make_shared<AdbWiredLink>(std::move(layout));
}

void HandshakeOutcomes::streamed(const std::string& hostname, const common::IpAddress& address) {
  std::lock_guard lock(mutex_);
  handshake_over();
  outcomes_.push_back({hostname, address, Kind::Streamed});
  streaming_.emplace_back(hostname, address);
}

void HandshakeOutcomes::begun(const std::string& hostname) {
  std::lock_guard lock(mutex_);
  ++running_[hostname];
}

bool HandshakeOutcomes::running(const std::string& hostname) {
  std::lock_guard lock(mutex_);
  return running_.contains(hostname);
}

std::size_t HandshakeOutcomes::sessions() {
  std::lock_guard lock(mutex_);
  std::size_t sessions = 0;
  for (const auto& [hostname, count] : running_) sessions += count;
  return sessions;
}

void HandshakeOutcomes::handshake_started() {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  handshakes_.insert_or_assign(std::this_thread::get_id(), now);
}

std::optional<HandshakeOutcomes::Instant> HandshakeOutcomes::oldest_handshake() {
  std::lock_guard lock(mutex_);
  const auto oldest =
      std::min_element(handshakes_.begin(), handshakes_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (oldest == handshakes_.end()) return std::nullopt;
  return oldest->second;
}

void HandshakeOutcomes::handshake_over() {
  handshakes_.erase(std::this_thread::get_id());
}

void HandshakeOutcomes::standby(const std::string& hostname, const common::IpAddress& address) {
  std::lock_guard lock(mutex_);
  handshake_over();
  standby_.emplace_back(hostname, address);
}

void HandshakeOutcomes::ended(const std::string& hostname, const common::IpAddress& address) {
  std::lock_guard lock(mutex_);
  handshake_over();
  if (const auto it = running_.find(hostname); it != running_.end() && --it->second == 0) {
    running_.erase(it);
  }
  const std::pair key(hostname, address);
  if (const auto it = std::find(streaming_.begin(), streaming_.end(), key);
      it != streaming_.end()) {
    streaming_.erase(it);
    return;
  }
  auto kind = Kind::Failed;
  if (const auto it = std::find(standby_.begin(), standby_.end(), key); it != standby_.end()) {
    standby_.erase(it);
    kind = Kind::Standby;
  }
  if (failures_ >= kMaxFailures) return;
  ++failures_;
  outcomes_.push_back({hostname, address, kind});
}

std::vector<HandshakeOutcomes::Outcome> HandshakeOutcomes::take() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
  return std::exchange(outcomes_, {});
}

HandshakeThreads::~HandshakeThreads() {
  join_all();
}

void HandshakeThreads::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  const auto number = started_++;
  // The place first: once the thread runs, nothing can fail with it unnamed.
  auto& place = running_[number];
  try {
    place = std::thread([this, number, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), "quor-handshake");
      body();
      body = nullptr;  // the client's socket and the rest go before the wait below
      ended(number);
    });
  } catch (const std::system_error& e) {
    running_.erase(number);
    common::panic(std::string("Could not start a handshake thread: ") + e.what());
  }
}

void HandshakeThreads::ended(std::uint64_t number) {
  std::thread before;
  {
    std::lock_guard lock(mutex_);
    const auto it = running_.find(number);
    if (it == running_.end()) return;  // `join_all` took it and joins it
    before = std::exchange(ended_, std::move(it->second));
    running_.erase(it);
  }
  // `before` has ended its body; at most it is still joining the one that ended before it.
  if (before.joinable()) before.join();
}

void HandshakeThreads::join_all() {
  std::map<std::uint64_t, std::thread> running;
  std::thread ended;
  {
    std::lock_guard lock(mutex_);
    running.swap(running_);
    ended = std::move(ended_);
  }
  for (auto& [number, thread] : running) thread.join();
  if (ended.joinable()) ended.join();
}

sockets::Status try_connect_client(std::stop_token stop, ListenerParts& parts,
                                   const ListenerOptions& options,
                                   const ConnectCandidates& all_candidates) {
  ConnectCandidates candidates;
  std::map<std::string, bool> places;  // by host name
  for (const auto& [ip, hostname] : all_candidates) {
    const auto place = places.try_emplace(hostname, false);
    if (place.second) place.first->second = has_place(parts, options, hostname);
    if (place.first->second) candidates.emplace(ip, hostname);
  }
  if (candidates.empty()) {
    return sockets::SocketError::failed("No place for another client session");
  }
  std::vector<sockets::IpAddress> addresses;
  for (const auto& ip : common::collect_client_addresses(candidates)) {
    if (auto a = sockets::IpAddress::parse(ip.to_string())) addresses.push_back(*a);
  }
  if (addresses.empty()) return sockets::SocketError::failed("No usable address");
  auto halves = sockets::tcp_connect(addresses, options.control_port, options.connect_timeout,
                                     sockets::SocketBufferSize::default_size(),
                                     sockets::SocketBufferSize::default_size());
  if (!halves) return halves.error();
  const auto reached = peer_of(halves->recv->fd());
  const auto entry = reached ? candidates.find(*reached) : candidates.end();
  if (entry == candidates.end()) return sockets::SocketError::failed("unreachable");

  start_handshake(stop, parts, entry->second, std::move(*halves), *reached);
  return {};
}

bool is_client_streaming(ClientDirectory& clients, const std::string& hostname) {
  return clients.connection_state(hostname) == events::ConnectionState::Streaming;
}

void connection_listener_loop(std::stop_token stop, ListenerParts parts, ListenerOptions options) {
  pthread_setname_np(pthread_self(), "quor-listener");
  auto reader = start_discovery_reader(options.discovery);
  if (!reader) {
    log_line(common::LogLevel::Error,
             "Failed to create discovery socket: " + reader.error().message);
    return;
  }
  {
    WiredHolder wired(parts.wired);
    DiscoveredStep discovered(parts, options, **reader);
    while (!stop.stop_requested()) {
      // At most one connection per pass from the wired and manual steps; discovery may add
      // one per trusted announcement.
      switch (wired_step(stop, parts, options, wired)) {
        case Step::Connected:
        case Step::Sleep:
          sleep_unless_stopped(stop, options.pass_interval);
          continue;
        case Step::Next:
          break;
      }
      if (manual_step(stop, parts, options) == Step::Connected) {
        sleep_unless_stopped(stop, options.pass_interval);
        continue;
      }
      discovered.pass(stop);
      discovered.sleep(stop, options.pass_interval);
    }
    parts.handshake_threads->join_all();
  }
}

}  // namespace quor::server_core
