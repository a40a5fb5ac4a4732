// The connection listener's view of the session store: the known clients and the connection
// settings, each read under the store's read lock, and discovered clients added under its write
// lock through the client-list actions (so every change is saved and announced).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quor/server_core/listener.h"
#include "quor/server_io/server_io.h"

namespace quor::server_core {

events::ConnectionState to_event_state(session::ConnectionState state);
common::IpAddress to_common_ip(const session::IpAddress& ip);

class SessionClientDirectory : public ClientDirectory {
 public:
  explicit SessionClientDirectory(server_io::SharedSessionStore& store) : store_(store) {}

  std::vector<KnownClient> clients() override;
  std::optional<events::ConnectionState> connection_state(const std::string& hostname) override;
  std::optional<session::DiscoveryConfig> client_discovery() override;
  WiredClientSettings wired_client_settings() override;
  bool add_discovered_client(const std::string& hostname, bool auto_trust,
                             const std::vector<std::string>& remove = {}) override;

 private:
  server_io::SharedSessionStore& store_;
};

// Whether the store's client list has the host in state `Streaming` (read lock for the lookup
// only): the loop test of every per-client thread.
bool is_client_streaming(server_io::SharedSessionStore& store, const std::string& hostname);

}  // namespace quor::server_core
