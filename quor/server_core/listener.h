// The connection listener: the one thread of the core that looks for headset clients and opens
// their control connection. Each pass tries the wired client, then the clients with manual
// addresses, then the clients discovery found (only trusted ones), and hands every connected
// socket to a handshake thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quor/common/layout.h"
#include "quor/common/packets.h"
#include "quor/events/events.h"
#include "quor/server_core/discovery.h"
#include "quor/session/settings_connection.h"
#include "quor/sockets/sockets.h"

namespace quor::server_core {

struct KnownClient {
  std::string hostname;
  events::ConnectionState connection_state = events::ConnectionState::Disconnected;
  bool trusted = false;
  std::vector<common::IpAddress> manual_ips;
};

struct WiredClientSettings {
  std::uint16_t stream_port = 9944;
  session::ClientFlavor wired_client_type;
  bool wired_client_autolaunch = true;
};

// The session's client list and connection settings as the listener uses them. Each call takes
// the session lock itself (read, or write where said) and releases it before returning, so the
// listener never holds it while connecting or checking the wired link.
class ClientDirectory {
 public:
  virtual ~ClientDirectory() = default;
  // Entries in the list's order.
  virtual std::vector<KnownClient> clients() = 0;
  virtual std::optional<events::ConnectionState> connection_state(const std::string& hostname) = 0;
  // Nothing while discovery is off.
  virtual std::optional<session::DiscoveryConfig> client_discovery() = 0;
  virtual WiredClientSettings wired_client_settings() = 0;
  // Under the write lock: adds the host untrusted with no manual addresses when it is missing,
  // trusts it when `auto_trust`, and returns whether it is trusted.
  virtual bool add_discovered_client(const std::string& hostname, bool auto_trust) = 0;
};

struct WiredCheck {
  enum class Kind { Ready, NotReady, Failed };
  Kind kind = Kind::NotReady;
  std::string text;  // the reason (not ready) or the failure
};

// The USB link to a headset through adb.
class WiredLink {
 public:
  virtual ~WiredLink() = default;
  // The installed adb tool's path, or the failure's text.
  virtual std::optional<std::filesystem::path> install_adb(std::string& error) = 0;
  virtual WiredCheck check_wired_client(const std::filesystem::path& adb,
                                        std::uint16_t control_port,
                                        const WiredClientSettings& settings) = 0;
  virtual void stop_adb_server(const std::filesystem::path& adb) = 0;
};

// The wired link through adb, with its own platform tools under the layout's executables folder
// when the search path has no adb.
std::shared_ptr<WiredLink> make_adb_wired_link(common::Layout layout);

// Runs on a thread of its own per connected client and owns the socket. `stop` is requested
// when the core shuts down.
using ClientHandshake =
    std::function<void(std::stop_token stop, std::string hostname, sockets::ControlSocket socket,
                       common::IpAddress address)>;

// The join handles of every handshake thread the listener started. Its mutex is a leaf: taken
// only to append a handle and at shutdown.
class HandshakeThreads {
 public:
  // A thread that cannot be started is fatal.
  void start(std::function<void()> body);
  // Joins every thread started so far, in start order.
  void join_all();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

struct ListenerOptions {
  DiscoveryOptions discovery;
  std::uint16_t control_port = sockets::kControlPort;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(1);
  std::chrono::nanoseconds pass_interval = std::chrono::seconds(1);
};

struct ListenerParts {
  std::shared_ptr<ClientDirectory> clients;
  std::shared_ptr<WiredLink> wired;  // none: no wired client is ever tried
  ClientHandshake handshake;
  std::shared_ptr<HandshakeThreads> handshake_threads;
};

// Candidate addresses in the order they are tried, each with the host it reaches.
using ConnectCandidates = std::vector<std::pair<common::IpAddress, std::string>>;

// The listener thread's body; returns when `stop` is requested, after joining every handshake
// thread it started.
void connection_listener_loop(std::stop_token stop, ListenerParts parts, ListenerOptions options);

// Opens the control connection to the first candidate that answers within the connect time-out
// (shared equally among them) and starts its handshake thread.
sockets::Status try_connect_client(std::stop_token stop, ListenerParts& parts,
                                   const ListenerOptions& options,
                                   const ConnectCandidates& candidates);

// Whether the client list has the host in state `Streaming`; the loop test of every per-client
// thread.
bool is_client_streaming(ClientDirectory& clients, const std::string& hostname);

}  // namespace quor::server_core
