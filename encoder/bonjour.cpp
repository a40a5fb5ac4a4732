// The Bonjour advertisement of the headset app's port, through the Avahi daemon.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <string>

#include "encoder/log.h"
#include "encoder/udp_service.h"

namespace kestrova::encoder {
namespace {

// Runs Avahi's callbacks on its own thread; every callback below runs there.
class AvahiAdvertisement final : public BonjourAdvertisement {
 public:
  // The client is created with the poll lock held, and the poll thread starts only after it
  // exists. On either failure the constructor returns with poll_ or client_ left null, and the
  // destructor checks each one.
  AvahiAdvertisement(std::string name, std::string type, std::uint16_t port)
      : name_(std::move(name)), type_(std::move(type)), port_(port) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
      logLine("Bonjour unavailable (Avahi could not start); streaming without it");
      return;
    }
    int error = 0;
    avahi_threaded_poll_lock(poll_);
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiAdvertisement::onClient, this, &error);
    avahi_threaded_poll_unlock(poll_);
    if (!client_) {
      logLine(format("Bonjour unavailable (Avahi: %s); streaming on UDP port %u without it",
                     avahi_strerror(error), static_cast<unsigned>(port_)));
      return;
    }
    avahi_threaded_poll_start(poll_);
  }

  // The poll thread stops first, so no callback runs while the client is freed.
  ~AvahiAdvertisement() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the entry group too
    if (poll_) avahi_threaded_poll_free(poll_);
  }

 private:
  static void onClient(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiAdvertisement*>(self)->clientChanged(client, state);
  }
  static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiAdvertisement*>(self)->groupChanged(group, state);
  }

  // RUNNING publishes. A collision or re-registration empties the group, so that the next RUNNING
  // adds the service again, because publish only adds to an empty group.
  void clientChanged(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        publish(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        if (group_) avahi_entry_group_reset(group_);
        break;
      case AVAHI_CLIENT_CONNECTING:
        // No daemon (yet): AVAHI_CLIENT_NO_FAIL waits for one; say so once.
        if (!announcedWaiting_) {
          announcedWaiting_ = true;
          logLine(
              format("Bonjour unavailable (no Avahi daemon); streaming on UDP port %u "
                     "without it",
                     static_cast<unsigned>(port_)));
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        logLine(
            format("Bonjour advertisement failed: %s", avahi_strerror(avahi_client_errno(client))));
        break;
    }
  }

  void publish(AvahiClient* client) {
    // The group is created once, on the first RUNNING, and reused afterwards.
    if (!group_) group_ = avahi_entry_group_new(client, &AvahiAdvertisement::onGroup, this);
    if (!group_) return;
    // The group already holds the service, for example when RUNNING is reported again, so there is
    // nothing to add.
    if (!avahi_entry_group_is_empty(group_)) return;
    const int added = avahi_entry_group_add_service(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        name_.c_str(), type_.c_str(), nullptr, nullptr, port_, nullptr);
    // A local name collision takes the next alternative name and tries again. Each attempt renames
    // once, so the recursion continues only while names keep colliding.
    if (added == AVAHI_ERR_COLLISION) {
      rename();
      publish(client);
      return;
    }
    // A failed add or commit is logged and not retried here.
    if (added < 0 || avahi_entry_group_commit(group_) < 0) {
      logLine(format("Bonjour advertisement failed: %s", avahi_strerror(added)));
    }
  }

  void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      // A host on the network that claims the name again and again has the advertisement
      // renamed and published again each time; who it is, mDNS does not say.
      const double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      const std::string line = format("Published Bonjour %s on %u using Avahi", type_.c_str(),
                                      static_cast<unsigned>(port_));
      // The thinner receives the line and the steady-clock time in seconds; only the lines it
      // returns are written.
      for (const std::string& written : publishedLines_.admit("mDNS", "mDNS", line, now)) {
        logLine(written);
      }
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Renaming happens before the reset, and publish adds the service to the group only after
      // the reset has emptied it.
      rename();
      avahi_entry_group_reset(group);
      publish(avahi_entry_group_get_client(group));
    }
  }

  void rename() {
    // Avahi returns an allocated string; its text is copied into name_ before it is freed with
    // avahi_free.
    char* alternative = avahi_alternative_service_name(name_.c_str());
    name_ = alternative;
    avahi_free(alternative);
  }

  std::string name_, type_;
  std::uint16_t port_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  // Limits the waiting-for-daemon message to one line per advertisement.
  bool announcedWaiting_ = false;
  SourceLineThinner publishedLines_{"\"Published Bonjour\""};
};

}  // namespace

// An object is returned even when Avahi could not start; that failure is only logged, and the
// caller streams either way.
std::unique_ptr<BonjourAdvertisement> advertiseBonjour(const std::string& name,
                                                       const std::string& type,
                                                       std::uint16_t port) {
  return std::make_unique<AvahiAdvertisement>(name, type, port);
}

}  // namespace kestrova::encoder
