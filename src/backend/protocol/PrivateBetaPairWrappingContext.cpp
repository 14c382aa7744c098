/*
 * Builds the identity of a pairing that a pair wrapping key is derived for, and refuses it unless
 * its four identifiers are well formed and name two distinct devices.
 */
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"

#include "backend/host/CompanionValidation.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"

namespace kavri {

// Members are moved in first and checked afterwards, so the check reads the stored strings and a
// refused value throws before any caller can see the object.
PrivateBetaPairWrappingContext::PrivateBetaPairWrappingContext(std::string sessionID,
                                                               std::string transcriptSHA256,
                                                               std::string mobileDeviceKeyID,
                                                               std::string desktopDeviceKeyID)
    : sessionID_(std::move(sessionID)),
      transcriptSHA256_(std::move(transcriptSHA256)),
      mobileDeviceKeyID_(std::move(mobileDeviceKeyID)),
      desktopDeviceKeyID_(std::move(desktopDeviceKeyID)) {
    // Lengths count hexadecimal digits: a 32-digit session with three 64-digit values passes,
    // while a 31-digit session or any capital letter fails. Equal device key identifiers are
    // refused so that the phone and the computer never share one identity.
    const bool admitted = CompanionValidation::isLowerHex(sessionID_, 32) &&
                          CompanionValidation::isLowerHex(transcriptSHA256_, 64) &&
                          CompanionValidation::isLowerHex(mobileDeviceKeyID_, 64) &&
                          CompanionValidation::isLowerHex(desktopDeviceKeyID_, 64) &&
                          mobileDeviceKeyID_ != desktopDeviceKeyID_;
    // Every failure throws the same invalidValue, so callers cannot tell which identifier was
    // wrong.
    if (!admitted) throw PrivateBetaOperationError::invalidValue();
}

}  // namespace kavri
