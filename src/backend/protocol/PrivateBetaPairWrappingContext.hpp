#pragma once
// What a pair wrapping key is derived for: the pairing and the two devices' key identifiers.
// An immutable value, safe to share between threads.

#include <string>

namespace kavri {

class PrivateBetaPairWrappingContext {
  public:
    // sessionID: 32 lower-case hexadecimal digits; the other three: 64 each; the two device key
    // identifiers differ. Throws PrivateBetaOperationError::invalidValue otherwise.
    PrivateBetaPairWrappingContext(std::string sessionID, std::string transcriptSHA256,
                                   std::string mobileDeviceKeyID, std::string desktopDeviceKeyID);

    const std::string& sessionID() const noexcept { return sessionID_; }
    const std::string& transcriptSHA256() const noexcept { return transcriptSHA256_; }
    const std::string& mobileDeviceKeyID() const noexcept { return mobileDeviceKeyID_; }
    const std::string& desktopDeviceKeyID() const noexcept { return desktopDeviceKeyID_; }

    bool operator==(const PrivateBetaPairWrappingContext&) const = default;

  private:
    std::string sessionID_;
    std::string transcriptSHA256_;
    std::string mobileDeviceKeyID_;
    std::string desktopDeviceKeyID_;
};

}  // namespace kavri
