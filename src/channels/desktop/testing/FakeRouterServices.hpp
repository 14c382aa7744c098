/*
 * Broker sends its calls into the owner's journal and answer table, so one journal holds every
 * service's calls in order. flag, text and document all go through give, which journals the call
 * and then either parks the reply under holding or answers at once from answers. The journal and
 * the tables are plain members with no lock, while the event sink guards its list with a mutex.
 */
#pragma once
// For tests: the four services of a channel router in one object, answering from a table and
// writing every call into a journal, plus an event sink that keeps what it is sent. Everything
// answers synchronously on the calling thread, so a test reads the journal right after a call.
//
// answers maps an operation ("transport.startBackend", "inference.computerScore",
// "cloud.keyState", ...) to its answer: a Boolean for a flag, a text for a text or for document
// bytes, an integer for a number; a missing entry or a value of another type replies no value.
// Recordings calls answer from recordings, by method: result bytes and refusal word. An
// operation named in holding keeps its reply in held (for the test to call later) instead.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channels/relay/DesktopChannelEventSink.hpp"
#include "channels/relay/DesktopCloudService.hpp"
#include "channels/relay/DesktopInferenceBroker.hpp"
#include "channels/relay/DesktopRecordingsService.hpp"
#include "channels/relay/DesktopTransportService.hpp"

namespace kavri::testing {

class FakeRouterServices : public DesktopTransportService,
                           public DesktopCloudService,
                           public DesktopRecordingsService {
  public:
    // The inference broker's operations, journalled by the owner as "inference.…".
    class Broker : public DesktopInferenceBroker {
      public:
        // Holds a reference, so the broker must not outlive its owner, which builds it in broker.
        explicit Broker(FakeRouterServices& owner) : owner_(owner) {}
        void transcriptionBackends(DocumentReply reply) override {
            owner_.document("inference.transcriptionBackends", reply);
        }
        void selectTranscriptionBackend(const std::string& id, FlagReply reply) override {
            // The id follows a space, so id abc journals "inference.selectTranscriptionBackend
            // abc", while answers and holding stay keyed by the bare name.
            owner_.flag("inference.selectTranscriptionBackend", reply, " " + id);
        }
        void setRecordingActive(bool active) override {
            // Journalled directly, with no answer lookup, since it takes no reply.
            owner_.calls.push_back(std::string("inference.setRecordingActive ") +
                                   (active ? "true" : "false"));
        }
        void computerScore(bool check, DocumentReply reply) override {
            // A check call journals as "inference.computerScore check"; both forms share one
            // answer entry.
            owner_.document("inference.computerScore", reply, check ? " check" : "");
        }

      private:
        FakeRouterServices& owner_;
    };

    using Bytes = std::vector<std::uint8_t>;
    using FlagReply = DesktopTransportService::FlagReply;
    struct RecordingsReply {
        // Either field may be absent; call passes both on as they are, with bytes converted from
        // text.
        std::optional<std::string> bytes;
        std::optional<std::string> refusal;
    };

    // Keyed by the bare operation name, without the detail added to the journal; each value is
    // checked against the reply's type when used.
    std::map<std::string, Json> answers;
    std::map<std::string, RecordingsReply> recordings;
    // Operations whose replies are parked instead of answered.
    std::set<std::string> holding;
    // The parked answer for each name, taking the JSON to reply with or none. A later call of the
    // same operation replaces it, so only the latest is kept.
    std::map<std::string, std::function<void(std::optional<Json>)>> held;
    // Every call in order: the operation name followed by its detail.
    std::vector<std::string> calls;

    // DesktopTransportService
    void startBackend(FlagReply reply) override { flag("transport.startBackend", reply); }
    void openPairingWindow(FlagReply reply) override { flag("transport.openPairingWindow", reply); }
    void closePairingWindow(FlagReply reply) override {
        flag("transport.closePairingWindow", reply);
    }
    void confirmCodesMatch(FlagReply reply) override { flag("transport.confirmCodesMatch", reply); }
    void forgetPairedPhone(FlagReply reply) override { flag("transport.forgetPairedPhone", reply); }
    void unpairPairedPhone(FlagReply reply) override { flag("transport.unpairPairedPhone", reply); }
    void resumePairedPhone(FlagReply reply) override { flag("transport.resumePairedPhone", reply); }
    void takeOverPhone(FlagReply reply) override { flag("transport.takeOverPhone", reply); }
    void stopPhoneJob(FlagReply reply) override { flag("transport.stopPhoneJob", reply); }
    void stopBackend(FlagReply reply) override { flag("transport.stopBackend", reply); }
    void deleteAllData(FlagReply reply) override { flag("transport.deleteAllData", reply); }
    void installModel(const std::string& id, FlagReply reply) override {
        flag("transport.installModel", reply, " " + id);
    }
    void fetchMissingModels(const std::map<std::string, std::string>& active) override {
        // The active map is journalled as a JSON object, so {a: b} gives
        // "transport.fetchMissingModels {"a":"b"}".
        calls.push_back("transport.fetchMissingModels " + Json(active).dump());
    }
    void cancelModelInstall(const std::string& id, FlagReply reply) override {
        flag("transport.cancelModelInstall", reply, " " + id);
    }
    void removeModel(const std::string& id, FlagReply reply) override {
        flag("transport.removeModel", reply, " " + id);
    }
    void followModelInstall(TextReply reply) override {
        text("transport.followModelInstall", reply);
    }
    void googleAccountState(TextReply reply) override {
        text("transport.googleAccountState", reply);
    }
    void beginGoogleSignIn(TextReply reply) override { text("transport.beginGoogleSignIn", reply); }
    void finishGoogleSignIn(TextReply reply) override {
        text("transport.finishGoogleSignIn", reply);
    }
    void googleSignOut(FlagReply reply) override { flag("transport.googleSignOut", reply); }
    void setRecordingActive(bool active) override {
        calls.push_back(std::string("transport.setRecordingActive ") + (active ? "true" : "false"));
    }
    void credentialSelfCheck(FlagReply reply) override {
        flag("transport.credentialSelfCheck", reply);
    }
    void backendAtRest(FlagReply reply) override { flag("transport.backendAtRest", reply); }

    // DesktopCloudService
    void storeKey(const std::string& key, DesktopCloudService::FlagReply reply) override {
        // The key itself is written into the journal.
        flag("cloud.storeKey", reply, " " + key);
    }
    void removeKey(DesktopCloudService::FlagReply reply) override {
        flag("cloud.removeKey", reply);
    }
    void keyState(StateReply reply) override {
        // Only an integer answers: 2.5 or "2" replies no value.
        give<std::int64_t>("cloud.keyState", "", reply, [](const Json& value) {
            return value.is_number_integer()
                       ? std::optional<std::int64_t>(value.get<std::int64_t>())
                       : std::nullopt;
        });
    }

    // DesktopRecordingsService
    void call(const std::string& method, const Bytes& arguments, Reply reply) override {
        // Journals the method and the argument bytes as text, so method list with arguments {}
        // gives "recordings.list {}".
        calls.push_back("recordings." + method + " " +
                        std::string(arguments.begin(), arguments.end()));
        const auto found = recordings.find(method);
        // An unknown method replies with neither bytes nor refusal.
        if (found == recordings.end()) {
            reply(std::nullopt, std::nullopt);
            return;
        }
        std::optional<Bytes> bytes;
        if (found->second.bytes)
            bytes = Bytes(found->second.bytes->begin(), found->second.bytes->end());
        reply(bytes, found->second.refusal);
    }

    std::shared_ptr<Broker> broker = std::make_shared<Broker>(*this);

  private:
    template <class T, class Convert>
    void give(const std::string& name, const std::string& detail,
              std::function<void(std::optional<T>)> reply, Convert convert) {
        // The call is journalled before the answer is looked up, so it appears even when the reply
        // is held.
        calls.push_back(name + detail);
        auto answer = [reply, convert](std::optional<Json> value) {
            reply(value ? convert(*value) : std::nullopt);
        };
        if (holding.contains(name)) {
            // The test later passes the JSON (or none) it wants the caller to see, and the same
            // type check applies to it.
            held[name] = answer;
            return;
        }
        const auto found = answers.find(name);
        // The JSON is copied when the answer is made, and a missing entry answers none.
        answer(found == answers.end() ? std::nullopt : std::optional<Json>(found->second));
    }
    void flag(const std::string& name, std::function<void(std::optional<bool>)> reply,
              const std::string& detail = "") {
        give<bool>(name, detail, reply, [](const Json& value) {
            // A Boolean only: 1 replies none, not true.
            return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
        });
    }
    void text(const std::string& name, std::function<void(std::optional<std::string>)> reply) {
        give<std::string>(name, "", reply, [](const Json& value) {
            return value.is_string() ? std::optional<std::string>(value.get<std::string>())
                                     : std::nullopt;
        });
    }
    void document(const std::string& name, std::function<void(std::optional<Bytes>)> reply,
                  const std::string& detail = "") {
        give<Bytes>(name, detail, reply, [](const Json& value) {
            // The characters of a JSON text become the bytes one to one; any other type replies
            // none.
            if (!value.is_string()) return std::optional<Bytes>();
            const auto& text = value.get_ref<const std::string&>();
            return std::optional<Bytes>(Bytes(text.begin(), text.end()));
        });
    }
};

// Keeps every event as "channel value" (the value written as JSON, "-" when absent).
class RecordingEventSink : public DesktopChannelEventSink {
  public:
    void emit(const std::optional<Json>& value, const std::string& channel) override {
        // Value {"x":1} on channel c is kept as "c {"x":1}", and no value as "c -".
        add(channel + " " + (value ? value->dump() : "-"));
    }
    void fail(const DesktopChannelError& error, const std::string& channel) override {
        // Only the error's code is kept.
        add(channel + " error " + error.code());
    }
    void end(const std::string& channel) override { add(channel + " end"); }
    // Returns a copy under the lock, so a test can read while other threads still send events.
    std::vector<std::string> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

  private:
    void add(std::string line) {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(line));
    }
    std::mutex lock_;
    std::vector<std::string> events_;
};

}  // namespace kavri::testing
