// The dashboard web server of the Quor core: HTTP/1.1 on all IPv4 interfaces at the session's
// `web_server_port`, the small API the dashboard program uses ("/api/ping", "/api/version",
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

struct WebServerOptions {
  DashboardServices services;
  // Request bodies are read whole; a larger one is refused.
  std::size_t max_body_bytes = 8u << 20;
  // A request's headers and body must arrive within this time, also between the requests of a
  // kept-alive connection.
  std::chrono::milliseconds request_timeout{30'000};
  // How often a WebSocket task looks for new messages when its queue was empty.
  std::chrono::milliseconds stream_poll_interval{5};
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

}  // namespace quor::web_server
