/*
 * Reads and writes the two OpenRouter key items in the secret store, checking each text with
 * OpenRouterKeyShape::isKey both on the way in and on the way out. The public key operations pick
 * an item name and pass it to store, remove or read; keyInUse tries the person's item before the
 * inherited one. The remembered refusal is the only state kept in memory, and keyState compares it
 * against the key in use each time it is asked.
 */
#include "CloudKeys.hpp"

#include <utility>
#include <vector>

#include "backend/host/CompanionSecretStoring.hpp"
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"
#include "logging/KavriLog.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

namespace {

constexpr std::string_view keysArea = "cloud";

std::string itemName(std::string_view purpose) {
    const auto tag = PrivateBetaCredentialNamespace::keyApplicationTag(purpose);
    return {tag.begin(), tag.end()};
}

}  // namespace

const std::string& CloudKeys::personItem() {
    // Built once on first use and never destroyed, so the returned reference stays valid even
    // during static destruction.
    static const auto* const name = new std::string(itemName("openrouter-key"));
    return *name;
}

const std::string& CloudKeys::inheritedItem() {
    static const auto* const name = new std::string(itemName("openrouter-inherited-key"));
    return *name;
}

CloudKeys::CloudKeys(std::shared_ptr<CompanionSecretStoring> store, PersonDataDeletionMark deletion)
    : store_(std::move(store)), deletion_(std::move(deletion)) {}

bool CloudKeys::store(const std::string& item, const std::string& key) {
    if (!OpenRouterKeyShape::isKey(key)) {
        KavriLog::warning(keysArea, "a text that is no OpenRouter key was not stored");
        return false;
    }
    // Checked after the shape, so a malformed text is reported as malformed whatever the mark
    // says.
    if (deletion_.refuses(keysArea, "the OpenRouter key is")) return false;
    try {
        store_->write(item, std::vector<std::uint8_t>(key.begin(), key.end()));
    } catch (const std::exception& error) {
        KavriLog::error(keysArea, "the OpenRouter key cannot be stored", error);
        return false;
    }
    MutexLock guard(lock_);
    // Any stored key clears the refusal, even one written to the item that is not in use.
    refusedKey_.reset();
    return true;
}

bool CloudKeys::remove(const std::string& item) {
    try {
        store_->remove(item);
        return true;
    } catch (const std::exception& error) {
        KavriLog::error(keysArea, "the OpenRouter key cannot be removed", error);
        return false;
    }
}

std::optional<std::string> CloudKeys::read(const std::string& item) {
    try {
        const auto bytes = store_->read(item);
        if (!bytes) return std::nullopt;
        std::string key(bytes->begin(), bytes->end());
        // An item changed outside this program is no key either.
        if (!OpenRouterKeyShape::isKey(key)) return std::nullopt;
        return key;
    } catch (const std::exception& error) {
        KavriLog::error(keysArea, "the OpenRouter key cannot be read", error);
        return std::nullopt;
    }
}

bool CloudKeys::storeKey(const std::string& key) {
    return store(personItem(), key);
}
bool CloudKeys::storeInheritedKey(const std::string& key) {
    return store(inheritedItem(), key);
}
bool CloudKeys::removeKey() {
    return remove(personItem());
}
bool CloudKeys::removeInheritedKey() {
    return remove(inheritedItem());
}

std::optional<std::string> CloudKeys::keyInUse() {
    // A person's item that is missing, unreadable or not shaped like a key falls through to the
    // inherited item.
    if (auto key = read(personItem())) return key;
    return read(inheritedItem());
}

bool CloudKeys::keyStored() {
    return keyInUse().has_value();
}

int CloudKeys::keyState() {
    const auto key = keyInUse();
    if (!key) return 0;
    MutexLock guard(lock_);
    // Compares the remembered refused text with the current key. For example, after the person's
    // refused key is removed, the inherited key is in use and differs from it, so the state is 1
    // again.
    return refusedKey_ == key ? 2 : 1;
}

void CloudKeys::refused(const std::string& key) {
    MutexLock guard(lock_);
    refusedKey_ = key;
}

}  // namespace kavri
