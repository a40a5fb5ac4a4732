#include "quor/server_core/listener.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/server_lists.h"
#include "quor/server_core/discovered_clients.h"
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

// The 1 s sleep after every discovered client is left out: one pass visits every announced
// client, and the attempt limits bound what a pass may spend.
void discovery_step(std::stop_token stop, ListenerParts& parts, const ListenerOptions& options,
                    DiscoveryListener& discovery, DiscoveredClients& memory) {
  const auto config = parts.clients->client_discovery();
  if (!config) return;
  auto found = poll_discovery(discovery);
  if (!found) {
    log_line(common::LogLevel::Warn, "UDP handshake listening error: " + found.error().message);
    return;
  }
  if (found->empty()) return;
  const auto now = options.clock();
  auto known = parts.clients->clients();
  memory.update(known, now);

  std::vector<DiscoveredCandidate> trusted;
  for (const auto& [hostname, address] : *found) {
    if (stop.stop_requested()) return;
    const bool listed = std::any_of(known.begin(), known.end(),
                                    [&](const KnownClient& c) { return c.hostname == hostname; });
    std::vector<std::string> removed;
    if (!listed) {
      if (!memory.admit(address, now)) {
        if (const auto refused = memory.refusal_to_log(address)) {
          log_line(common::LogLevel::Warn, "Ignoring clients announced from " +
                                               address.to_string() +
                                               ": more new ones than a few a second (" +
                                               std::to_string(*refused) + " so far)");
        }
        continue;
      }
      removed = memory.added(hostname, known, now);
    }
    const bool is_trusted =
        parts.clients->add_discovered_client(hostname, config->auto_trust_clients, removed);
    if (!listed) {
      std::erase_if(known, [&](const KnownClient& c) {
        return std::find(removed.begin(), removed.end(), c.hostname) != removed.end();
      });
      KnownClient entry;
      entry.hostname = hostname;
      entry.trusted = is_trusted;
      known.push_back(std::move(entry));
    }
    if (is_trusted) trusted.push_back({hostname, address});
  }

  for (const auto& candidate : memory.order(std::move(trusted))) {
    if (stop.stop_requested()) return;
    if (parts.clients->connection_state(candidate.hostname) !=
        events::ConnectionState::Disconnected) {
      continue;
    }
    auto connected =
        try_connect_client(stop, parts, options, {{candidate.address, candidate.hostname}});
    if (connected) {
      memory.attempt_succeeded(candidate.address);
    } else if (const auto failures = memory.attempt_failed(candidate.address, now)) {
      log_line(common::LogLevel::Error,
               "Could not initiate connection for " + common::escape_log_text(candidate.hostname) +
                   ": " + connected.error().message +
                   (*failures > 1 ? " (" + std::to_string(*failures) + " failures in a row)" : ""));
    }
  }
}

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

void HandshakeThreads::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  try {
    threads_.emplace_back([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "quor-handshake");
      body();
    });
  } catch (const std::system_error& e) {
    common::panic(std::string("Could not start a handshake thread: ") + e.what());
  }
}

void HandshakeThreads::join_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

sockets::Status try_connect_client(std::stop_token stop, ListenerParts& parts,
                                   const ListenerOptions& options,
                                   const ConnectCandidates& candidates) {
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

  auto body = [handshake = parts.handshake, stop, hostname = entry->second,
               socket = std::make_shared<sockets::ControlSocket>(
                   sockets::ControlSocket{std::move(*halves)}),
               address = *reached]() mutable {
    handshake(stop, std::move(hostname), std::move(*socket), address);
  };
  parts.handshake_threads->start(std::move(body));
  return {};
}

bool is_client_streaming(ClientDirectory& clients, const std::string& hostname) {
  return clients.connection_state(hostname) == events::ConnectionState::Streaming;
}

void connection_listener_loop(std::stop_token stop, ListenerParts parts, ListenerOptions options) {
  pthread_setname_np(pthread_self(), "quor-listener");
  auto discovery = open_discovery(options.discovery);
  if (!discovery) {
    log_line(common::LogLevel::Error,
             "Failed to create discovery socket: " + discovery.error().message);
    return;
  }
  {
    WiredHolder wired(parts.wired);
    DiscoveredClients memory(options.discovery_limits);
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
      discovery_step(stop, parts, options, *discovery, memory);
      sleep_unless_stopped(stop, options.pass_interval);
    }
    parts.handshake_threads->join_all();
  }
}

}  // namespace quor::server_core
