/*
 * Keeps the wanted announcement for each service type and mirrors it into one Avahi entry group
 * per type, driven by a threaded event loop. The constructor makes the loop and a client that
 * waits for the daemon; announce and withdraw change the wanted map under the loop's lock, and
 * publish registers at once only when the client is running. Each time the client reaches the
 * running state, every wanted type is published again, so the map outlives the daemon's absence. A
 * lost daemon frees the client and connects anew; a name collision renames the group and publishes
 * it again. The absenceTold flag keeps each absence to one warning line.
 */
#include "programs/kavri-transport/AvahiServiceAnnouncer.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <map>
#include <string>

#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

constexpr std::string_view announcerArea = "dnssd";
constexpr std::string_view notAnnounced =
    "the phone ports are not announced on the local network: ";
constexpr std::string_view noLongerAnnounced =
    "the phone ports are no longer announced on the local network: ";
// Every collision moves a group to the next alternative name; only a network crowded with
// namesakes runs through this many.
constexpr int announcerNameTries = 16;
// Used when the client reports no host name or an empty one.
constexpr std::string_view announcerFallbackName = "Kavri";

std::string avahiErrorText(int error) {
    return avahi_strerror(error);
}

// Holds the event loop's lock for a scope (Avahi holds it already while it calls back).
class LoopLock {
  public:
    // Only for callers outside Avahi's callbacks, since the callbacks already run under this lock
    // and must not take it again.
    explicit LoopLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~LoopLock() { avahi_threaded_poll_unlock(poll_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    AvahiThreadedPoll* poll_;
};

}  // namespace

// Touched only with the event loop's lock held.
struct AvahiServiceAnnouncer::Avahi {
    struct Group {
        AvahiEntryGroup* entries = nullptr;
        std::string name;
    };

    // Null when the loop could not be made; every public member then returns at once for the
    // announcer's whole life.
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // True only after the loop started, so the destructor stops only a loop that runs.
    bool looping = false;
    // The daemon's absence has been told and its return not yet.
    bool absenceTold = false;
    // Keyed by service type; kept while the daemon is absent and the source from which every group
    // is published again.
    std::map<std::string, ServiceAnnouncement> wanted;
    // Holds a type only once its group exists, which lets announce skip an unchanged announcement
    // that is already registered.
    std::map<std::string, Group> groups;

    // Creates the client; one that finds no daemon waits for it.
    void connect() {
        int error = AVAHI_OK;
        // With AVAHI_CLIENT_NO_FAIL a missing daemon leaves a client that waits in the connecting
        // state; a null client means even that could not be made.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                  &Avahi::clientChanged, this, &error);
        if (!client) {
            tellAbsence(std::string(notAnnounced) + "the Avahi daemon cannot be reached (" +
                        avahiErrorText(error) + ")");
        }
    }

    void tellAbsence(const std::string& line) {
        // Cleared only by daemonRunning, so a daemon that stays away costs one line however often
        // it is reported.
        if (absenceTold) return;
        absenceTold = true;
        KavriLog::warning(announcerArea, line);
    }

    // The client passed in, since Avahi calls back from within avahi_client_new before the
    // client is stored.
    static void clientChanged(AvahiClient* changed, AvahiClientState state, void* self) {
        // The Avahi handed over at creation; it lives in a unique_ptr, so its address stays the
        // same while callbacks can arrive.
        auto& avahi = *static_cast<Avahi*>(self);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                avahi.daemonRunning(changed);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon is changing its host name; the groups go out until it runs again.
                for (const auto& [type, group] : avahi.groups)
                    avahi_entry_group_reset(group.entries);
                break;
            case AVAHI_CLIENT_CONNECTING:
                avahi.tellAbsence(std::string(notAnnounced) + "the Avahi daemon is not running");
                break;
            case AVAHI_CLIENT_FAILURE:
                avahi.clientFailed(changed);
                break;
        }
    }

    void daemonRunning(AvahiClient* running) {
        if (absenceTold) {
            absenceTold = false;
            KavriLog::info(announcerArea,
                           "the phone ports are announced on the local network again");
        }
        // publish resets an existing group before adding again, so repeating this on each return
        // to running registers every wanted type once more.
        for (const auto& [type, announcement] : wanted) publish(running, type);
    }

    void clientFailed(AvahiClient* failed) {
        const int error = avahi_client_errno(failed);
        // A failure other than a disconnect keeps the failed client stored, so clientRunning stays
        // false and later announcements are only recorded.
        groups.clear();  // they belong to the client and go with it
        if (error != AVAHI_ERR_DISCONNECTED) {
            tellAbsence(std::string(notAnnounced) + "Avahi failed (" + avahiErrorText(error) + ")");
            return;
        }
        tellAbsence(std::string(noLongerAnnounced) + "the Avahi daemon went away");
        // As Avahi advises: a new client, which waits for the daemon's return.
        avahi_client_free(failed);
        // Cleared before connecting, so a connect that fails leaves no freed pointer behind; its
        // warning is swallowed because absenceTold is already set.
        client = nullptr;
        connect();
    }

    static void groupChanged(AvahiEntryGroup* changed, AvahiEntryGroupState state, void* self) {
        auto& avahi = *static_cast<Avahi*>(self);
        // Avahi calls back from within avahi_entry_group_new too, before the group is kept.
        auto found = avahi.groups.begin();
        while (found != avahi.groups.end() && found->second.entries != changed) ++found;
        // A callback from within avahi_entry_group_new arrives before its group is stored, so the
        // search finds nothing and the call is ignored.
        if (found == avahi.groups.end()) return;
        const std::string type = found->first;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                KavriLog::info(announcerArea,
                               "announced " + type + " as \"" + found->second.name + "\"");
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // For example "laptop" becomes "laptop #2", and publish resets the group and adds
                // its service under the new name.
                rename(found->second);
                avahi.publish(avahi_entry_group_get_client(changed), type);
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                KavriLog::warning(
                    announcerArea,
                    type + " is not announced: " +
                        avahiErrorText(avahi_client_errno(avahi_entry_group_get_client(changed))));
                break;
            default:
                break;
        }
    }

    static void rename(Group& group) {
        char* next = avahi_alternative_service_name(group.name.c_str());
        // Without an alternative the name stays as it was.
        if (!next) return;
        KavriLog::info(announcerArea, "the name \"" + group.name +
                                          "\" is taken on the local network; announcing as \"" +
                                          next + "\"");
        // Copied into the string before avahi_free releases Avahi's buffer.
        group.name = next;
        avahi_free(next);
    }

    // (Re)registers the wanted announcement of the type in its group.
    void publish(AvahiClient* on, const std::string& type) {
        // Callers pass only wanted types; at() would throw otherwise, which announce catches and
        // logs.
        const auto& announcement = wanted.at(type);
        // May create an empty entry here; it is erased again when no group can be made, so groups
        // never holds a group without entries.
        auto& group = groups[type];
        if (!group.entries) {
            group.entries = avahi_entry_group_new(on, &Avahi::groupChanged, this);
            if (!group.entries) {
                groups.erase(type);
                KavriLog::warning(announcerArea, type + " is not announced: " +
                                                     avahiErrorText(avahi_client_errno(on)));
                return;
            }
        } else {
            avahi_entry_group_reset(group.entries);
        }
        // Set once and kept across publishing, so a renamed group keeps its alternative name when
        // the daemon returns.
        if (group.name.empty()) {
            const char* host = avahi_client_get_host_name(on);
            group.name = host && *host ? host : std::string(announcerFallbackName);
        }
        // A collision while adding tries the next alternative name, up to sixteen; success or any
        // other error ends the loop after one attempt.
        for (int tries = 0; tries < announcerNameTries; ++tries) {
            int result = addService(group, announcement);
            if (result == AVAHI_ERR_COLLISION) {
                rename(group);
                avahi_entry_group_reset(group.entries);
                continue;
            }
            // Committed only after the add succeeded; success is logged later, when the group
            // reaches the established state.
            if (result >= 0) result = avahi_entry_group_commit(group.entries);
            if (result < 0) {
                KavriLog::warning(announcerArea,
                                  type + " is not announced: " + avahiErrorText(result));
            }
            return;
        }
        // The group stays, reset and empty.
        KavriLog::warning(announcerArea, type + " is not announced: every name tried is taken");
    }

    static int addService(const Group& group, const ServiceAnnouncement& announcement) {
        AvahiStringList* text = nullptr;
        // Each pair goes in front, so the last entry first keeps the written order.
        for (auto entry = announcement.text.rbegin(); entry != announcement.text.rend(); ++entry) {
            text = avahi_string_list_add_pair(text, entry->first.c_str(), entry->second.c_str());
        }
        const int result = avahi_entry_group_add_service_strlst(
            group.entries, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
            group.name.c_str(), announcement.type.c_str(), nullptr, nullptr, announcement.port,
            text);
        // Freed here whatever the add returned.
        avahi_string_list_free(text);
        return result;
    }

    bool clientRunning() const {
        // A client that exists may still be waiting for its daemon; only a running one can take
        // groups.
        return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    }
};

AvahiServiceAnnouncer::AvahiServiceAnnouncer() : avahi_(std::make_unique<Avahi>()) {
    avahi_->poll = avahi_threaded_poll_new();
    // Without a loop the announcer stays inert: every member checks poll first.
    if (!avahi_->poll) {
        KavriLog::warning(announcerArea,
                          std::string(notAnnounced) + "Avahi's event loop cannot be made");
        return;
    }
    avahi_->connect();
    if (avahi_->client) {
        // Started after connect, so callbacks that arrive within avahi_client_new run in this
        // thread, before the loop exists.
        if (avahi_threaded_poll_start(avahi_->poll) < 0) {
            avahi_->tellAbsence(std::string(notAnnounced) + "Avahi's event loop cannot start");
        } else {
            avahi_->looping = true;
        }
    }
}

AvahiServiceAnnouncer::~AvahiServiceAnnouncer() {
    if (!avahi_->poll) return;
    // Stopped before the client is freed, so no callback runs while the client and its groups go.
    if (avahi_->looping) avahi_threaded_poll_stop(avahi_->poll);
    // Freeing the client frees its groups, which withdraws their services.
    if (avahi_->client) avahi_client_free(avahi_->client);
    avahi_threaded_poll_free(avahi_->poll);
}

void AvahiServiceAnnouncer::announce(const ServiceAnnouncement& announcement) noexcept {
    if (!avahi_->poll) return;
    try {
        const LoopLock hold(avahi_->poll);
        const auto known = avahi_->wanted.find(announcement.type);
        // Skips only an identical announcement that already has a group; one recorded while the
        // daemon was absent is stored again and waits for the running state.
        if (known != avahi_->wanted.end() && known->second == announcement &&
            avahi_->groups.contains(announcement.type)) {
            return;
        }
        avahi_->wanted.insert_or_assign(announcement.type, announcement);
        // When the client is not running the announcement is only recorded; daemonRunning
        // publishes it later.
        if (avahi_->clientRunning()) avahi_->publish(avahi_->client, announcement.type);
    } catch (const std::exception& error) {
        KavriLog::warning(announcerArea, announcement.type + " is not announced", error);
    }
}

void AvahiServiceAnnouncer::withdraw(const std::string& type) noexcept {
    if (!avahi_->poll) return;
    const LoopLock hold(avahi_->poll);
    // Removed from wanted even when it has no group, so it is not published when the daemon
    // returns.
    avahi_->wanted.erase(type);
    const auto group = avahi_->groups.find(type);
    if (group == avahi_->groups.end()) return;
    // Freeing the group removes its service from the network; an unknown type stops at the lookup
    // above.
    avahi_entry_group_free(group->second.entries);
    avahi_->groups.erase(group);
}

}  // namespace kavri
