#pragma once
// Bytes that must not outlive their use (keys, shared secrets, plaintexts): wiped with
// OPENSSL_cleanse whenever the buffer is released, and compared in constant time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavri {

class SecretBytes {
  public:
    SecretBytes() = default;
    // count zero bytes.
    explicit SecretBytes(std::size_t count);
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    SecretBytes(const SecretBytes& other);
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    // Wipes the contents and makes the buffer count zero bytes long, keeping its storage when it
    // is large enough, so one buffer can take a run of secrets without fresh pages for each.
    void resize(std::size_t count);

    // A plain copy for a caller that takes over the duty of wiping it.
    std::vector<std::uint8_t> exposedCopy() const { return bytes_; }

    // Constant time in the contents; only the lengths are compared openly.
    bool operator==(const SecretBytes& other) const noexcept;

  private:
    void wipe() noexcept;
    std::vector<std::uint8_t> bytes_;
};

// Overwrites the bytes so that the compiler cannot drop the write.
void wipeBytes(std::span<std::uint8_t> bytes) noexcept;

// True when both hold the same bytes; the time taken depends on the lengths only.
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace kavri
