/*
 * Checks a program file against an expected SHA-256 digest and, after a passing hash, keeps a key
 * per path made of the file's stamp and the expected digest, so a later call whose key matches
 * answers true without hashing. Two process-wide singletons hold that per-path memory and the
 * replaceable check function, each behind its own mutex, and the check function starts as digest.
 */
#include "backend/models/RuntimeProgramIntegrity.hpp"

#include <map>
#include <optional>
#include <utility>

#include "backend/models/InstalledModelPackage.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri::RuntimeProgramIntegrity {

namespace {

// Maps a file's native path to the stamp-plus-digest key it last passed with; the transparent
// std::less<> lets lookups compare without building a key string first.
struct Stamped {
    Mutex lock;
    std::map<std::string, std::string, std::less<>> keys GUARDED_BY(lock);
};

Stamped& stamped() {
    static Stamped shared;
    return shared;
}

struct CurrentCheck {
    Mutex lock;
    Check function GUARDED_BY(lock) = digest;
};

CurrentCheck& currentCheck() {
    static CurrentCheck shared;
    return shared;
}

// Copies the kept key out, so the lock is released before digestHolds compares it or hashes.
std::optional<std::string> keptKey(const std::string& path) {
    auto& shared = stamped();
    MutexLock guard(shared.lock);
    const auto found = shared.keys.find(path);
    if (found == shared.keys.end()) return std::nullopt;
    return found->second;
}

void keep(const std::string& path, std::optional<std::string> key) {
    auto& shared = stamped();
    MutexLock guard(shared.lock);
    if (key) {
        shared.keys.insert_or_assign(path, std::move(*key));
    } else {
        shared.keys.erase(path);
    }
}

// Any std::exception from hashing counts as a mismatch, so digestHolds answers false instead of
// throwing.
bool hashesTo(const std::filesystem::path& file, std::string_view expected) {
    try {
        return InstalledModelPackage::sha256(file) == expected;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool digestHolds(const std::filesystem::path& file, std::string_view expected) {
    std::optional<std::string> key;
    // Without a stamp the key stays empty, so the file is hashed on every call and nothing is
    // kept. With stamp S and expected E the key is "S|E", so checking the same file against
    // another digest misses and hashes again.
    if (auto stamp = InstalledModelPackage::stampPart(file.filename().native(), file)) {
        key = *stamp + "|" + std::string(expected);
    }
    if (key && keptKey(file.native()) == key) return true;
    if (!hashesTo(file, expected)) {
        // A failed hash forgets the path, so the next call hashes again even when the stamp is the
        // same.
        keep(file.native(), std::nullopt);
        return false;
    }
    if (key) keep(file.native(), std::move(key));
    return true;
}

bool digest(const std::filesystem::path& file, std::string_view, std::string_view expected) {
    return digestHolds(file, expected);
}

Check check() {
    auto& shared = currentCheck();
    MutexLock guard(shared.lock);
    return shared.function;
}

void setCheck(Check replacement) {
    auto& shared = currentCheck();
    MutexLock guard(shared.lock);
    shared.function = std::move(replacement);
}

}  // namespace kavri::RuntimeProgramIntegrity
