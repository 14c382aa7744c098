#pragma once
// The OpenRouter keys of the cloud program, kept in the secret store as two items: the person's
// own key and the one the phone handed over. The person's key is in use when there is one, else
// the phone's. The service's refusal of the key in use (HTTP 401) is remembered in memory until
// a key is stored again.
//   keyState: 0 no key in use, 2 the key in use was refused, else 1.
// A text that is not shaped like a key (OpenRouterKeyShape::isKey) is never stored, nor is any
// key while a deletion of the person's data is unfinished (its next try would erase it). No key
// text reaches a log line; store failures are logged and answered as false (or as no key).
// One lock guards the refusal; any thread.

#include <memory>
#include <optional>
#include <string>

#include "backend/host/PersonDataDeletionMark.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class CompanionSecretStoring;

class CloudKeys {
  public:
    // The secret store's item names of the two keys.
    static const std::string& personItem();
    static const std::string& inheritedItem();

    // deletion: the mark of the data folder whose secret store this is.
    CloudKeys(std::shared_ptr<CompanionSecretStoring> store, PersonDataDeletionMark deletion);

    // Whether the key was stored (false for a text not shaped like a key, while the deletion's
    // mark stands, or for a store failure).
    bool storeKey(const std::string& key);
    bool storeInheritedKey(const std::string& key);
    // Whether the item is gone (removing a missing item succeeds).
    bool removeKey();
    bool removeInheritedKey();

    // The key in use: the person's, else the phone's, else none.
    std::optional<std::string> keyInUse();
    bool keyStored();
    int keyState();
    // The service answered HTTP 401 to key.
    void refused(const std::string& key);

  private:
    bool store(const std::string& item, const std::string& key);
    bool remove(const std::string& item);
    std::optional<std::string> read(const std::string& item);

    const std::shared_ptr<CompanionSecretStoring> store_;
    const PersonDataDeletionMark deletion_;
    Mutex lock_;
    std::optional<std::string> refusedKey_ GUARDED_BY(lock_);
};

}  // namespace kavri
