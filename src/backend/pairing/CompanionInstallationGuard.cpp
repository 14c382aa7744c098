/*
 * Detects a new or restored installation by comparing a random token in the secret store with a
 * mark file at a path a callback gives. On a mismatch it calls forget, writes a fresh token to
 * both places and answers renewed; check turns any exception into deferred.
 * InstallationBoundSecrets stores each item with a tag from a callback in front of it, and returns
 * only items that begin with that tag, with the tag removed.
 */
#include "backend/pairing/CompanionInstallationGuard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "backend/host/FileSecurity.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/SecretBytes.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// A mark file larger than this cannot hold the token; it counts as a mismatch.
constexpr std::size_t maximumMarkBytes = 4096;

// The mark file's bytes; none when no file is there. A file too large to be a mark is cut, so it
// matches no token; one that cannot be read throws.
std::optional<std::string> readMark(const std::filesystem::path& path) {
    struct stat info {};
    // Only ENOENT means there is no mark; any other lstat failure throws, and check turns that
    // into deferred.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        SystemError::throwLast("examine the installation mark");
    }
    auto bytes = WholeFile::read(path, maximumMarkBytes, WholeFile::Longer::cut);
    // An empty answer from WholeFile::read is turned into an EIO error instead of counting as a
    // missing mark.
    if (!bytes) throw SystemError("read the installation mark", EIO);
    return bytes;
}

bool agree(const std::optional<std::vector<std::uint8_t>>& token,
           const std::optional<std::string>& mark) {
    // A missing or empty stored token, or a missing mark, never agrees, so each of these leads to
    // renewal.
    if (!token || token->empty() || !mark) return false;
    return constantTimeEquals(
        *token, std::span(reinterpret_cast<const std::uint8_t*>(mark->data()), mark->size()));
}

}  // namespace

CompanionInstallationGuard::CompanionInstallationGuard(
    std::shared_ptr<CompanionSecretStoring> secrets, std::function<std::filesystem::path()> mark,
    std::shared_ptr<CompanionEntropy> entropy)
    : secrets_(std::move(secrets)), mark_(std::move(mark)), entropy_(std::move(entropy)) {}

CompanionInstallationGuard::Outcome CompanionInstallationGuard::compareAndRenew(
    const std::function<void()>& forget) const {
    const std::string name(tokenName);
    const auto token = secrets_->read(name);
    const auto markFile = mark_();
    // forget runs before the new token is written. If a write fails, the store and the mark still
    // disagree, so the next check renews again.
    if (agree(token, readMark(markFile))) return Outcome::kept;

    KavriLog::info("pairing", "this installation is new or restored; its pairing starts again");
    forget();
    const auto fresh = entropy_->randomBytes(tokenBytes);
    // The store is written before the mark; a failure between the two leaves them disagreeing, so
    // the next check starts over.
    secrets_->write(name, fresh);
    FileSecurity::writeOwnerOnly(
        std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), markFile);
    return Outcome::renewed;
}

CompanionInstallationGuard::Outcome CompanionInstallationGuard::check(
    const std::function<void()>& forget) const noexcept {
    // check is noexcept, so catch (...) must take every exception from the store, the entropy
    // source, the file writes and forget.
    try {
        return compareAndRenew(forget);
    } catch (...) {
        KavriLog::warning("pairing",
                          "the installation check did not finish and runs again next time");
        return Outcome::deferred;
    }
}

InstallationBoundSecrets::InstallationBoundSecrets(std::shared_ptr<CompanionSecretStoring> secrets,
                                                   std::function<std::vector<std::uint8_t>()> tag)
    : secrets_(std::move(secrets)), tag_(std::move(tag)) {}

std::optional<std::vector<std::uint8_t>> InstallationBoundSecrets::read(const std::string& name) {
    const auto tag = tag_();
    const auto item = secrets_->read(name);
    // The item must be longer than the tag; an item that is only the tag would leave an empty
    // secret and is rejected.
    if (!item || item->size() <= tag.size()) return std::nullopt;
    if (!std::equal(tag.begin(), tag.end(), item->begin())) return std::nullopt;
    return std::vector<std::uint8_t>(item->begin() + static_cast<std::ptrdiff_t>(tag.size()),
                                     item->end());
}

void InstallationBoundSecrets::write(const std::string& name,
                                     const std::vector<std::uint8_t>& bytes) {
    // The stored item is the tag followed by the bytes. With a 4-byte tag and a 32-byte secret the
    // item is 36 bytes, and read returns the last 32.
    auto item = tag_();
    item.insert(item.end(), bytes.begin(), bytes.end());
    secrets_->write(name, item);
}

void InstallationBoundSecrets::remove(const std::string& name) {
    // Removal goes straight to the underlying store; the tag is not checked.
    secrets_->remove(name);
}

}  // namespace kavri
