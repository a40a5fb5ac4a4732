// The session file store: the core's one session record with the runtime settings derived
// from it, loaded from "session.json" (with recovery from missing, broken and old files),
// saved after every change, edited by JSON path, by client-list actions and whole; every change
// is announced as a `Session` event. Also the process-wide filesystem layout and the
// process-wide store behind its read/write lock.
//
// The operations on a `SessionStore` take no lock: callers hold the shared store's write guard
// (or own a store of their own), so the file writes and the events happen in change order.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quor/common/layout.h"
#include "quor/events/events.h"
#include "quor/session/session.h"

namespace quor::server_io {

// How many entries the client list keeps. With auto-trust every name announced is added and
// trusted, and the dashboard adds any name it is sent, while the list lasts across sessions
// and each change rewrites the file whole: so past `max_entries` a Disconnected entry is
// removed with the change that went past. Those that never streamed go first while there are
// more than `max_never_streamed` of them (a flood of names nobody connects removes none that
// streamed), else the one that streamed longest ago (names that each stream once push out
// the oldest of their kind, not a headset on its way to its first connection). Never removed:
// the wired entry, one whose session runs, the one that streamed last, and one the change
// itself added. Any other state counts as Disconnected here: the dashboard can set any state
// on any entry.
//
// Every entry, whichever request or load brought it, also keeps to the bounds of one entry
// (`session::kMaxHostnameBytes` and the others beside it): one of a longer host name is never
// stored, a longer display name is cut, and manual addresses past the bound are dropped.
struct ClientListLimits {
  std::size_t max_entries = 64;
  std::size_t max_never_streamed = 16;
};

struct SessionStore {
  session::Settings settings;  // always `session_to_settings(session)` between operations
  session::SessionConfig session;
  // Absent when the store was made before the filesystem layout was known; nothing is then
  // read or written.
  std::optional<std::filesystem::path> session_file_path;
  ClientListLimits client_limits;
  // Whether a session of the core runs for the host (its handshake has begun and not ended): only
  // such a session backs an entry's state past the list's limit, whatever the dashboard set.
  // Called under the store's lock, so it takes no lock but a leaf one. Absent: none runs.
  std::function<bool(const std::string& hostname)> session_running;
  // In memory only: the order in which this run added the entries that have not streamed yet,
  // so the oldest of them goes first; those from the file are older than any.
  std::map<std::string, std::uint64_t> added_order;
  std::uint64_t additions = 0;
};

// Success, or the error's text.
struct [[nodiscard]] Status {
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

// Never fails: every failure ends in a usable session (log target "quor_server_io").
SessionStore load_session(const std::optional<std::filesystem::path>& session_file_path);

// Writes the session as indented JSON (two spaces, no newline at the end). The file is
// replaced whole by a rename, so a reader sees the old or the new content, never a part.
Status save_session_file(const session::SessionConfig& session, const std::filesystem::path& path);

// Applies every pair to the session's JSON form, then the client list's limits; when any pair
// fails, or the result no longer reads as a session, nothing changes and no event is sent.
Status set_session_values(SessionStore& store, std::vector<events::PathValuePair> pairs);

// Also removes what the client list's limits ask for, in the same save.
void apply_client_list_action(SessionStore& store, const std::string& hostname,
                              events::ClientListAction action);
// The actions in order, then the limits, with one save and one announcement when any of them
// changed something.
void apply_client_list_actions(
    SessionStore& store,
    const std::vector<std::pair<std::string, events::ClientListAction>>& actions);

// The client is Streaming from `address`: its state, and the address its entry keeps as the one
// it last streamed from (across restarts too), in one save.
void mark_streaming(SessionStore& store, const std::string& hostname,
                    const common::IpAddress& address);

// At core start: untrusted clients removed, trusted ones `Disconnected`, no current address,
// then the client list's limits (a file from an older version may hold any number).
void reset_client_connections(SessionStore& store);

// Ends a direct edit of `store.session`: the client list's limits, save (failure ignored),
// re-derive the settings, announce.
void save_and_broadcast_session(SessionStore& store);

// A path as messages show it: "[session_settings, video, [0]]".
std::string path_text(const std::vector<events::PathStep>& path);

// The store shared by the core's threads and the web server. It is loaded on first access.
class SharedSessionStore {
 public:
  class ReadGuard {
   public:
    const SessionStore& operator*() const { return store_; }
    const SessionStore* operator->() const { return &store_; }

   private:
    friend class SharedSessionStore;
    ReadGuard(std::shared_mutex& m, const SessionStore& s) : lock_(m), store_(s) {}
    std::shared_lock<std::shared_mutex> lock_;
    const SessionStore& store_;
  };
  class WriteGuard {
   public:
    SessionStore& operator*() const { return store_; }
    SessionStore* operator->() const { return &store_; }

   private:
    friend class SharedSessionStore;
    WriteGuard(std::shared_mutex& m, SessionStore& s) : lock_(m), store_(s) {}
    std::unique_lock<std::shared_mutex> lock_;
    SessionStore& store_;
  };

  explicit SharedSessionStore(std::function<SessionStore()> load);

  ReadGuard read();
  WriteGuard write();

 private:
  void ensure_loaded();
  std::function<SessionStore()> load_;
  std::once_flag loaded_;
  std::shared_mutex mutex_;
  SessionStore store_;  // guarded by `mutex_` once loaded
};

// Stores the core's filesystem layout once per process; false (and nothing stored) on a later
// call.
bool set_filesystem_layout(const common::Layout& layout);
// Nothing until it was set.
const common::Layout* filesystem_layout();

// The process's store: loaded on first access, from the layout's session file when the layout
// was set by then, else in memory only.
SharedSessionStore& session_store();

}  // namespace quor::server_io
