#pragma once
// The audio of one stored operation as the stage runner reads it: each read opens one sealed
// chunk file under the operation's request key, checks its size, digest and tag against the
// manifest, and gives out its 16-bit PCM. Pieces go out strictly in order, each once; after the
// last piece the running total and digest must match the manifest. Each piece's plaintext is
// opened straight into the piece handed out, so the source keeps none (one sealed chunk at a
// time, in a buffer reused for every read); the request key is wiped when the source goes. One
// reader thread.

#include <cstdint>
#include <vector>

#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/models/StageAudioSource.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "platform/crypto/SecretBytes.hpp"
#include "platform/crypto/Sha256.hpp"

namespace kavri {

class SealedOperationAudio final : public StageAudioSource {
  public:
    // The descriptor's chunk files must be the manifest's chunks in order (the processor checks
    // their number before it builds a source).
    SealedOperationAudio(SecretBytes requestKey, PrivateBetaCompletedOperationDescriptor descriptor,
                         PrivateBetaAnalysisManifest manifest);

    std::int64_t pieceCount() const override;
    std::int64_t frameCount() const override;
    // Piece index's PCM. Throws PrivateBetaOperationError::invalidValue for any index but the
    // next one, a file of another size or digest, or (on the last piece) a total other than
    // twice the frame count; cryptographicFailure when the piece does not open or all pieces
    // together do not give the manifest's plaintext digest; a read failure passes on. A failure
    // before the piece opens leaves the position where it was.
    std::vector<std::uint8_t> read(std::int64_t index) override;

    // The operation's request key, for sealing what answers the operation.
    const SecretBytes& requestKey() const noexcept { return requestKey_; }
    const PrivateBetaAnalysisManifest& manifest() const noexcept { return manifest_; }

  private:
    SecretBytes requestKey_;
    PrivateBetaCompletedOperationDescriptor descriptor_;
    PrivateBetaAnalysisManifest manifest_;
    std::int64_t nextIndex_ = 0;
    std::int64_t byteCount_ = 0;
    Sha256 digest_;
    std::vector<std::uint8_t> sealed_;
};

}  // namespace kavri
