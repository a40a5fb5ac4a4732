// How the logs name the peer at the other end of a connection: its address, without the port,
// so that every connection of one machine counts as one peer when its lines are thinned.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <string>

namespace quor::web_server {

inline std::string peer_name(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("an unknown peer") : endpoint.address().to_string();
}

// A connection over a socket pair (`answer_connection`) has no address.
template <class Socket>
std::string peer_name(const Socket&) {
  return "a local socket";
}

template <class Protocol, class Executor, class RatePolicy>
std::string peer_name(const boost::beast::basic_stream<Protocol, Executor, RatePolicy>& stream) {
  return peer_name(stream.socket());
}

}  // namespace quor::web_server
