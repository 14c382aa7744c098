#pragma once
// The services a program's router lacks: in the recordings program, the transport, the
// inference broker and the cloud. Every operation that takes a reply calls it at once, on the
// calling thread, with no value; the operations without a reply do nothing. Never throws. Any
// thread. Internal to the channels library: the recordings program's router is made through
// DesktopChannelRouter::make(recordings, events).

#include "channels/relay/DesktopCloudService.hpp"
#include "channels/relay/DesktopInferenceBroker.hpp"
#include "channels/relay/DesktopTransportService.hpp"

namespace kavri {

class AbsentServices final : public DesktopTransportService,
                             public DesktopInferenceBroker,
                             public DesktopCloudService {
  public:
    using FlagReply = DesktopTransportService::FlagReply;

    void startBackend(FlagReply reply) override;
    void openPairingWindow(FlagReply reply) override;
    void closePairingWindow(FlagReply reply) override;
    void confirmCodesMatch(FlagReply reply) override;
    void forgetPairedPhone(FlagReply reply) override;
    void unpairPairedPhone(FlagReply reply) override;
    void resumePairedPhone(FlagReply reply) override;
    void takeOverPhone(FlagReply reply) override;
    void stopPhoneJob(FlagReply reply) override;
    void stopBackend(FlagReply reply) override;
    void deleteAllData(FlagReply reply) override;
    void installModel(const std::string& modelID, FlagReply reply) override;
    void fetchMissingModels(const std::map<std::string, std::string>& active) override;
    void cancelModelInstall(const std::string& modelID, FlagReply reply) override;
    void removeModel(const std::string& modelID, FlagReply reply) override;
    void followModelInstall(TextReply reply) override;
    void googleAccountState(TextReply reply) override;
    void beginGoogleSignIn(TextReply reply) override;
    void finishGoogleSignIn(TextReply reply) override;
    void googleSignOut(FlagReply reply) override;
    // Both the transport's and the broker's: nothing to tell.
    void setRecordingActive(bool active) override;
    void credentialSelfCheck(FlagReply reply) override;
    void backendAtRest(FlagReply reply) override;

    void transcriptionBackends(DocumentReply reply) override;
    void selectTranscriptionBackend(const std::string& backendID, FlagReply reply) override;
    void computerScore(bool check, DocumentReply reply) override;

    void storeKey(const std::string& key, FlagReply reply) override;
    void removeKey(FlagReply reply) override;
    void keyState(StateReply reply) override;
};

}  // namespace kavri
