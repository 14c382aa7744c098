/*
 * Computes a transcript's configuration digest by joining the fields into one string and hashing
 * it.
 */
#include "backend/models/EngineProvenance.hpp"

#include "platform/crypto/Sha256.hpp"

namespace kavri {

std::string transcriptConfigurationSHA256(const TranscriptProvenance& provenance,
                                          std::string_view locale) {
    // For example, fields "a", "r", "m" and "d" give "...v2|a|r|m|d|", then the decoding text,
    // "|", the locale and "|16000".
    std::string joined = "kavri.desktop-transcription.configuration.v2";
    for (const std::string_view part :
         {std::string_view(provenance.backendID), std::string_view(provenance.engineRevision),
          std::string_view(provenance.modelIdentity), std::string_view(provenance.modelSHA256)}) {
        joined += '|';
        joined += part;
    }
    joined += '|';
    joined += provenance.decoding();
    joined += '|';
    joined += locale;
    joined += "|16000";
    return Sha256::hexDigest(joined);
}

}  // namespace kavri
