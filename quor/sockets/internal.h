#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "quor/sockets/sockets.h"

namespace quor::sockets {

bool log_enabled(LogLevel level);
void log(LogLevel level, std::string_view target, std::string_view message);

// The halves of a connected TCP socket, with its receive time-out and TCP_NODELAY set.
Result<Halves> tcp_halves(Fd connected, std::chrono::nanoseconds recv_timeout);
Status set_recv_timeout(int fd, std::chrono::nanoseconds timeout);
std::optional<IpAddress> peer_address(int fd);

}  // namespace quor::sockets
