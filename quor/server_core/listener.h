// The connection listener: the thread of the core that looks for headset clients and opens
// their control connection. Each pass tries the wired client, then the clients with manual
// addresses, then the clients discovery found (only trusted ones), and hands every connected
// socket to a handshake thread of its own. Discovery is read on a thread of its own
// (`DiscoveryReader`), so that slow connection attempts never make it drop announcements.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
  std::string display_name;
  std::optional<common::IpAddress> stream_ip;  // the address it last streamed from, in any run
  // Its place in the order clients began and ended streaming (the latest is the highest);
  // nothing when it never streamed.
  std::optional<std::uint64_t> stream_sequence;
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
  // Under the write lock: removes the entries of `remove` that are still Disconnected, adds the
  // host untrusted with no manual addresses when it is missing, trusts it when `auto_trust`, and
  // returns whether it is trusted. The session is saved at most once.
  virtual bool add_discovered_client(const std::string& hostname, bool auto_trust,
                                     const std::vector<std::string>& remove = {}) = 0;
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

// The handshake threads the listener started and nobody joined yet: the running ones and at
// most one that ended. A thread's last step puts its own join handle in place of the one that
// ended before it and joins that one, so an ended thread's stack and mappings go back when the
// next one ends, however long before a new handshake starts; a peer that connects again and
// again leaves nothing behind. Its mutex is a leaf, taken to start a thread, by each thread as
// it ends, and at shutdown.
class HandshakeThreads {
 public:
  HandshakeThreads() = default;
  HandshakeThreads(const HandshakeThreads&) = delete;
  HandshakeThreads& operator=(const HandshakeThreads&) = delete;
  ~HandshakeThreads();

  // Never waits for a running thread (a headset streams on its handshake thread for its whole
  // session). A thread that cannot be started is fatal.
  void start(std::function<void()> body);
  // Joins every thread started so far, the running ones in start order. Never called on one of
  // them.
  void join_all();

 private:
  // On the thread numbered `number`, once its body returned.
  void ended(std::uint64_t number);

  std::mutex mutex_;
  std::uint64_t started_ = 0;
  std::map<std::uint64_t, std::thread> running_;  // by start number
  std::thread ended_;  // the last to end: joined by the next to end, or by `join_all`
};

// How much the clients discovery finds may take of the listener and the session file.
struct DiscoveryLimits {
  // Entries discovery added that have never connected; past this the oldest is removed.
  std::size_t max_never_connected = 16;
  // New entries one source address may add: a burst, then this many a second.
  double per_address_burst = 3;
  double per_address_per_second = 1;
  // New entries all addresses together may add, for floods from many (forged) addresses.
  double total_burst = 8;
  double total_per_second = 2;
  // Of the total, what names heard only once leave for names heard again from their address.
  double reserved_for_repeated = 2;
  // Connection attempts per pass at clients that never connected, one per address at most: each
  // may take the whole connect time-out. Clients that connected before do not wait for them.
  std::size_t attempts_per_pass = 4;
  // A known name's addresses remembered, and tried in one attempt; forged ones go first.
  std::size_t max_known_addresses = 64;
  // Back-off of an address whose attempt for a known name failed. One that answered and then
  // failed its handshake (it hung, or spoke garbage) waits this, doubling with each such
  // failure in a row up to the most, so hosts that answer and hang drop out. One where nobody
  // answered (refused, or silent for its share of the attempt) waits at most
  // `streamed_backoff`, as the address the name last streamed from does after any failure: a
  // forged datagram can carry the headset's own address while it is away, and forged silent
  // addresses cost only a share of an attempt. A standby answer is no failure.
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{64000};
  std::chrono::milliseconds streamed_backoff{2000};
  // Source addresses remembered; the one heard from longest ago makes room.
  std::size_t max_addresses = 256;
  // Failed attempts at one client that connected before: the first line, then every Nth.
  std::uint64_t failure_thinning = 100;
  // Lines a flood repeats from ever new addresses (refused new entries, failed attempts at
  // never-connected ones), each counted over all addresses: the first, then one with the count
  // at most this often.
  std::chrono::seconds flood_lines_every{10};
};

// The time an attempt at a client's control connection has; also the connection's receive
// time-out until the handshake splits it.
inline constexpr std::chrono::seconds kConnectTimeout{1};

// Client sessions the core runs at once, each holding its place from the start of its
// handshake to the end of its tear-down's join: enough for every headset of a household, few
// enough that hosts of the network cannot grow the core's threads and memory without a bound.
// Two of the places are kept: one for the wired client, one for the client that streamed last
// among those without a session (the user's headset coming back), so that clients that keep
// streaming cannot keep either of them out.
inline constexpr std::size_t kMaxClientSessions = 16;

struct ListenerOptions {
  DiscoveryOptions discovery;
  std::uint16_t control_port = sockets::kControlPort;
  std::chrono::nanoseconds connect_timeout = kConnectTimeout;
  // Checked before a client's control connection is opened: a client refused for want of a
  // place costs no handshake.
  std::size_t max_sessions = kMaxClientSessions;
  std::chrono::nanoseconds pass_interval = std::chrono::seconds(1);
  DiscoveryLimits discovery_limits;
  // The discovery limits run on it; read whenever announcements are taken in.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// How the handshakes the listener started went, for the listener to take in on its own
// thread: which clients reached Streaming, and from where (their names are known from then
// on, even when nothing is heard while they stream), and which handshakes ended without it,
// in standby or failed.
class HandshakeOutcomes {
 public:
  enum class Kind {
    Streamed,
    Standby,  // ended: the client answered that it is in standby, a live headset
    Failed,   // ended without reaching Streaming otherwise
  };
  struct Outcome {
    std::string hostname;
    common::IpAddress address;
    Kind kind = Kind::Failed;
  };
  using Instant = std::chrono::steady_clock::time_point;
  // Ended handshakes kept until the listener takes them; streamed clients are always kept.
  static constexpr std::size_t kMaxFailures = 256;

  // `clock` times the handshakes.
  explicit HandshakeOutcomes(std::function<Instant()> clock = std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}

  // By the listener, before it starts a handshake thread.
  void begun(const std::string& hostname);
  // Whether a handshake of the host has begun and not yet ended: until it has, how it went
  // cannot be known, whatever the client list says meanwhile.
  bool running(const std::string& hostname);
  // Handshakes begun and not yet ended, each with the session it became: the places taken.
  std::size_t sessions();

  // On a handshake thread as it starts: the handshake is under way until its client is
  // Streaming, it answers standby, or `ended`, whichever comes first.
  void handshake_started();
  // When the handshake under way the longest started; nothing while none is.
  std::optional<Instant> oldest_handshake();
  // By the handshake (on its thread), once its client is Streaming.
  void streamed(const std::string& hostname, const common::IpAddress& address);
  // By the handshake (on its thread), when its client answered that it is in standby.
  void standby(const std::string& hostname, const common::IpAddress& address);
  // By the handshake thread, when the handshake (and the session it became) is over.
  void ended(const std::string& hostname, const common::IpAddress& address);
  // Everything told since the last call, in order.
  std::vector<Outcome> take();

 private:
  // Under `mutex_`: the calling thread's handshake is no longer under way.
  void handshake_over();

  std::function<Instant()> clock_;
  std::mutex mutex_;
  std::map<std::thread::id, Instant> handshakes_;  // under way, by thread: one per session
  std::vector<Outcome> outcomes_;
  std::vector<std::pair<std::string, common::IpAddress>> streaming_;  // not yet ended
  std::vector<std::pair<std::string, common::IpAddress>> standby_;    // not yet ended
  std::map<std::string, std::size_t> running_;  // begun and not ended, by host name
  std::size_t failures_ = 0;
};

struct ListenerParts {
  std::shared_ptr<ClientDirectory> clients;
  std::shared_ptr<WiredLink> wired;  // none: no wired client is ever tried
  ClientHandshake handshake;
  std::shared_ptr<HandshakeThreads> handshake_threads;
  // The handshake must tell it when its client is Streaming.
  std::shared_ptr<HandshakeOutcomes> outcomes = std::make_shared<HandshakeOutcomes>();
};

// Candidate addresses in the order they are tried, each with the host it reaches.
using ConnectCandidates = std::map<common::IpAddress, std::string>;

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
