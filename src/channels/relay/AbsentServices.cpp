/*
 * Fills the router slots a program lacks with a service that has nothing to do. Each operation
 * with a reply calls it at once, on the calling thread, with std::nullopt, so callers are never
 * left waiting; the two operations without a reply ignore their arguments.
 * DesktopChannelRouter::make(recordings, events) builds the recordings program's router from one
 * shared instance of it plus the real recordings service.
 */
#include "channels/relay/AbsentServices.hpp"

#include <memory>
#include <utility>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopRecordingsService.hpp"

namespace kavri {

void AbsentServices::startBackend(FlagReply reply) {
    // std::nullopt rather than false: no value is given at all.
    reply(std::nullopt);
}
void AbsentServices::openPairingWindow(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::closePairingWindow(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::confirmCodesMatch(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::forgetPairedPhone(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::unpairPairedPhone(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::resumePairedPhone(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::takeOverPhone(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::stopPhoneJob(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::stopBackend(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::deleteAllData(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::installModel(const std::string&, FlagReply reply) {
    reply(std::nullopt);
}
// With no reply to give and no models to fetch, this does nothing.
void AbsentServices::fetchMissingModels(const std::map<std::string, std::string>&) {}
void AbsentServices::cancelModelInstall(const std::string&, FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::removeModel(const std::string&, FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::followModelInstall(TextReply reply) {
    reply(std::nullopt);
}
void AbsentServices::googleAccountState(TextReply reply) {
    reply(std::nullopt);
}
void AbsentServices::beginGoogleSignIn(TextReply reply) {
    reply(std::nullopt);
}
void AbsentServices::finishGoogleSignIn(TextReply reply) {
    reply(std::nullopt);
}
void AbsentServices::googleSignOut(FlagReply reply) {
    reply(std::nullopt);
}
// One override serves both the transport's and the broker's setRecordingActive.
void AbsentServices::setRecordingActive(bool) {}
void AbsentServices::credentialSelfCheck(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::backendAtRest(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::transcriptionBackends(DocumentReply reply) {
    reply(std::nullopt);
}
void AbsentServices::selectTranscriptionBackend(const std::string&, FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::computerScore(bool, DocumentReply reply) {
    reply(std::nullopt);
}
void AbsentServices::storeKey(const std::string&, FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::removeKey(FlagReply reply) {
    reply(std::nullopt);
}
void AbsentServices::keyState(StateReply reply) {
    reply(std::nullopt);
}

// The router for a program whose only real service is recordings.
std::shared_ptr<DesktopChannelRouter> DesktopChannelRouter::make(
    std::shared_ptr<DesktopRecordingsService> recordings,
    std::weak_ptr<DesktopChannelEventSink> events) {
    // One instance fills the three non-recordings slots; its replies depend on no state, so
    // sharing it is enough.
    auto absent = std::make_shared<AbsentServices>();
    // The last argument takes a string and ignores it.
    return make({absent, absent, absent, std::move(recordings)}, std::move(events),
                [](const std::string&) {});
}

}  // namespace kavri
