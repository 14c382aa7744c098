#pragma once
// The check-in state at rest: its JSON sealed with AES-256-GCM in one owner-only file, as the
// 12-byte random nonce, the ciphertext and the 16-byte tag, authenticated with the associated
// data "kavri.phone-check-in.v1". One lock per object, held for the whole of each operation;
// the atomic replacement keeps other readers from seeing a partial write. Any thread.

#include <filesystem>
#include <functional>
#include <optional>

#include "backend/pairing/PhoneCheckIn.hpp"
#include "platform/crypto/SecretBytes.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class PhoneCheckInFile {
  public:
    // Gives the 32-byte key each time it is needed; may throw (the secret store unavailable).
    using KeySource = std::function<SecretBytes()>;

    PhoneCheckInFile(std::filesystem::path file, SecretBytes key);
    PhoneCheckInFile(std::filesystem::path file, KeySource key);
    PhoneCheckInFile(const PhoneCheckInFile&) = delete;
    PhoneCheckInFile& operator=(const PhoneCheckInFile&) = delete;

    const std::filesystem::path& file() const noexcept { return file_; }

    // The stored state; none for a missing, unreadable or damaged file, one sealed under another
    // key or other associated data, or a state that does not read. Throws what the key source
    // throws, and CryptoError::invalidInput for a key that is not 32 bytes: answering none then
    // would have the caller save a fresh state over the paired one.
    std::optional<PhoneCheckInState> load();

    // Seals the state under a fresh nonce, creates the file's folder when missing, and replaces
    // the file atomically, restricted to its owner and verified. Throws the key source's, the
    // sealing's and the system's errors; a failed save leaves the previous file whole.
    void save(const PhoneCheckInState& state);

    // Deletes the file; a missing file is no failure. Throws SystemError.
    void remove();

  private:
    SecretBytes requireKey() const;

    const std::filesystem::path file_;
    const KeySource key_;
    Mutex lock_;
};

}  // namespace kavri
