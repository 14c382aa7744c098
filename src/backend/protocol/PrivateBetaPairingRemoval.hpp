#pragma once
// The payloads of "mobile_remove" (frame type "removal_request") and "desktop_removed" (frame
// type "removal_response"): a pairing to be forgotten, named by its session, its pairing
// transcript digest and the phone's device key. Also the payload of a pairing refresh
// ("mobile_refresh", "desktop_refresh"), whose content is passed through unread. Immutable
// values, safe to share between threads.

#include <memory>
#include <string>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaPairingRemoval {
  public:
    static constexpr std::string_view version = "kavri.private-beta-pairing-removal.v1";
    static constexpr std::string_view requestFrameType = "removal_request";
    static constexpr std::string_view responseFrameType = "removal_response";

    // sessionID 32, transcriptSHA256 and mobileDeviceKeyID 64 lower-case hexadecimal digits.
    // Throws PrivateBetaOperationWireError invalidMessage.
    PrivateBetaPairingRemoval(std::string sessionID, std::string transcriptSHA256,
                              std::string mobileDeviceKeyID);
    // Reads an object with exactly "version" (the removal version), "frameType" (equal to
    // frameType), "sessionId", "transcriptSha256" and "mobileDeviceKeyId"; checks as above.
    // Throws invalidMessage.
    PrivateBetaPairingRemoval(const Json& json, std::string_view frameType);

    // The payload object with the given frame type.
    Json json(std::string_view frameType) const;

    // Whether this removal concerns the pairing of the given session, transcript digest and
    // phone device key (those a trust records), compared as texts.
    bool names(std::string_view sessionID, std::string_view transcriptSHA256,
               std::string_view mobileDeviceKeyID) const noexcept;

    const std::string& sessionID() const noexcept { return sessionID_; }
    const std::string& transcriptSHA256() const noexcept { return transcriptSHA256_; }
    const std::string& mobileDeviceKeyID() const noexcept { return mobileDeviceKeyID_; }

    bool operator==(const PrivateBetaPairingRemoval&) const = default;

  private:
    void check() const;

    std::string sessionID_;
    std::string transcriptSHA256_;
    std::string mobileDeviceKeyID_;
};

class PrivateBetaPairingRefreshPayload {
  public:
    static constexpr std::string_view version = "kavri.private-beta-pairing-refresh.v1";
    static constexpr std::string_view requestFrameType = "refresh_request";
    static constexpr std::string_view responseFrameType = "refresh_response";

    // Keeps the whole object when its "version" is the refresh version and its "frameType" is
    // frameType, both strings; no other member is examined. Throws
    // PrivateBetaOperationWireError invalidMessage.
    PrivateBetaPairingRefreshPayload(Json json, std::string_view frameType);

    // The object exactly as received.
    const Json& json() const noexcept { return *json_; }

  private:
    std::shared_ptr<const Json> json_;
};

}  // namespace kavri
