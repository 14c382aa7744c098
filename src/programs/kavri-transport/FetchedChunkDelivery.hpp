#pragma once
// The sealed chunks of a recording fetch, sent to the phone as "desktop_chunk" messages before
// the fetch's result. Which chunks, and the digest of each, only the sealed result tells: it is
// opened under the operation's request key (unwrapped for the paired phone's trust). Every chunk
// file it lists must be in the operation's folder before any is sent; then each is read from its
// file as the job placed it, checked against its digest and sent, in the result's order and one
// at a time, so a recording is never held whole and is read once. A file that holds other bytes
// ends the delivery there: the phone checks every chunk against the sealed answer anyway, and
// hears the failure.

#include <chrono>
#include <functional>
#include <stdexcept>

#include "backend/jobs/PrivateBetaOperationalTrust.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaFetchedChunk.hpp"
#include "backend/protocol/PrivateBetaPairKeyDeriving.hpp"

namespace kavri {

// A chunk file that the fetch's result lists is missing, or holds other bytes than its digest.
class FetchedChunkUnchecked : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FetchedChunkDelivery {
    // Sends every chunk the result of a "fetch_recording" operation lists, through send. Throws
    // FetchedChunkUnchecked (nothing is sent when a listed file is missing; a chunk whose file
    // holds other bytes is not sent, nor any after it), the refusals of the trust, the deriver
    // and the opening, and what send throws. Holds nothing between calls; any thread.
    static void send(PrivateBetaPersistentOperationStore& store,
                     const PrivateBetaPairKeyDeriving& pairKeyDeriver,
                     const PrivateBetaAnalysisManifest& manifest,
                     const PrivateBetaOperationalTrust& trust,
                     const PrivateBetaEncryptedResult& result,
                     std::chrono::system_clock::time_point now,
                     const std::function<void(PrivateBetaFetchedChunk)>& send);
};

}  // namespace kavri
