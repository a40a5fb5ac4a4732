// The headset app's UDP port: one socket, a receive thread, and sends from any thread. The
// headset finds it through a Bonjour (Avahi) advertisement.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kestrova::encoder {

// A remote UDP address.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool operator==(const Endpoint& other) const;
  std::string text() const;  // "127.0.0.1:50000"
};

struct EndpointHash {
  std::size_t operator()(const Endpoint& e) const;
};

// Called on the receive thread for every datagram, or with an error text when receiving failed.
using DatagramHandler = std::function<void(const Endpoint& from, std::span<const std::uint8_t>)>;
using ReceiveErrorHandler = std::function<void(const std::string& error)>;

// One datagram given as a header and a body, sent as one without joining them first.
struct DatagramParts {
  std::span<const std::uint8_t> head, body;
};

class UdpService {
 public:
  virtual ~UdpService() = default;
  // Sends one datagram whole; returns 0 or an errno value. Safe from any thread.
  virtual int send(const Endpoint& to, std::span<const std::uint8_t> datagram) = 0;
  // Sends the datagrams in order in as few system calls as the socket allows, stopping at the
  // first that fails. Returns how many went out whole; `error` is 0, or the errno of the one
  // that failed. This default sends them one by one. Safe from any thread.
  virtual std::size_t sendBatch(const Endpoint& to, std::span<const DatagramParts> datagrams,
                                int& error);
  virtual std::uint16_t port() const = 0;
};

// Binds UDP `port` on every interface and starts the "torvenc-udp" receive thread; null with
// `error` set when the port cannot be had. The thread stops when the service is destroyed.
std::unique_ptr<UdpService> openUdpService(std::uint16_t port, DatagramHandler onDatagram,
                                           ReceiveErrorHandler onError, std::string& error);

// Advertises a service through Avahi for as long as it lives. Reports one line when published,
// or one line when no Avahi daemon can be reached (the link works without it).
class BonjourAdvertisement {
 public:
  virtual ~BonjourAdvertisement() = default;
};
std::unique_ptr<BonjourAdvertisement> advertiseBonjour(const std::string& name,
                                                       const std::string& type, std::uint16_t port);

}  // namespace kestrova::encoder
