// How headset clients are found: the fixed-size announcement datagram on UDP port 9943 and
// the "_quor._tcp" mDNS service (through Avahi). Discovery only finds clients and warns about
// incompatible versions; trusting and connecting them is the connection listener's business.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quor/common/packets.h"
#include "quor/sockets/channel.h"
#include "quor/sockets/sockets.h"

struct sockaddr_storage;
struct AvahiStringList;

namespace quor::server_core {

inline constexpr std::uint16_t kDiscoveryPort = 9943;
inline constexpr std::string_view kMdnsServiceType = "_quor._tcp";
// The client list entry that stands for the headset on the USB cable. Only the bridge's
// session-file patch creates it; an announcement naming it is never believed.
inline constexpr std::string_view kWiredClientHostname = "client.wired";

// The announcement datagram (little-endian): "QUOR", 12 zero bytes, the protocol id (u64) at
// 16 and the host name at 24 (UTF-8, NUL-padded to 32 bytes).
inline constexpr std::size_t kDiscoveryPacketSize = 56;
inline constexpr std::size_t kDiscoveryProtocolIdOffset = 16;
inline constexpr std::size_t kDiscoveryHostnameOffset = 24;
inline constexpr std::size_t kDiscoveryHostnameSize = 32;
static_assert(kDiscoveryHostnameOffset + kDiscoveryHostnameSize == kDiscoveryPacketSize);
static_assert(kDiscoveryProtocolIdOffset + 8 == kDiscoveryHostnameOffset);

using DiscoveryPacket = std::array<std::uint8_t, kDiscoveryPacketSize>;

// What a headset sends. A host name longer than 32 bytes is cut (test clients only).
DiscoveryPacket encode_discovery_packet(std::uint64_t protocol_id, std::string_view hostname);

struct Announcement {
  std::uint64_t protocol_id = 0;
  std::string hostname;  // trailing NULs removed
};

enum class DatagramKind { Current, CurrentBadHostname, OldClient, Unrelated };

// Reads one received datagram. Anything shorter than the full layout is never a current
// announcement, and only the received bytes are looked at.
DatagramKind classify_discovery_datagram(std::span<const std::uint8_t> datagram,
                                         Announcement* out = nullptr);

// True when the protocol text names a nightly build ("-dev" anywhere).
bool is_dev_protocol(std::string_view protocol);

// What the mDNS browser reports. Only resolved services matter to discovery.
struct MdnsEvent {
  enum class Kind { ServiceResolved, Other };
  Kind kind = Kind::Other;
  std::string hostname;                      // the resolved service record's host
  std::vector<common::IpAddress> addresses;  // no order of preference
  // TXT properties that are present; one without a value or with a value that is not UTF-8
  // reads as the empty text.
  std::map<std::string, std::string> txt;
};

// The TXT record of a resolved service as `MdnsEvent::txt` holds it.
std::map<std::string, std::string> mdns_txt_properties(AvahiStringList* txt);

// Keeps a running browse alive; the browse delivers into the channel it was given.
class MdnsBrowse {
 public:
  virtual ~MdnsBrowse() = default;
};
using StartMdnsBrowse = std::function<sockets::Result<std::unique_ptr<MdnsBrowse>>(
    sockets::ChannelSender<MdnsEvent> events)>;

// Browses `kMdnsServiceType` through the Avahi daemon on Avahi's own thread. Without a daemon
// it logs one line and waits for one, so the datagram channel keeps working alone.
sockets::Result<std::unique_ptr<MdnsBrowse>> start_avahi_browse(
    sockets::ChannelSender<MdnsEvent> events);

struct DiscoveryOptions {
  // Tests bind 127.0.0.1 and a free port; the product listens on every IPv4 interface.
  common::IpAddress bind_address = common::IpAddress::v4(0, 0, 0, 0);
  std::uint16_t port = kDiscoveryPort;
  StartMdnsBrowse start_browse = start_avahi_browse;
};

// Owned by the connection listener's thread; never shared.
class DiscoveryListener {
 public:
  DiscoveryListener(sockets::Fd socket, sockets::ChannelReceiver<MdnsEvent> events,
                    std::unique_ptr<MdnsBrowse> browse);
  DiscoveryListener(DiscoveryListener&&) noexcept = default;
  DiscoveryListener& operator=(DiscoveryListener&&) noexcept = default;
  ~DiscoveryListener();

  std::uint16_t local_port() const;

 private:
  friend sockets::Result<std::multimap<std::string, common::IpAddress>> poll_discovery(
      DiscoveryListener& listener, std::size_t max_reads);
  friend class DiscoveryReader;
  sockets::Fd socket_;
  DiscoveryPacket buffer_{};
  sockets::ChannelReceiver<MdnsEvent> events_;
  bool events_closed_ = false;
  // Last, so it is destroyed first: the browse's thread stops before its queue goes.
  std::unique_ptr<MdnsBrowse> browse_;
};

// An IPv4-mapped IPv6 address reads as its IPv4 form.
common::IpAddress ip_address_from(const sockaddr_storage& address);

// Binds the UDP socket (non-blocking) and starts the mDNS browse.
sockets::Result<DiscoveryListener> open_discovery(DiscoveryOptions options = {});

// Datagrams, and mDNS events, one poll reads at most: a flood cannot keep a poll going, and
// what one poll found stays small.
inline constexpr std::size_t kMaxDiscoveryReads = 1024;

// Reads both channels without waiting, at most `max_reads` datagrams and as many mDNS events:
// host name -> address of every client announced since the last poll, once per name and
// address (a name heard from two addresses is listed with both, datagrams' first; a forged
// announcement cannot take a headset's address away). Warnings about bad or incompatible
// announcements are the sender's doing and are thinned as such. One bad datagram or service is
// logged and skipped, never the whole poll; an error is a socket failure or the mDNS browse
// ending (reported once, after which only datagrams are read).
sockets::Result<std::multimap<std::string, common::IpAddress>> poll_discovery(
    DiscoveryListener& listener, std::size_t max_reads = kMaxDiscoveryReads);

// A headset announces itself once a second. Announcements of a name from one address this far
// apart, give or take the leeway, are in a row; an address picked at random for each forged
// datagram is heard again that soon only now and then, and twice in a row hardly ever.
inline constexpr std::chrono::milliseconds kAnnouncementInterval{1000};
inline constexpr std::chrono::milliseconds kAnnouncementLeeway{300};

// A client announced since the last `take`. `repeated` when the same host name came from the
// same address before, however long ago: a headset announces itself every second, a forged name
// rarely twice. `in_a_row` counts the announcements heard from there in a row, this one
// included: 1 the first time, and after a gap; `off_interval`, for one in a row, is how far its
// gap to the one before was from `kAnnouncementInterval` (a headset's timer keeps it small).
struct HeardClient {
  std::string hostname;
  common::IpAddress address;
  bool repeated = false;
  std::uint32_t in_a_row = 1;
  std::chrono::milliseconds off_interval{0};
};

// How much what was heard from an address looks like a headset's announcements, which come
// once a second: heard once (0), heard again (1), at two announcements in a row (2), at three or
// more (3). Forged datagrams from addresses picked at random are heard again now and then, the
// more so the fewer addresses they are picked from, but at announcements in a row hardly ever.
inline int announcement_regularity(bool repeated, std::uint32_t in_a_row) {
  return in_a_row >= 3 ? 3 : in_a_row == 2 ? 2 : repeated ? 1 : 0;
}

// What a fixed table remembers of recent announcements, by host name and address: whether one
// came from there before, and how many came in a row. A salt keeps forged names from aiming at
// a headset's place; each place has two ways, so a flood of new names seldom pushes out an
// announcement a second old. Time is always the caller's `now`.
class RecentAnnouncements {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Of two ways each, 65,536 announcements in 1 MiB: at 2,300 new names a second, 99.7 % of
  // them are still there a second later.
  static constexpr std::size_t kPlaces = std::size_t{1} << 15;

  explicit RecentAnnouncements(Instant now);
  // Notes an announcement; `hostname`, `address`, `repeated` and `in_a_row` of the result. One
  // heard again sooner than an announcement interval (less the leeway) is the same
  // announcement again, or a sender's burst: it changes nothing.
  HeardClient heard(std::string hostname, const common::IpAddress& address, Instant now);

 private:
  struct Entry {
    std::uint64_t key = 0;    // 0: empty
    std::uint32_t at_ms = 0;  // since `start_`, wrapping
    std::uint16_t in_a_row = 0;
    std::uint16_t off_ms = 0;  // `off_interval` of the last one in a row
  };
  std::vector<Entry> entries_;  // `kPlaces` places of two ways each
  std::string salt_;
  Instant start_;
};

// Drains both channels on a thread of its own, as soon as anything arrives, so that nothing the
// connection listener waits for (an attempt at an address that never answers takes its whole
// time-out) lets the socket's receive buffer overflow and drop real announcements. What it hears
// waits for `take`, bounded for names heard once, heard again and heard in a row each: names of
// one kind, however many, never push out those of another.
class DiscoveryReader {
 public:
  struct Heard {
    std::vector<HeardClient> clients;
    std::vector<std::string> errors;  // failed polls, oldest first
  };

  // Names heard once, names heard again, and names heard at announcements in a row, kept until
  // the next `take`: a flood of names heard again long after cannot push out a headset's.
  static constexpr std::size_t kMaxHeardOnce = 4096;
  static constexpr std::size_t kMaxHeardAgain = 1024;
  static constexpr std::size_t kMaxHeardInARow = 1024;
  static constexpr std::size_t kMaxErrors = 8;

  explicit DiscoveryReader(DiscoveryListener listener);
  // Stops and joins the thread.
  ~DiscoveryReader();
  DiscoveryReader(const DiscoveryReader&) = delete;
  DiscoveryReader& operator=(const DiscoveryReader&) = delete;

  std::uint16_t local_port() const { return listener_.local_port(); }

  // Everything heard since the last call (one entry per host name and address), without waiting.
  Heard take();

 private:
  void run(std::stop_token stop);
  // Once, heard again, in a row: which of the bounds of `heard_` an entry counts against.
  static std::size_t kind(const HeardClient& h) {
    return static_cast<std::size_t>(std::min(announcement_regularity(h.repeated, h.in_a_row), 2));
  }

  DiscoveryListener listener_;
  RecentAnnouncements recent_;  // reader thread only
  std::mutex mutex_;
  // Keyed by host name and address; `mutex_`.
  std::map<std::pair<std::string, common::IpAddress>, HeardClient> heard_;
  std::array<std::size_t, 3> kept_{};  // entries of `heard_` of each kind; `mutex_`
  std::vector<std::string> errors_;    // `mutex_`
  // Last, so the thread stops before what it uses goes.
  std::jthread thread_;
};

// Opens discovery and starts reading it.
sockets::Result<std::unique_ptr<DiscoveryReader>> start_discovery_reader(
    DiscoveryOptions options = {});

}  // namespace quor::server_core
