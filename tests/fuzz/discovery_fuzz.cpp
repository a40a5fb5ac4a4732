// libFuzzer target for client discovery as the connection listener meets it: datagrams sent
// over loopback to the real discovery socket, and resolved mDNS services whose TXT record data
// Avahi parses, both taken in by one poll. Whatever arrives, the poll succeeds, never yields the
// USB link's own entry, and every TXT value it keeps is UTF-8.
#include <arpa/inet.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "quor/common/logging.h"
#include "quor/common/wire.h"
#include "quor/server_core/discovery.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace quor;
using namespace quor::server_core;
using kestrova::fuzz::check;
using kestrova::fuzz::FuzzInput;
using kestrova::fuzz::text_of;

class NoBrowse final : public MdnsBrowse {};

// Every level is let through, so the warnings that carry the peer's text are built, then
// dropped here.
class DropLogger final : public common::Logger {
 public:
  void log(common::LogLevel, std::string_view, std::string_view) override {}
};

// The listener over a socket of our own, so the fuzzer can see whether datagrams still wait;
// the sending end of the mDNS channel stands for Avahi's thread.
struct Rig {
  int fd = -1;
  int sender = -1;
  sockaddr_in to{};
  sockets::ChannelSender<MdnsEvent> mdns;
  std::unique_ptr<DiscoveryListener> listener;
};

Rig& rig() {
  static Rig* r = [] {
    auto* made = new Rig;
    common::set_logger(std::make_shared<DropLogger>());
    common::set_max_level(static_cast<int>(common::LogLevel::Trace));
    made->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    made->to.sin_family = AF_INET;
    made->to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof made->to;
    if (::bind(made->fd, reinterpret_cast<const sockaddr*>(&made->to), sizeof made->to) != 0 ||
        ::getsockname(made->fd, reinterpret_cast<sockaddr*>(&made->to), &length) != 0) {
      kestrova::fuzz::fail("cannot bind the discovery socket");
    }
    auto [sender, receiver] = sockets::make_channel<MdnsEvent>();
    made->mdns = std::move(sender);
    made->listener = std::make_unique<DiscoveryListener>(sockets::Fd(made->fd), std::move(receiver),
                                                         std::make_unique<NoBrowse>());
    made->sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return made;
  }();
  return *r;
}

// Bytes of a TXT record as they come off the wire, parsed by Avahi itself.
std::map<std::string, std::string> txt_from(std::span<const std::uint8_t> rdata) {
  AvahiStringList* list = nullptr;
  if (avahi_string_list_parse(rdata.data(), rdata.size(), &list) != 0) return {};
  auto properties = mdns_txt_properties(list);
  avahi_string_list_free(list);
  return properties;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& r = rig();
  FuzzInput in(data, size);
  int datagrams = 0;
  while (!in.empty()) {
    const std::uint8_t kind = in.byte();
    if (kind % 2 == 0) {
      const auto d = in.piece();
      ::sendto(r.sender, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&r.to),
               sizeof r.to);
      ++datagrams;
      continue;
    }
    MdnsEvent event;
    event.kind = kind & 2 ? MdnsEvent::Kind::ServiceResolved : MdnsEvent::Kind::Other;
    event.hostname = std::string(text_of(in.piece()));
    event.txt = txt_from(in.piece());
    for (const auto& [key, value] : event.txt) {
      check(common::valid_utf8(value), "a TXT value that is not UTF-8 was kept");
    }
    const std::uint8_t addresses = in.byte() % 3;
    for (std::uint8_t i = 0; i < addresses; ++i) {
      common::IpAddress address = common::IpAddress::v4(127, 0, 0, in.byte());
      if (kind & 4) {
        address.v6 = true;
        auto bytes = in.take(16);
        std::copy(bytes.begin(), bytes.end(), address.octets.begin());
      }
      event.addresses.push_back(address);
    }
    r.mdns.send(std::move(event));
  }

  // Polls until the socket holds nothing more, so no datagram is left for the next input.
  for (int polls = 0; polls < datagrams + 2; ++polls) {
    auto found = poll_discovery(*r.listener);
    check(found.ok(), "the poll failed while the socket and the browse were fine");
    check(!found->contains(std::string(kWiredClientHostname)),
          "an announcement claimed the USB link's entry");
    int waiting = 0;
    if (::ioctl(r.fd, FIONREAD, &waiting) != 0 || waiting == 0) {
      break;
    }
  }
  return 0;
}
