#pragma once
// The transport program's operations behind the app's backend channel, implemented by the
// transport program. Every reply is called once, on any thread; an absent reply value means the
// service gave no usable answer (unreachable, refused or failed). No operation throws.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kavri {

class DesktopTransportService {
  public:
    using FlagReply = std::function<void(std::optional<bool>)>;
    using TextReply = std::function<void(std::optional<std::string>)>;

    virtual ~DesktopTransportService() = default;
    virtual void startBackend(FlagReply reply) = 0;
    virtual void openPairingWindow(FlagReply reply) = 0;
    virtual void closePairingWindow(FlagReply reply) = 0;
    virtual void confirmCodesMatch(FlagReply reply) = 0;
    virtual void forgetPairedPhone(FlagReply reply) = 0;
    virtual void unpairPairedPhone(FlagReply reply) = 0;
    virtual void resumePairedPhone(FlagReply reply) = 0;
    virtual void takeOverPhone(FlagReply reply) = 0;
    virtual void stopPhoneJob(FlagReply reply) = 0;
    virtual void stopBackend(FlagReply reply) = 0;
    virtual void deleteAllData(FlagReply reply) = 0;
    virtual void installModel(const std::string& modelID, FlagReply reply) = 0;
    // active: the active model per stage; no reply.
    virtual void fetchMissingModels(const std::map<std::string, std::string>& active) = 0;
    virtual void cancelModelInstall(const std::string& modelID, FlagReply reply) = 0;
    virtual void removeModel(const std::string& modelID, FlagReply reply) = 0;
    virtual void followModelInstall(TextReply reply) = 0;
    virtual void googleAccountState(TextReply reply) = 0;
    virtual void beginGoogleSignIn(TextReply reply) = 0;
    virtual void finishGoogleSignIn(TextReply reply) = 0;
    virtual void googleSignOut(FlagReply reply) = 0;
    // Whether a recording runs on the computer; no reply.
    virtual void setRecordingActive(bool active) = 0;
    virtual void credentialSelfCheck(FlagReply reply) = 0;
    virtual void backendAtRest(FlagReply reply) = 0;
};

}  // namespace kavri
