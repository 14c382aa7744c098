#include "backend/jobs/SealedOperationAudio.hpp"

#include <utility>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

void require(bool condition) {
    if (!condition) throw PrivateBetaOperationError::invalidValue();
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

SealedOperationAudio::SealedOperationAudio(SecretBytes requestKey,
                                           PrivateBetaCompletedOperationDescriptor descriptor,
                                           PrivateBetaAnalysisManifest manifest)
    : requestKey_(std::move(requestKey)),
      descriptor_(std::move(descriptor)),
      manifest_(std::move(manifest)) {}

std::int64_t SealedOperationAudio::pieceCount() const {
    return static_cast<std::int64_t>(descriptor_.chunkFiles.size());
}

std::int64_t SealedOperationAudio::frameCount() const {
    return manifest_.frameCount();
}

std::vector<std::uint8_t> SealedOperationAudio::read(std::int64_t index) {
    require(index == nextIndex_ && index < pieceCount() &&
            index < static_cast<std::int64_t>(manifest_.chunks().size()));
    const auto position = static_cast<std::size_t>(index);
    const auto& chunk = manifest_.chunks()[position];
    const auto expectedBytes = static_cast<std::size_t>(chunk.ciphertextByteCount());
    // A longer file is refused before it is read, so a damaged chunk cannot fill memory.
    const auto sealed = WholeFile::readSized(descriptor_.chunkFiles[position], expectedBytes);
    require(sealed.has_value() && sealed->size() == expectedBytes);
    require(operationrecord::sha256Hex(bytesOf(*sealed)) == chunk.ciphertextSHA256());
    const auto aad = PrivateBetaOperationCrypto::analysisChunkAAD(
        manifest_.request(), chunk.sequence(), chunk.startSample(), chunk.endSample());
    PrivateBetaOperationCrypto::openCiphertextThenTag(bytesOf(*sealed), requestKey_.span(),
                                                      chunk.nonce(), aad, plaintext_);
    nextIndex_ += 1;
    byteCount_ += static_cast<std::int64_t>(plaintext_.size());
    digest_.update(plaintext_.data(), plaintext_.size());
    if (nextIndex_ == pieceCount()) {
        require(byteCount_ == 2 * manifest_.frameCount());
        if (lowerHex(digest_.finish()) != manifest_.analysisPlaintextSHA256()) {
            throw PrivateBetaOperationError::cryptographicFailure();
        }
    }
    return std::vector<std::uint8_t>(plaintext_.data(), plaintext_.data() + plaintext_.size());
}

}  // namespace kavri
