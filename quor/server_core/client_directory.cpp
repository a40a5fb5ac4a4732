/*
 * Serves the connection listener's client queries from the shared session store. Each query takes
 * the store's read lock and copies out what it needs, so nothing returned points into the store
 * after the lock is released. Adding a discovered client takes the write lock and builds only the
 * client-list actions that would change something, then applies them through `server_io`.
 */
#include "quor/server_core/client_directory.h"

namespace quor::server_core {

namespace {

// The caller must hold a read or write guard on the store. The returned pointer is only meaningful
// while that guard is held.
const session::ClientConnectionConfig* find_entry(const server_io::SessionStore& store,
                                                  const std::string& hostname) {
  const auto& clients = store.session.client_connections;
  auto it = clients.find(hostname);
  return it == clients.end() ? nullptr : &it->second;
}

}  // namespace

// Translates each session state to the event state of the same name.
events::ConnectionState to_event_state(session::ConnectionState state) {
  switch (state) {
    case session::ConnectionState::Disconnected:
      return events::ConnectionState::Disconnected;
    case session::ConnectionState::Connecting:
      return events::ConnectionState::Connecting;
    case session::ConnectionState::Connected:
      return events::ConnectionState::Connected;
    case session::ConnectionState::Streaming:
      return events::ConnectionState::Streaming;
    case session::ConnectionState::Disconnecting:
      return events::ConnectionState::Disconnecting;
  }
  // Reached only for a value outside the named enumerators, which is reported as `Disconnected`.
  return events::ConnectionState::Disconnected;
}

// Copies the address family flag and the raw address bytes unchanged.
common::IpAddress to_common_ip(const session::IpAddress& ip) {
  common::IpAddress out;
  out.v6 = ip.v6;
  out.octets = ip.bytes;
  return out;
}

// A snapshot: later changes to the store do not reach the returned list.
std::vector<KnownClient> SessionClientDirectory::clients() {
  auto store = store_.read();
  std::vector<KnownClient> out;
  for (const auto& [hostname, entry] : store->session.client_connections) {
    KnownClient c;
    c.hostname = hostname;
    c.display_name = entry.display_name;
    c.connection_state = to_event_state(entry.connection_state);
    c.trusted = entry.trusted;
    c.stream_sequence = entry.stream_sequence;
    for (const auto& ip : entry.manual_ips) c.manual_ips.push_back(to_common_ip(ip));
    if (entry.stream_ip) c.stream_ip = to_common_ip(*entry.stream_ip);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<events::ConnectionState> SessionClientDirectory::connection_state(
    const std::string& hostname) {
  auto store = store_.read();
  const auto* entry = find_entry(*store, hostname);
  if (!entry) return std::nullopt;
  return to_event_state(entry->connection_state);
}

std::optional<session::DiscoveryConfig> SessionClientDirectory::client_discovery() {
  auto store = store_.read();
  const auto* config = store->settings.connection.client_discovery.content();
  if (!config) return std::nullopt;
  // Returned by copy; empty when client discovery is switched off in the settings.
  return *config;
}

WiredClientSettings SessionClientDirectory::wired_client_settings() {
  auto store = store_.read();
  const auto& connection = store->settings.connection;
  return {connection.stream_port, connection.wired_client_type, connection.wired_client_autolaunch};
}

bool SessionClientDirectory::add_discovered_client(const std::string& hostname, bool auto_trust,
                                                   const std::vector<std::string>& remove) {
  auto store = store_.write();
  // Only what changes something: a known client announcing itself every second must not rewrite
  // the session file every second.
  std::vector<std::pair<std::string, events::ClientListAction>> actions;
  // Only other hosts that are known and `Disconnected` are removed. The announcing host itself,
  // and any client that is connecting or streaming, is left in place.
  for (const auto& name : remove) {
    const auto* entry = find_entry(*store, name);
    if (name != hostname && entry &&
        entry->connection_state == session::ConnectionState::Disconnected) {
      actions.emplace_back(name, events::client_list::RemoveEntry{});
    }
  }
  const auto* entry = find_entry(*store, hostname);
  if (!entry) actions.emplace_back(hostname, events::client_list::AddIfMissing{});
  // Trust is added only when asked for and the client is not already trusted; an unknown client
  // gets both an add and a trust action.
  if (auto_trust && !(entry && entry->trusted)) {
    actions.emplace_back(hostname, events::client_list::Trust{});
  }
  server_io::apply_client_list_actions(*store, actions);
  // Looked up again because the actions may have added the entry or changed its trust after the
  // first lookup.
  entry = find_entry(*store, hostname);
  return entry && entry->trusted;
}

bool is_client_streaming(server_io::SharedSessionStore& store, const std::string& hostname) {
  auto guard = store.read();
  const auto* entry = find_entry(*guard, hostname);
  return entry && entry->connection_state == session::ConnectionState::Streaming;
}

}  // namespace quor::server_core
