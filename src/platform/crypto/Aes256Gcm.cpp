/*
 * Wraps OpenSSL's EVP AES-256-GCM for one-shot sealing and opening. start checks key and nonce
 * lengths and initialises a context. Associated data must be fed before the body, the body then
 * runs through in pieces that fit EVP's int lengths, and the final call and tag control come last.
 * Every OpenSSL result goes through require, which turns a failure into a CryptoError. The opening
 * paths wipe or empty the plaintext when anything throws.
 */
#include "platform/crypto/Aes256Gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/crypto/CryptoError.hpp"

namespace kavri {

namespace {

// Fetched once: an implicit fetch on every initialisation costs a provider lookup per chunk.
const EVP_CIPHER* aes256Gcm() {
    // A function-local static is initialised once, and thread-safely under C++ rules; a failed
    // fetch leaves it null, so each later call throws libraryFailure again.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) throw CryptoError(CryptoError::Case::libraryFailure);
    return cipher;
}

struct CipherContextFree {
    // Lets CipherContext free the context on every exit path, including a throw.
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

void require(bool condition, CryptoError::Case failure) {
    if (!condition) throw CryptoError(failure);
}

CipherContext start(bool encrypt, std::span<const std::uint8_t> key,
                    std::span<const std::uint8_t> nonce) {
    require(key.size() == Aes256Gcm::keyBytes && nonce.size() == Aes256Gcm::nonceBytes,
            CryptoError::Case::invalidInput);
    CipherContext context(EVP_CIPHER_CTX_new());
    require(context != nullptr, CryptoError::Case::libraryFailure);
    // The default GCM nonce length is 12 bytes, the one length this layer admits.
    const int started =
        encrypt
            ? EVP_EncryptInit_ex2(context.get(), aes256Gcm(), key.data(), nonce.data(), nullptr)
            : EVP_DecryptInit_ex2(context.get(), aes256Gcm(), key.data(), nonce.data(), nullptr);
    require(started == 1, CryptoError::Case::libraryFailure);
    return context;
}

// EVP takes int lengths: longer inputs go through in pieces.
constexpr std::size_t maximumPiece = std::size_t{1} << 30;

void addAssociatedData(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> associatedData) {
    // A null output buffer makes EVP_CipherUpdate take the bytes as associated data. With none,
    // the loop does not run. A piece of at most 2^30 fits in an int, so the cast is exact.
    for (std::size_t offset = 0; offset < associatedData.size(); offset += maximumPiece) {
        const std::size_t piece = std::min(maximumPiece, associatedData.size() - offset);
        int written = 0;
        require(EVP_CipherUpdate(context, nullptr, &written, associatedData.data() + offset,
                                 static_cast<int>(piece)) == 1,
                CryptoError::Case::libraryFailure);
    }
}

void transform(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> input, std::uint8_t* output) {
    for (std::size_t offset = 0; offset < input.size(); offset += maximumPiece) {
        const std::size_t piece = std::min(maximumPiece, input.size() - offset);
        int written = 0;
        const bool ok = EVP_CipherUpdate(context, output + offset, &written, input.data() + offset,
                                         static_cast<int>(piece)) == 1;
        // GCM is a stream mode, so each update writes exactly as many bytes as it reads; any other
        // count is treated as a library failure.
        require(ok && static_cast<std::size_t>(written) == piece,
                CryptoError::Case::libraryFailure);
    }
}

}  // namespace

std::vector<std::uint8_t> Aes256Gcm::seal(std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> associatedData) {
    CipherContext context = start(true, key, nonce);
    addAssociatedData(context.get(), associatedData);
    // Sized for body plus tag up front: the final call writes nothing, and the tag goes at offset
    // plaintext.size().
    std::vector<std::uint8_t> sealed(plaintext.size() + tagBytes);
    transform(context.get(), plaintext, sealed.data());
    int finalBytes = 0;
    // Finalising comes before GET_TAG. For 5 plaintext bytes, the 21-byte result holds the tag in
    // bytes 5 to 20.
    require(
        EVP_EncryptFinal_ex(context.get(), sealed.data() + plaintext.size(), &finalBytes) == 1 &&
            finalBytes == 0,
        CryptoError::Case::libraryFailure);
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagBytes),
                                sealed.data() + plaintext.size()) == 1,
            CryptoError::Case::libraryFailure);
    return sealed;
}

SecretBytes Aes256Gcm::open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> associatedData) {
    SecretBytes plaintext;
    open(sealed, key, nonce, associatedData, plaintext);
    return plaintext;
}

void Aes256Gcm::open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> associatedData, SecretBytes& plaintext) {
    try {
        // A sealed form shorter than the tag is refused inside the try, so the buffer is emptied
        // in that case too.
        require(sealed.size() >= tagBytes, CryptoError::Case::invalidInput);
        // The plaintext lives in wiped storage from the first decrypted byte, so a refused seal
        // leaves nothing readable behind.
        plaintext.resize(sealed.size() - tagBytes);
        // resize reuses the caller's buffer across a run of chunks; openInto wipes it on failure,
        // and the catch below then shrinks it to nothing.
        openInto(sealed, key, nonce, associatedData, plaintext.span());
    } catch (...) {
        plaintext.resize(0);
        throw;
    }
}

void Aes256Gcm::openInto(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> associatedData,
                         std::span<std::uint8_t> plaintext) {
    // Checked before the try: a length mismatch throws without writing to or wiping the caller's
    // memory.
    require(sealed.size() >= tagBytes && plaintext.size() == sealed.size() - tagBytes,
            CryptoError::Case::invalidInput);
    try {
        CipherContext context = start(false, key, nonce);
        const std::span<const std::uint8_t> ciphertext = sealed.first(plaintext.size());
        // OpenSSL wants a writable tag buffer.
        std::uint8_t tag[tagBytes];
        std::copy(sealed.end() - tagBytes, sealed.end(), tag);
        // The expected tag is set before the body is decrypted; only the final call compares it.
        require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagBytes),
                                    tag) == 1,
                CryptoError::Case::libraryFailure);
        // As in seal, associated data goes in before the body.
        addAssociatedData(context.get(), associatedData);
        transform(context.get(), ciphertext, plaintext.data());
        // GCM writes nothing at the end; the buffer only keeps the call well-formed for empty
        // input.
        std::uint8_t unused[16];
        int finalBytes = 0;
        // A mismatched tag shows only here, after the whole body has been decrypted into
        // plaintext, which is why the catch wipes it.
        require(EVP_DecryptFinal_ex(context.get(), unused, &finalBytes) == 1 && finalBytes == 0,
                CryptoError::Case::authenticationFailed);
    } catch (...) {
        // Also wipes after a library failure part-way through, whether or not any byte was
        // written.
        wipeBytes(plaintext);
        throw;
    }
}

}  // namespace kavri
