/*
 * Builds CryptoError values: each case goes to KavriError with the fixed domain strings, its
 * integer value as the code and its name as the message.
 */
#include "platform/crypto/CryptoError.hpp"

namespace kavri {

namespace {
const char* caseName(CryptoError::Case kind) {
    switch (kind) {
        case CryptoError::Case::invalidInput:
            return "invalidInput";
        case CryptoError::Case::authenticationFailed:
            return "authenticationFailed";
        case CryptoError::Case::libraryFailure:
            return "libraryFailure";
    }
    // Reached only for a value outside the three enumerators, which is then reported under the
    // library-failure name.
    return "libraryFailure";
}
}  // namespace

CryptoError::CryptoError(Case kind)
    : KavriError("CryptoError", "KavriPlatform.CryptoError", static_cast<int>(kind),
                 caseName(kind)),
      kind_(kind) {}

}  // namespace kavri
