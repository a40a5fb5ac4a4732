// The dashboard server's places: its live connections and its open WebSockets, both bounded and
// both counted by the peer's address, so that one address opening connections or viewers without
// end cannot shut the others out, this machine's own dashboard least of all.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quor/web_server/internal.h"

namespace quor::web_server {

// How a connection is closed from outside its strand: `close` is set, cleared and called only
// on `executor`, the connection's strand, while the connection has a stream that may be closed.
struct Closer {
  boost::asio::any_io_executor executor;
  std::function<void()> close;
};

// What a connection is doing, as the table sees it when it must make room.
enum class ConnectionUse {
  Waiting,  // for a request (or the rest of its header block)
  Busy,     // with a request: its body, its handling, its answer
  Viewer,   // an open WebSocket, never closed to make room
};

// The server's live connections, bounded, so that a peer opening connections without end
// cannot take the descriptors the rest of the core needs. A connection beyond the bound is
// given the place of another from the address holding the most places (its viewers count too),
// so that the addresses of the network share the places evenly: a newcomer from elsewhere whose
// own address would then hold more than that one gives up one of its own instead, and is turned
// away when it has none to give. An address alone may so hold every place. A connection from
// elsewhere never closes one of this machine's, and this machine's own take from the others
// first. Within the address, the connection that has waited longest for a request goes first,
// else the one busy longest; never a viewer. An HTTP/2 connection holds one place however many
// streams it carries.
class ConnectionTable {
 public:
  // Makes room for one more connection from `peer` and enters it; nothing when no connection
  // may be closed for it.
  std::optional<std::uint64_t> admit(const BodyPeer& peer, std::shared_ptr<Closer> closer,
                                     std::size_t capacity);
  // False when the connection no longer has its place: it was closed to make room.
  bool use(std::uint64_t id, ConnectionUse use);
  void remove(std::uint64_t id);
  // The places `address` holds.
  std::size_t places_of(const std::string& address);
  // The addresses holding a place.
  std::size_t addresses();

 private:
  // Places by address, none at 0.
  using Holders = std::map<std::string, std::size_t>;

  struct Entry {
    Holders::iterator holder;  // its address's count
    bool local;
    ConnectionUse use;
    std::uint64_t since;  // order of the last change of `use`
    std::shared_ptr<Closer> closer;
  };

  // Called with `mutex_` held.
  bool make_room(const BodyPeer& newcomer);
  void erase(std::map<std::uint64_t, Entry>::iterator it);

  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by `mutex_`
  Holders held_;                            // guarded by `mutex_`
  std::uint64_t next_id_ = 0;               // guarded by `mutex_`
  std::uint64_t next_since_ = 0;            // guarded by `mutex_`
};

// The server's places for open WebSockets: the peers other than this machine together hold at
// most `capacity - kept`, so the dashboard on this machine can open its streams whatever the
// network holds. Taking never waits.
class ViewerPlaces {
 public:
  ViewerPlaces(std::size_t capacity, std::size_t kept_for_this_machine)
      : capacity_(capacity), kept_(std::min(kept_for_this_machine, capacity)) {}
  bool take(bool this_machine);
  void give(bool this_machine);

 private:
  const std::size_t capacity_;
  const std::size_t kept_;
  std::mutex mutex_;
  std::size_t open_ = 0;             // guarded by `mutex_`
  std::size_t open_by_network_ = 0;  // guarded by `mutex_`
};

}  // namespace quor::web_server
