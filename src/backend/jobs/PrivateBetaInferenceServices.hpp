#pragma once
// The interfaces through which the transport program's phone side hands work to the service
// programs without knowing the relay; the relay client implements all five. Callbacks may run on
// any thread of the implementation, each completion exactly once.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/PrivateBetaInferenceUpdate.hpp"
#include "backend/pairing/PhoneCheckIn.hpp"

namespace kavri {

// The sealed name of a recording copy arriving from the phone; stored without checks.
struct PrivateBetaSealedCopyName {
    std::string requestID;
    std::string manifestSHA256;
    std::int64_t sequence = 0;
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;
    bool operator==(const PrivateBetaSealedCopyName&) const = default;
};

// A job's end: its result, or its error (a PrivateBetaInferenceFailure when the service reported
// a phone code, any other error otherwise).
using PrivateBetaInferenceOutcome =
    std::variant<PrivateBetaInferenceResultDescriptor, std::exception_ptr>;

// Receives true when the services did what was asked.
using PrivateBetaInferenceAnswer = std::function<void(bool)>;

class PrivateBetaOperationProcessing {
  public:
    virtual ~PrivateBetaOperationProcessing() = default;
    // Runs a job; progress receives each update as it arrives, completion the outcome once.
    virtual void process(const PrivateBetaInferenceJobDescriptor& job,
                         std::function<void(const PrivateBetaInferenceUpdate&)> progress,
                         std::function<void(PrivateBetaInferenceOutcome)> completion) = 0;
    // The phone stopped, paused or resumed the job with this identifier.
    virtual void cancel(const std::string& requestID) = 0;
    virtual void pause(const std::string& requestID) = 0;
    virtual void resume(const std::string& requestID) = 0;
    // Takes back a job that has not begun; true when it was withdrawn.
    virtual void withdraw(const std::string& requestID, PrivateBetaInferenceAnswer completion) = 0;

  protected:
    PrivateBetaOperationProcessing() = default;
    PrivateBetaOperationProcessing(const PrivateBetaOperationProcessing&) = default;
    PrivateBetaOperationProcessing& operator=(const PrivateBetaOperationProcessing&) = default;
};

class PrivateBetaInheritedKeyRemoving {
  public:
    virtual ~PrivateBetaInheritedKeyRemoving() = default;
    // True when the inherited OpenRouter key was removed.
    virtual void removeInheritedOpenRouterKey(PrivateBetaInferenceAnswer completion) = 0;

  protected:
    PrivateBetaInheritedKeyRemoving() = default;
    PrivateBetaInheritedKeyRemoving(const PrivateBetaInheritedKeyRemoving&) = default;
    PrivateBetaInheritedKeyRemoving& operator=(const PrivateBetaInheritedKeyRemoving&) = default;
};

class PrivateBetaPairedPhoneForgetting {
  public:
    virtual ~PrivateBetaPairedPhoneForgetting() = default;
    // True when the services forgot the paired phone.
    virtual void forgetPairedPhone(PrivateBetaInferenceAnswer completion) = 0;

  protected:
    PrivateBetaPairedPhoneForgetting() = default;
    PrivateBetaPairedPhoneForgetting(const PrivateBetaPairedPhoneForgetting&) = default;
    PrivateBetaPairedPhoneForgetting& operator=(const PrivateBetaPairedPhoneForgetting&) = default;
};

class PrivateBetaArrivingCopyNaming {
  public:
    virtual ~PrivateBetaArrivingCopyNaming() = default;
    virtual void nameArrivingCopy(const PrivateBetaSealedCopyName& name) = 0;

  protected:
    PrivateBetaArrivingCopyNaming() = default;
    PrivateBetaArrivingCopyNaming(const PrivateBetaArrivingCopyNaming&) = default;
    PrivateBetaArrivingCopyNaming& operator=(const PrivateBetaArrivingCopyNaming&) = default;
};

class PrivateBetaPhoneCheckInTelling {
  public:
    virtual ~PrivateBetaPhoneCheckInTelling() = default;
    // True when the services took the check-in.
    virtual void phoneCheckIn(const PhoneCheckInState& state,
                              PrivateBetaInferenceAnswer completion) = 0;

  protected:
    PrivateBetaPhoneCheckInTelling() = default;
    PrivateBetaPhoneCheckInTelling(const PrivateBetaPhoneCheckInTelling&) = default;
    PrivateBetaPhoneCheckInTelling& operator=(const PrivateBetaPhoneCheckInTelling&) = default;
};

}  // namespace kavri
