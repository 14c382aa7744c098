/*
 * Blocking forms of the key operations: each starts the asynchronous call with a reply that fills
 * a shared one-shot slot, then waits on that slot for at most shortcutSeconds and turns a missing
 * reply into false or none.
 */
#include "inference/service/CloudTranscriptionCalls.hpp"

#include <chrono>

#include "backend/host/OneShotReply.hpp"

namespace kavri {

namespace {

template <typename Value, typename Start>
std::optional<Value> awaitShortcut(Start start) {
    // The slot is shared with the reply callback, so a reply arriving after the wait gave up still
    // finishes a live slot.
    auto slot = std::make_shared<OneShotReply<Value>>();
    start([slot](Value value) { slot->finish(std::move(value)); });
    return slot->wait(std::chrono::duration<double>(CloudTranscriptionCalls::shortcutSeconds));
}

}  // namespace

bool CloudTranscriptionCalls::storeKeyNow(const std::string& key) {
    return awaitShortcut<bool>([&](FlagReply reply) { storeKey(key, std::move(reply)); })
        .value_or(false);
}

bool CloudTranscriptionCalls::removeKeyNow() {
    return awaitShortcut<bool>([&](FlagReply reply) { removeKey(std::move(reply)); })
        .value_or(false);
}

std::optional<std::string> CloudTranscriptionCalls::keyInUseNow() {
    auto answer = awaitShortcut<std::optional<std::string>>(
        [&](TextReply reply) { keyInUse(std::move(reply)); });
    // The answer has two levels: the outer is empty on time-out, the inner when the cloud program
    // gave no text; both become nullopt.
    return answer ? *answer : std::nullopt;
}

}  // namespace kavri
