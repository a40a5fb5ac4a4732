/*
 * Keeps the core's session record in memory and in session.json. Loading recovers from unreadable,
 * unparsable and older files by falling back to a default session or merging into one. Every
 * change then goes through the JSON form, the client-list actions or a direct edit, followed by
 * the list's limits, an atomic save and a Session event. Client-list actions run on a copy of the
 * list that replaces the store's only when something changed, so a batch costs one save and one
 * announcement at most. keep_within_limits enforces the per-entry bounds and the entry count,
 * using stream_sequence and the in-memory added_order to choose what goes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/wire.h"
#include "quor/events/session_log.h"
#include "quor/server_io/files.h"
#include "quor/server_io/server_io.h"

namespace quor::server_io {

namespace {

using common::LogLevel;
using session::Json;

// Every message of this file is logged under this target, the one load_session's contract names.
constexpr std::string_view kTarget = "quor_server_io";

void log(LogLevel level, const std::string& message) {
  common::log(level, kTarget, message);
}

// Reads the whole file as bytes. It returns nullopt when the file cannot be opened, a read fails,
// or the bytes are not valid UTF-8; load_session then treats the file like a missing one and
// starts from the default session.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !common::valid_utf8(text)) return std::nullopt;
  return text;
}

// A copy beside the session file, as private as the file itself (it names the same clients and
// addresses); failures are ignored.
void write_copy(const std::filesystem::path& session_file, const char* name,
                std::string_view text) {
  struct stat st {};
  // The copy takes the session file's permission bits (07777 keeps the permission, setuid, setgid
  // and sticky bits of st_mode). When the file cannot be stat'ed, the copy gets owner read and
  // write only.
  const mode_t mode = ::stat(session_file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0600;
  (void)write_file_atomically(session_file.parent_path() / name, text, mode);
}

// Brings every entry within the bounds of one entry, then removes entries past the limits
// (`ClientListLimits` says which, in which order); true when anything changed. `added` are kept
// whatever their place.
bool keep_within_limits(SessionStore& store, session::ClientConnections& clients,
                        const std::set<std::string>& added = {});

void announce(const session::SessionConfig& session) {
  // Every change is announced with the whole session in its JSON form, not only what changed.
  events::emit_event(events::Session{session::write(session)});
}

session::ConnectionState to_session_state(events::ConnectionState s) {
  switch (s) {
    case events::ConnectionState::Disconnected:
      return session::ConnectionState::Disconnected;
    case events::ConnectionState::Connecting:
      return session::ConnectionState::Connecting;
    case events::ConnectionState::Connected:
      return session::ConnectionState::Connected;
    case events::ConnectionState::Streaming:
      return session::ConnectionState::Streaming;
    case events::ConnectionState::Disconnecting:
      return session::ConnectionState::Disconnecting;
  }
  // Reached only by a value outside the listed enumerators; such a state reads as Disconnected.
  return session::ConnectionState::Disconnected;
}

session::IpAddress to_session_ip(const common::IpAddress& ip) {
  session::IpAddress out;
  out.v6 = ip.v6;
  out.bytes = ip.octets;
  return out;
}

// The first addresses given, as many as an entry keeps.
session::IpAddressSet to_ip_set(const std::vector<common::IpAddress>& ips) {
  session::IpAddressSet set;
  for (const auto& ip : ips) {
    // The size is checked before each insert, and a repeated address adds nothing to the set, so
    // duplicates use up no place: with a bound of 2, addresses A, A, B would keep A and B.
    if (set.size() == session::kMaxManualIps) break;
    set.insert(to_session_ip(ip));
  }
  return set;
}

std::string bounded_display_name(std::string_view name) {
  return std::string(session::cut_at_character_end(name, session::kMaxDisplayNameBytes));
}

// Brings every entry within the bounds of one entry (see `ClientListLimits`); true when any
// changed.
bool bound_entries(session::ClientConnections& clients) {
  // An over-long host name cannot be shortened, since it is the entry's key, so the whole entry
  // goes.
  const auto erased = std::erase_if(
      clients, [](const auto& client) { return client.first.size() > session::kMaxHostnameBytes; });
  bool changed = erased > 0;
  for (auto& [hostname, entry] : clients) {
    if (entry.display_name.size() > session::kMaxDisplayNameBytes) {
      entry.display_name = bounded_display_name(entry.display_name);
      changed = true;
    }
    if (entry.manual_ips.size() > session::kMaxManualIps) {
      // The set is ordered, so the addresses kept are the first kMaxManualIps in its order, and
      // the rest are erased.
      entry.manual_ips.erase(std::next(entry.manual_ips.begin(), session::kMaxManualIps),
                             entry.manual_ips.end());
      changed = true;
    }
  }
  return changed;
}

std::string segment_text(const events::PathStep& step, bool quoted) {
  // An index step prints as "[3]" either way. A name step is quoted only in error messages, so
  // path_text shows names bare.
  if (const auto* index = std::get_if<std::uint64_t>(&step)) {
    return "[" + std::to_string(*index) + "]";
  }
  const auto& name = std::get<std::string>(step);
  return quoted ? "\"" + name + "\"" : name;
}

// The node `path` names inside `root`, or the error text.
std::variant<Json*, std::string> find_node(Json& root, const std::vector<events::PathStep>& path) {
  // Walks one step at a time. An index matches only an array with more elements than the index,
  // and a name matches only an object holding that key; any other pairing fails. For {"a":[1]},
  // the path [a, [1]] ends in "From path [a, [1]]: segment [1] not found".
  Json* node = &root;
  for (const auto& step : path) {
    Json* next = nullptr;
    if (const auto* index = std::get_if<std::uint64_t>(&step)) {
      if (node->is_array() && node->size() > *index) next = &node->at(*index);
    } else if (node->is_object()) {
      auto it = node->find(std::get<std::string>(step));
      if (it != node->end()) next = &it.value();
    }
    if (!next) {
      return "From path " + path_text(path) + ": segment " + segment_text(step, true) +
             " not found";
    }
    node = next;
  }
  // The pointer points into root, so it is valid only while root is left unchanged.
  return node;
}

}  // namespace

std::string path_text(const std::vector<events::PathStep>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ", ";
    out += segment_text(path[i], false);
  }
  return out + "]";
}

// finish is the one exit of every path below. It bounds the entries, derives the settings from the
// session, and records the file path so later changes are saved there.
SessionStore load_session(const std::optional<std::filesystem::path>& session_file_path) {
  auto finish = [&](session::SessionConfig session) {
    // A file from before the bounds may hold entries past them; it is rewritten with the next
    // change.
    (void)bound_entries(session.client_connections);
    session::Settings settings = session::session_to_settings(session);
    SessionStore store;
    store.settings = std::move(settings);
    store.session = std::move(session);
    store.session_file_path = session_file_path;
    return store;
  };
  // Without a path the store is in memory only, and no file is read or written.
  if (!session_file_path) return finish(session::default_session());
  const auto& path = *session_file_path;

  std::error_code ec;
  // Failure to create the folder is ignored here; reading then fails and the default session is
  // used.
  std::filesystem::create_directories(path.parent_path(), ec);
  // Saves cut short by a killed process leave their temporary files behind.
  remove_stale_temporaries(path);

  std::optional<std::string> text = read_utf8_file(path);
  // An empty file counts as missing, so a fresh default session is used and nothing is copied
  // aside.
  if (!text || text->empty()) return finish(session::default_session());

  Json parsed;
  try {
    parsed = session::parse_json_text(*text);
  } catch (const std::exception& e) {
    log(LogLevel::Error,
        "Failed to load session.json. Its contents will be reset and the original file content "
        "stored as session_invalid.json. See error message below for details:\n" +
            std::string(e.what()));
    write_copy(path, "session_invalid.json", *text);
    return finish(session::default_session());
  }

  // A file that reads as the current session shape is used as it is, with no copy and no rewrite.
  try {
    return finish(session::read<session::SessionConfig>(parsed));
  } catch (const std::exception&) {
    // Not a current session: carried forward below.
  }

  // This covers anything that parses as JSON but not as a session. The text is kept aside, and the
  // values it still holds are merged over a default session.
  write_copy(path, "session_old.json", *text);
  session::SessionConfig session = session::default_session();
  session::MergeOutcome outcome = session::merge_session_from_json(session, parsed);
  // One line says how the load went, with every value that fell back; the texts quote the
  // file, so they are kept to that line.
  std::string fallbacks;
  for (const auto& note : outcome.notes) {
    fallbacks += fallbacks.empty() ? ". Kept from a fresh session: " : "; ";
    fallbacks += common::escape_log_text(note);
  }
  if (outcome.error) {
    log(LogLevel::Error,
        "Error while extrapolating session. Old session.json is stored as session_old.json. " +
            common::escape_log_text(*outcome.error) + fallbacks);
  } else {
    log(LogLevel::Info,
        "Session extrapolated successfully. Old session.json is stored as session_old.json" +
            fallbacks);
  }
  (void)bound_entries(session.client_connections);
  (void)save_session_file(session, path);
  return finish(std::move(session));
}

Status save_session_file(const session::SessionConfig& session, const std::filesystem::path& path) {
  std::string buffer;
  try {
    // dump(2) gives the two-space indent and adds no trailing newline. A throw while serialising
    // becomes the error text.
    buffer = session::write(session).dump(2);
  } catch (const std::exception& e) {
    return Status{std::string("Failed to write the session as JSON: ") + e.what()};
  }
  return write_file_atomically(path, buffer);
}

Status set_session_values(SessionStore& store, std::vector<events::PathValuePair> pairs) {
  // Edits are made on a JSON copy, so a failing path, or a result that does not read back as a
  // session, returns before the store is touched. Pairs apply in order, so a later pair can
  // overwrite, or reach into, a value an earlier one set.
  Json value = session::write(store.session);
  for (auto& pair : pairs) {
    auto found = find_node(value, pair.path);
    if (auto* error = std::get_if<std::string>(&found)) return Status{std::move(*error)};
    *std::get<Json*>(found) = std::move(pair.value);
  }
  session::SessionConfig edited;
  try {
    edited = session::read<session::SessionConfig>(std::move(value));
  } catch (const std::exception& e) {
    return Status{e.what()};
  }
  store.settings = session::session_to_settings(edited);
  store.session = std::move(edited);
  (void)keep_within_limits(store, store.session.client_connections);
  // With a file path, a failed save is returned as the status, and no event is sent.
  if (store.session_file_path) {
    Status saved = save_session_file(store.session, *store.session_file_path);
    if (!saved.ok()) return saved;
  }
  announce(store.session);
  return {};
}

namespace {

// The wired client's entry, which the limits never remove.
constexpr std::string_view kWiredHostname = "client.wired";
// The display name that AddIfMissing gives every entry it adds. The limits remove entries still
// carrying it before named ones.
constexpr std::string_view kUnnamedClient = "Unknown";

// The next place in the count of streaming moments: after every entry's. A count a dashboard
// edit pushed to the top is first renumbered, keeping the order.
std::uint64_t next_stream_sequence(session::ClientConnections& clients) {
  // Example: sequences 3 and 7 give 8. Sequences 3 and the largest uint64 are first renumbered 1
  // and 2, keeping their order, which gives 3, so the count never wraps to 0.
  std::vector<session::ClientConnectionConfig*> streamed;
  for (auto& [hostname, entry] : clients) {
    if (entry.stream_sequence) streamed.push_back(&entry);
  }
  if (streamed.empty()) return 1;
  const auto by_sequence = [](const auto* a, const auto* b) {
    return *a->stream_sequence < *b->stream_sequence;
  };
  std::sort(streamed.begin(), streamed.end(), by_sequence);
  if (*streamed.back()->stream_sequence == std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t place = 0;
    for (auto* entry : streamed) entry->stream_sequence = ++place;
  }
  return *streamed.back()->stream_sequence + 1;
}

// What one batch of actions works on: the list, and the hosts it added.
struct ListChange {
  // Actions edit this list, a copy of the store's; the store is reached only for added_order and
  // additions.
  session::ClientConnections& clients;
  SessionStore& store;
  // Hosts this batch added, which the limits keep whatever their place.
  std::set<std::string> added;
};

// Applies one action to the list; true when it changed it.
bool change_client_list(ListChange& change, const std::string& hostname,
                        const events::ClientListAction& action) {
  session::ClientConnections& clients = change.clients;
  // Never an entry's key, so no action can concern an entry.
  if (hostname.size() > session::kMaxHostnameBytes) return false;
  auto it = clients.find(hostname);
  bool changed = false;
  std::visit(
      [&](auto&& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, events::client_list::AddIfMissing>) {
          // An existing entry is left as it is and is not counted as added.
          if (it != clients.end()) return;
          session::ClientConnectionConfig entry;
          entry.display_name = "Unknown";
          entry.manual_ips = to_ip_set(a.manual_ips);
          entry.trusted = a.trusted;
          entry.connection_state = session::ConnectionState::Disconnected;
          clients.emplace(hostname, std::move(entry));
          change.added.insert(hostname);
          // A name removed and later added again gets a new, later place.
          change.store.added_order.insert_or_assign(hostname, ++change.store.additions);
          changed = true;
          return;
        }
        if (it == clients.end()) return;
        session::ClientConnectionConfig& entry = it->second;
        // Setting the display name, trusting and setting manual addresses report a change even
        // when the value is the same, so they always lead to a save and an announcement. The
        // current address and the state report one only when they differ.
        if constexpr (std::is_same_v<A, events::client_list::SetDisplayName>) {
          entry.display_name = bounded_display_name(a.name);
          changed = true;
        } else if constexpr (std::is_same_v<A, events::client_list::Trust>) {
          entry.trusted = true;
          changed = true;
        } else if constexpr (std::is_same_v<A, events::client_list::SetManualIps>) {
          entry.manual_ips = to_ip_set(a.ips);
          changed = true;
        } else if constexpr (std::is_same_v<A, events::client_list::RemoveEntry>) {
          clients.erase(it);
          changed = true;
        } else if constexpr (std::is_same_v<A, events::client_list::UpdateCurrentIp>) {
          std::optional<session::IpAddress> ip;
          if (a.ip) ip = to_session_ip(*a.ip);
          if (ip != entry.current_ip) {
            entry.current_ip = ip;
            changed = true;
          }
        } else if constexpr (std::is_same_v<A, events::client_list::SetConnectionState>) {
          const auto state = to_session_state(a.state);
          if (state != entry.connection_state) {
            // Streaming that ends counts as well as streaming that starts: a headset that
            // streamed for hours while other names streamed briefly streamed after them.
            if (state == session::ConnectionState::Streaming ||
                entry.connection_state == session::ConnectionState::Streaming) {
              // The count is taken before the state changes and across every entry, this one
              // included, so it ends up above all others.
              entry.stream_sequence = next_stream_sequence(clients);
            }
            entry.connection_state = state;
            changed = true;
          }
        }
      },
      action);
  return changed;
}

bool keep_within_limits(SessionStore& store, session::ClientConnections& clients,
                        const std::set<std::string>& added) {
  const bool bounded = bound_entries(clients);
  // added_order keeps only entries that are still in the list and have not streamed; once an entry
  // streams, its stream_sequence orders it instead.
  std::erase_if(store.added_order, [&](const auto& a) {
    const auto it = clients.find(a.first);
    return it == clients.end() || it->second.stream_sequence;
  });
  const ClientListLimits& limits = store.client_limits;
  // At or under the limit nothing is removed, and the result only reports whether the bounds
  // changed an entry.
  if (clients.size() <= limits.max_entries) return bounded;

  // last_streamed is the entry with the highest stream_sequence. never_streamed also counts
  // protected entries, so the never-streamed-first rule looks at all of them.
  const session::ClientConnectionConfig* last_streamed = nullptr;
  std::size_t never_streamed = 0;
  for (const auto& [hostname, entry] : clients) {
    if (!entry.stream_sequence) {
      ++never_streamed;
    } else if (!last_streamed || *entry.stream_sequence > *last_streamed->stream_sequence) {
      last_streamed = &entry;
    }
  }
  // Removable entries, in the order they go: never streamed, those never named by a handshake
  // before those named, then oldest added; streamed, longest ago first. Ties by name.
  using NeverKey = std::tuple<bool, std::uint64_t, std::string>;
  using StreamedKey = std::pair<std::uint64_t, std::string>;
  std::vector<NeverKey> never;
  std::vector<StreamedKey> streamed;
  // Skipped here: the wired entry, hosts this batch added, the last streamed entry, and any entry
  // not Disconnected whose host session_running reports as running. Without session_running, every
  // other entry is removable whatever its state.
  for (const auto& [hostname, entry] : clients) {
    if (hostname == kWiredHostname || added.contains(hostname) || &entry == last_streamed ||
        (entry.connection_state != session::ConnectionState::Disconnected &&
         store.session_running && store.session_running(hostname))) {
      continue;
    }
    if (entry.stream_sequence) {
      streamed.emplace_back(*entry.stream_sequence, hostname);
    } else {
      const auto order = store.added_order.find(hostname);
      never.emplace_back(entry.display_name != kUnnamedClient,
                         order == store.added_order.end() ? 0 : order->second, hostname);
    }
  }
  // Sorted descending, so the next to go sits at the back. In never, a false first field (still
  // named Unknown) goes before true, then the lower added place (0 for entries from the file),
  // then the name. In streamed, the lowest stream_sequence goes first.
  std::sort(never.begin(), never.end(), std::greater<>());
  std::sort(streamed.begin(), streamed.end(), std::greater<>());

  bool removed = bounded;
  const auto remove = [&](const std::string& hostname) {
    clients.erase(hostname);
    store.added_order.erase(hostname);
    removed = true;
  };
  while (clients.size() > limits.max_entries) {
    // Example with the defaults: 66 entries, 20 of them never streamed; 20 is over 16, so two
    // never-streamed entries go. With 10 never streamed, the two that streamed longest ago go
    // instead. Never-streamed entries also go when no streamed one is removable.
    const bool never_first = never_streamed > limits.max_never_streamed || streamed.empty();
    if (never_first && !never.empty()) {
      remove(std::get<std::string>(never.back()));
      never.pop_back();
      --never_streamed;
    } else if (!streamed.empty()) {
      remove(streamed.back().second);
      streamed.pop_back();
    } else {
      break;  // everything left is kept
    }
  }
  // When only protected entries are left, the list stays above max_entries.
  return removed;
}

}  // namespace

void apply_client_list_action(SessionStore& store, const std::string& hostname,
                              events::ClientListAction action) {
  // One action is a batch of one: one save and one announcement at most.
  apply_client_list_actions(store, {{hostname, std::move(action)}});
}

namespace {

// `changed`: the list was changed before, and is saved whatever the actions do.
void apply_actions(SessionStore& store,
                   const std::vector<std::pair<std::string, events::ClientListAction>>& actions,
                   bool changed) {
  // The actions run on a copy, so the store's list and file stay as they were when nothing
  // changed.
  session::ClientConnections clients = store.session.client_connections;
  ListChange change{clients, store, {}};
  for (const auto& [hostname, action] : actions) {
    // The call comes first in the or, so every action runs even after an earlier one changed the
    // list.
    changed = change_client_list(change, hostname, action) || changed;
  }
  changed = keep_within_limits(store, clients, change.added) || changed;
  if (!changed) return;
  store.session.client_connections = std::move(clients);
  // A failed save is ignored, and the event is still sent.
  if (store.session_file_path) (void)save_session_file(store.session, *store.session_file_path);
  announce(store.session);
}

}  // namespace

void apply_client_list_actions(
    SessionStore& store,
    const std::vector<std::pair<std::string, events::ClientListAction>>& actions) {
  apply_actions(store, actions, false);
}

void mark_streaming(SessionStore& store, const std::string& hostname,
                    const common::IpAddress& address) {
  // The address is set on the store's entry before apply_actions copies the list, so the copy
  // carries it. noted forces the save when the state was already Streaming. An unknown host
  // changes nothing.
  const auto it = store.session.client_connections.find(hostname);
  const auto ip = to_session_ip(address);
  const bool noted = it != store.session.client_connections.end() && it->second.stream_ip != ip;
  if (noted) it->second.stream_ip = ip;
  apply_actions(
      store,
      {{hostname, events::client_list::SetConnectionState{events::ConnectionState::Streaming}}},
      noted);
}

void reset_client_connections(SessionStore& store) {
  // Iterates a copy, since each action edits the map. Each action is its own batch, with its own
  // save and announcement when it changed something.
  const session::ClientConnections start = store.session.client_connections;
  for (const auto& [hostname, entry] : start) {
    if (entry.trusted) {
      apply_client_list_action(
          store, hostname,
          events::client_list::SetConnectionState{events::ConnectionState::Disconnected});
    } else {
      apply_client_list_action(store, hostname, events::client_list::RemoveEntry{});
    }
  }
  std::vector<std::string> remaining;
  for (const auto& [hostname, entry] : store.session.client_connections) {
    remaining.push_back(hostname);
  }
  for (const auto& hostname : remaining) {
    // UpdateCurrentIp without an address clears each remaining entry's current address.
    apply_client_list_action(store, hostname, events::client_list::UpdateCurrentIp{});
  }
  // One more pass of the limits, on the store's list itself, with a save and an announcement only
  // when it changed something.
  if (keep_within_limits(store, store.session.client_connections)) {
    if (store.session_file_path) (void)save_session_file(store.session, *store.session_file_path);
    announce(store.session);
  }
}

void save_and_broadcast_session(SessionStore& store) {
  (void)keep_within_limits(store, store.session.client_connections);
  if (store.session_file_path) (void)save_session_file(store.session, *store.session_file_path);
  store.settings = session::session_to_settings(store.session);
  announce(store.session);
}

SharedSessionStore::SharedSessionStore(std::function<SessionStore()> load)
    : load_(std::move(load)) {}

void SharedSessionStore::ensure_loaded() {
  // call_once runs the loader once even when threads race, and the others wait, so no guard is
  // made before the store is loaded. The loader must not reach this store's read or write, which
  // would wait on the same call_once.
  std::call_once(loaded_, [this] {
    std::unique_lock lock(mutex_);
    store_ = load_();
  });
}

SharedSessionStore::ReadGuard SharedSessionStore::read() {
  ensure_loaded();
  // The guard holds a shared lock for its whole life: readers run together and wait for any
  // writer.
  return ReadGuard(mutex_, store_);
}

SharedSessionStore::WriteGuard SharedSessionStore::write() {
  ensure_loaded();
  // The guard holds the exclusive lock for its whole life, so every SessionStore operation, with
  // its save and its event, happens inside it.
  return WriteGuard(mutex_, store_);
}

namespace {
std::mutex g_layout_mutex;
// Written once, under g_layout_mutex. Never destroyed: the core's threads read it until the
// process's last moment, also when a host ends the process with exit() while they run.
std::optional<common::Layout>& g_layout_storage = *new std::optional<common::Layout>;
std::atomic<const common::Layout*> g_layout{nullptr};
}  // namespace

bool set_filesystem_layout(const common::Layout& layout) {
  std::lock_guard lock(g_layout_mutex);
  // A second call leaves the first layout in place, so readers never see it change.
  if (g_layout_storage) return false;
  g_layout_storage = layout;
  // Published after the storage is filled. The release pairs with the acquire in
  // filesystem_layout, so a reader that gets the pointer sees the whole layout.
  g_layout.store(&*g_layout_storage, std::memory_order_release);
  return true;
}

const common::Layout* filesystem_layout() {
  return g_layout.load(std::memory_order_acquire);
}

SharedSessionStore& session_store() {
  // Never destroyed: handshake and client threads save it until the process's last moment, also
  // when a host ends the process with exit() while they run.
  static SharedSessionStore& store = *new SharedSessionStore([] {
    const common::Layout* layout = filesystem_layout();
    // The layout is looked up at the store's first read or write, not at this call; a layout set
    // after that leaves the store in memory only.
    return load_session(layout ? std::optional(common::session_file_path(*layout)) : std::nullopt);
  });
  return store;
}

}  // namespace quor::server_io
