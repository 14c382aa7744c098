#pragma once
// The phone's notes request: the notes run it asks for, opened from the sealed recording record
// of a "write_outline" operation. An immutable value; any thread.

#include <cstddef>
#include <string_view>

#include "platform/json/Json.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri {

class PrivateBetaOperationRequest;

class PrivateBetaOutlineRequest {
  public:
    static constexpr std::string_view schema = "kavri.private-beta-outline-request.v4";
    static constexpr std::size_t maximumPlaintextBytes = 16'384;

    explicit PrivateBetaOutlineRequest(OutlineRun run) : run_(std::move(run)) {}

    // Reads the opened plaintext of a "write_outline" request: at most 16,384 bytes of strict
    // JSON, an object of exactly "schema" (this schema) and "run". Throws
    // PrivateBetaOperationError::invalidValue for the stage, size, keys and schema,
    // PrivateBetaOperationWireError::invalidMessage from the strict reader and
    // KavriRulesError::refused from the run.
    PrivateBetaOutlineRequest(std::string_view plaintext,
                              const PrivateBetaOperationRequest& request);

    // {"schema", "run"}.
    Json json() const;

    const OutlineRun& run() const noexcept { return run_; }
    bool operator==(const PrivateBetaOutlineRequest&) const = default;

  private:
    OutlineRun run_;
};

}  // namespace kavri
