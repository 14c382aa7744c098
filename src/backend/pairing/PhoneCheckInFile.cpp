/*
 * Keeps one PhoneCheckInState encrypted on disk: save seals its JSON with Aes256Gcm under a fresh
 * random nonce and writes the nonce followed by the sealed bytes, load splits the nonce off and
 * opens the rest, and remove unlinks the file. Every public method holds lock_ for its whole run.
 * Load and save ask the key source afresh each time they need the key and check its length.
 */
#include "backend/pairing/PhoneCheckInFile.hpp"

#include <unistd.h>

#include <cerrno>

#include "backend/host/FileSecurity.hpp"
#include "platform/crypto/Aes256Gcm.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// The largest file load accepts: the nonce, the largest JSON fromJSON reads, and the tag; longer
// files are refused whole.
constexpr std::size_t maximumFileBytes =
    Aes256Gcm::nonceBytes + PhoneCheckInState::maximumJSONBytes + Aes256Gcm::tagBytes;

std::span<const std::uint8_t> associatedData() {
    return std::span(reinterpret_cast<const std::uint8_t*>(PhoneCheckInState::version.data()),
                     PhoneCheckInState::version.size());
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<std::string> readSealed(const std::filesystem::path& file) {
    return WholeFile::read(file, maximumFileBytes, WholeFile::Longer::refuse);
}

}  // namespace

// Wraps a fixed key in a KeySource that returns the captured key on each call.
PhoneCheckInFile::PhoneCheckInFile(std::filesystem::path file, SecretBytes key)
    : PhoneCheckInFile(std::move(file), [key = std::move(key)] { return key; }) {}

PhoneCheckInFile::PhoneCheckInFile(std::filesystem::path file, KeySource key)
    : file_(std::move(file)), key_(std::move(key)) {}

// A wrong-length key throws rather than letting load answer none.
SecretBytes PhoneCheckInFile::requireKey() const {
    auto key = key_();
    if (key.size() != Aes256Gcm::keyBytes) throw CryptoError(CryptoError::Case::invalidInput);
    return key;
}

// The file is read before the key is asked for, so a missing or too-short file answers none
// without calling the key source; key errors arise outside the try and propagate.
std::optional<PhoneCheckInState> PhoneCheckInFile::load() {
    MutexLock guard(lock_);
    const auto sealed = readSealed(file_);
    if (!sealed || sealed->size() < Aes256Gcm::nonceBytes + Aes256Gcm::tagBytes) {
        return std::nullopt;
    }
    const auto key = requireKey();
    const auto box = bytesOf(*sealed);
    // Any failure to open or read the contents, such as a wrong key or altered bytes, becomes
    // none.
    try {
        const auto plaintext = Aes256Gcm::open(box.subspan(Aes256Gcm::nonceBytes), key.span(),
                                               box.first(Aes256Gcm::nonceBytes), associatedData());
        return PhoneCheckInState::fromJSON(
            std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void PhoneCheckInFile::save(const PhoneCheckInState& state) {
    MutexLock guard(lock_);
    const auto json = state.json();
    const auto key = requireKey();
    auto box = secureRandomBytes(Aes256Gcm::nonceBytes);
    const auto sealed = Aes256Gcm::seal(bytesOf(json), key.span(), box, associatedData());
    // Nonce first, then the sealed bytes: the layout load splits.
    box.insert(box.end(), sealed.begin(), sealed.end());
    const auto folder = file_.parent_path();
    // A bare file name has an empty parent, and no folder is created then.
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw SystemError("create the phone check-in folder", error.value());
    }
    FileSecurity::writeOwnerOnly(
        std::string_view(reinterpret_cast<const char*>(box.data()), box.size()), file_);
}

void PhoneCheckInFile::remove() {
    MutexLock guard(lock_);
    // ENOENT is tolerated, so removing a file already gone succeeds.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
        SystemError::throwLast("remove the phone check-in file");
    }
}

}  // namespace kavri
