#pragma once
// Large files for the benchmarks, and the baseline for reading a file's SHA-256.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kavri::bench {

// Writes a file of bytes bytes (a whole number of MiB) that do not compress to nothing.
inline void writePatternFile(const std::filesystem::path& path, std::int64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::int64_t written = 0; written < bytes; written += piece.size()) {
        for (std::size_t i = 0; i < piece.size(); i += 64) {
            piece[i] = static_cast<char>((written >> 20) + i);
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
}

// A bare OpenSSL EVP digest loop over 4 MiB reads, answering the lower-case hexadecimal text.
// Aborts when the file cannot be read.
inline std::string plainSha256(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(4 << 20);
    for (;;) {
        const auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) std::abort();
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace kavri::bench
