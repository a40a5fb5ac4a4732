// The dashboard web server of the Quor core: HTTP/1.1, and HTTP/2 for clients that open the
// connection with its preface, on all IPv4 interfaces at the session's `web_server_port`; the
// small API the dashboard program uses ("/api/ping", "/api/version",
// "/api/average-video-latency-ms", "/api/set-buttons", "/api/dashboard-request") and two
// one-way WebSocket streams ("/api/events", "/api/video-mirror"). It runs only as tasks of the
// core's runtime and ends with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/events/events.h"

namespace boost::asio {
class thread_pool;
}

namespace quor::server_core {
struct ConnectionContext;
}

namespace quor::web_server {

// What the dashboard's driver and firewall requests reach outside the core. An unset function
// behaves as a failing one.
struct DashboardServices {
  // Writes and runs the firewall rules script; the failure code when it did not succeed.
  std::function<std::optional<int>(events::FirewallRuleChange)> write_firewall_rules;
  // Adds (`add` true) or removes driver folders in SteamVR's path file; the error's text.
  std::function<std::optional<std::string>(const std::vector<std::filesystem::path>& folders,
                                           bool add)>
      update_external_drivers;
  // SteamVR's registered driver folders in file order; nothing when they cannot be read.
  std::function<std::optional<std::vector<std::filesystem::path>>()> external_drivers_list;
};

// The firewall rules script and SteamVR's path file of this machine: what the dashboard's
// requests reach for a core started by the bridge or through the C interface.
DashboardServices system_dashboard_services();

struct WebServerOptions {
  DashboardServices services;
  // Request bodies are read whole; a larger one is refused.
  std::size_t max_body_bytes = 8u << 20;
  // A request's headers and body must arrive within this time, also between the requests of a
  // kept-alive connection.
  std::chrono::milliseconds request_timeout{30'000};
  // But a new connection's first request headers must arrive within this shorter time.
  std::chrono::milliseconds first_request_timeout{5'000};
  // How often a WebSocket task looks for new messages when its queue was empty.
  std::chrono::milliseconds stream_poll_interval{5};
  // Open event-stream and video-mirror sockets together; a WebSocket asked for beyond this is
  // answered 503. A dashboard holds two.
  std::size_t max_viewers = 32;
  // Of those, the places only this machine's own connections may take: two dashboards' streams.
  std::size_t viewers_kept_for_this_machine = 4;
  // Live connections, viewers among them. A connection beyond this takes the place of one from
  // the address holding the most (its own when that would be it, unless it is this machine's),
  // never a viewer's nor, for a connection from elsewhere, one of this machine's; with none to
  // take it is closed itself.
  std::size_t max_connections = 64;
};

// Starts the server as tasks of `pool` with the core's context (the `CoreOptions` seam). The
// port is read once from the context's session store; a port that cannot be bound is reported
// through the fatal-error hook and the core goes on without a web server.
void start_web_server(boost::asio::thread_pool& pool,
                      std::shared_ptr<server_core::ConnectionContext> context,
                      const WebServerOptions& options = {});

// `start_web_server` with these options, in the form `CoreOptions::start_web_server` takes.
std::function<void(boost::asio::thread_pool&, std::shared_ptr<server_core::ConnectionContext>)>
web_server_starter(WebServerOptions options = {});

// Serves one connection whose client sent `received` and then closed its sending side, with the
// server's own connection code over a socket pair instead of the network; returns every byte the
// server sent. HTTP/1.1 and HTTP/2 requests, their bodies and WebSocket handshakes all go
// through it, so a fuzz target reaches the request parsing from here.
std::string answer_connection(std::string_view received,
                              std::shared_ptr<server_core::ConnectionContext> context,
                              const WebServerOptions& options = {});

}  // namespace quor::web_server
