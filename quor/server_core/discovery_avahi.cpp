// The mDNS browse of the headset clients' service through the Avahi daemon.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <cstring>
#include <string>

#include "quor/common/logging.h"
#include "quor/common/wire.h"
#include "quor/server_core/discovery.h"

namespace quor::server_core {
namespace {

// The responder's own chatter: both loggers keep targets beginning "mdns_sd" out of the session
// log, while discovery's findings (incompatible clients, a browse that could not start) stay
// under discovery's target.
constexpr std::string_view kLogTarget = "mdns_sd::avahi";

// Checks the level before calling the logger, so a disabled level costs nothing beyond the already
// built message.
void log_line(common::LogLevel level, std::string_view message) {
  if (common::level_enabled(level)) common::log(level, kLogTarget, message);
}

// An IPv6 address copies all 16 octets and sets `v6`; any other protocol is read as IPv4 and fills
// only the first four octets, leaving the rest as a new `IpAddress` has them.
common::IpAddress from_avahi(const AvahiAddress& a) {
  common::IpAddress out;
  if (a.proto == AVAHI_PROTO_INET6) {
    out.v6 = true;
    std::memcpy(out.octets.data(), a.data.ipv6.address, 16);
  } else {
    std::memcpy(out.octets.data(), &a.data.ipv4.address, 4);
  }
  return out;
}

// Every callback runs on the threaded poll's own thread.
class AvahiBrowse final : public MdnsBrowse {
 public:
  explicit AvahiBrowse(sockets::ChannelSender<MdnsEvent> events) : events_(std::move(events)) {}

  // Order matters: the poll exists before the client that runs on it, and its thread starts only
  // once the client exists. With `AVAHI_CLIENT_NO_FAIL` a missing daemon still yields a client,
  // which waits in the connecting state. On any failure the caller drops this object, and the
  // destructor frees whatever was made.
  sockets::Status start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return sockets::SocketError::failed("Could not start the mDNS browser");
    int error = 0;
    avahi_threaded_poll_lock(poll_);
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiBrowse::on_client, this, &error);
    avahi_threaded_poll_unlock(poll_);
    if (!client_) {
      return sockets::SocketError::failed(std::string("Could not start the mDNS browser: ") +
                                          avahi_strerror(error));
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      return sockets::SocketError::failed("Could not start the mDNS browser's thread");
    }
    return {};
  }

  // The poll thread stops first, so no callback runs while the client is freed; the poll goes last
  // because the client was built on it.
  ~AvahiBrowse() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the browser and pending resolvers
    if (poll_) avahi_threaded_poll_free(poll_);
  }

 private:
  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiBrowse*>(self)->client_changed(client, state);
  }

  // Uses the `client` argument rather than `client_`, because this can run during
  // `avahi_client_new`, before `client_` is assigned. Resetting `events_` closes the channel,
  // which the listener reports once as the browse ending before going on with datagrams only.
  void client_changed(AvahiClient* client, AvahiClientState state) {
    // `!browser_` keeps a repeated running notification from starting a second browser; after a
    // reconnect `browser_` is null again, so the new client gets its own.
    if (state == AVAHI_CLIENT_S_RUNNING && !browser_) {
      browser_ = avahi_service_browser_new(
          client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, std::string(kMdnsServiceType).c_str(),
          nullptr, static_cast<AvahiLookupFlags>(0), &AvahiBrowse::on_browse, this);
      if (!browser_) {
        log_line(common::LogLevel::Warn,
                 std::string("mDNS browse failed: ") + avahi_strerror(avahi_client_errno(client)));
        events_.reset();
      }
    } else if (state == AVAHI_CLIENT_CONNECTING && !said_waiting_) {
      // Without a daemon the datagram channel still finds clients.
      said_waiting_ = true;
      // `said_waiting_` is never cleared, so however often the daemon comes and goes this line
      // appears once per browse.
      log_line(common::LogLevel::Info,
               "mDNS unavailable (no Avahi daemon); discovering clients by datagram only");
    } else if (state == AVAHI_CLIENT_FAILURE &&
               avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
      // The daemon went away: wait for the next one instead of ending the browse for good.
      log_line(common::LogLevel::Info, "mDNS daemon went away; waiting for it to come back");
      // The old client is freed inside its own callback and replaced by one that again waits for a
      // daemon; only if no client can be made does the browse end.
      avahi_client_free(client);  // frees the browser and pending resolvers with it
      browser_ = nullptr;
      int error = 0;
      client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                 &AvahiBrowse::on_client, this, &error);
      if (!client_) events_.reset();
    } else if (state == AVAHI_CLIENT_FAILURE) {
      // Any other failure ends the browse for good.
      log_line(common::LogLevel::Warn,
               std::string("mDNS browser failed: ") + avahi_strerror(avahi_client_errno(client)));
      events_.reset();
    }
  }

  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags,
                        void* self_ptr) {
    auto* self = static_cast<AvahiBrowse*>(self_ptr);
    // Each new service gets a resolver of its own; its result arrives in `on_resolve`.
    if (event == AVAHI_BROWSER_NEW) {
      // Freed in its callback, or with the client when the browse ends first.
      avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol,
                                 name, type, domain, AVAHI_PROTO_UNSPEC,
                                 static_cast<AvahiLookupFlags>(0), &AvahiBrowse::on_resolve, self);
    } else if (event == AVAHI_BROWSER_FAILURE) {
      log_line(common::LogLevel::Warn, "mDNS browse failed");
      self->events_.reset();
    } else {
      // Removals and the browser's other notices become `Other` events, which discovery ignores.
      self->events_.send(MdnsEvent{});
    }
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char* host_name, const AvahiAddress* address, std::uint16_t,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* self_ptr) {
    auto* self = static_cast<AvahiBrowse*>(self_ptr);
    // Only a successful resolve sends an event, carrying at most one address; a null host name
    // becomes the empty text.
    if (event == AVAHI_RESOLVER_FOUND) {
      MdnsEvent found;
      found.kind = MdnsEvent::Kind::ServiceResolved;
      found.hostname = host_name ? host_name : "";
      if (address) found.addresses.push_back(from_avahi(*address));
      found.txt = mdns_txt_properties(txt);
      self->events_.send(std::move(found));
    }
    // Freed whether or not the resolve succeeded, so no resolver outlives its single answer.
    avahi_service_resolver_free(resolver);
  }

  sockets::ChannelSender<MdnsEvent> events_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  bool said_waiting_ = false;
};

}  // namespace

// Each TXT entry is split at '='. For example, "id=1.0-dev" gives {"id", "1.0-dev"}, and "flag"
// with no '=' gives {"flag", ""}. A value that is not UTF-8 is emptied, an entry that cannot be
// read is skipped, and for a repeated key `emplace` keeps the first. Both copies returned by Avahi
// are freed once they have been copied.
std::map<std::string, std::string> mdns_txt_properties(AvahiStringList* txt) {
  std::map<std::string, std::string> out;
  for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    std::string text = value ? std::string(value, size) : std::string();
    if (!common::valid_utf8(text)) text.clear();
    out.emplace(key, std::move(text));
    avahi_free(key);
    avahi_free(value);
  }
  return out;
}

sockets::Result<std::unique_ptr<MdnsBrowse>> start_avahi_browse(
    sockets::ChannelSender<MdnsEvent> events) {
  auto browse = std::make_unique<AvahiBrowse>(std::move(events));
  // Returning the error destroys `browse` here, which frees what `start` created and drops the
  // sender, so the channel closes too.
  if (auto started = browse->start(); !started) return started.error();
  return std::unique_ptr<MdnsBrowse>(std::move(browse));
}

}  // namespace quor::server_core
