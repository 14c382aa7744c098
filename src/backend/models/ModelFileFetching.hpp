#pragma once
// The seam through which the model installer reaches the model hub: one file of a repository at
// a revision, streamed from a byte offset to its end. The transport program implements it over
// HTTPS; tests stand a loopback server in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/models/ModelCatalog.hpp"

namespace kavri {

class ModelFileFetching {
  public:
    // complete: the hub's answer ended as announced; interrupted: the connection failed, ended
    // early or moved too little for too long, or the hub answered that it cannot serve now (408,
    // 429, a 5xx status), so the rest may be asked for again; misplaced: the hub answered with
    // another range than the one asked for, and none of its bytes reached the sink; refused: the
    // hub answered with another error status or led elsewhere than allowed; stopped: the sink
    // answered false; cancelled: the flag turned true.
    enum class Outcome { complete, interrupted, misplaced, refused, stopped, cancelled };
    // Takes the next bytes of the file, in order; false ends the transfer (stopped).
    using Sink = std::function<bool(std::string_view bytes)>;

    struct Answer {
        Answer(Outcome outcome = Outcome::complete, std::string failure = {},
               std::optional<std::chrono::seconds> busyWait = std::nullopt)
            : outcome(outcome), failure(std::move(failure)), busyWait(busyWait) {}

        Outcome outcome = Outcome::complete;
        // What went wrong, as a plain sentence for the caller's log line (no address, no byte
        // count the log would take for something else); empty when complete or cancelled.
        std::string failure;
        // None unless the hub answered that it cannot serve now (interrupted by a 408, 429 or
        // 5xx status); then the least it asked to be left alone before the next request (its
        // "Retry-After", in seconds or as a date), zero when it named no wait.
        std::optional<std::chrono::seconds> busyWait;
    };

    virtual ~ModelFileFetching() = default;

    // Streams the bytes of remotePath in source's repository at its revision, from offset to the
    // end, into sink, on the calling thread; size is the whole file's byte count by the catalog.
    // Answers within a second of cancelled turning true. Logs nothing above debug level: the
    // caller logs what the answer tells. Never throws but for lack of memory.
    virtual Answer fetch(const ModelCatalog::Source& source, std::string_view remotePath,
                         std::int64_t offset, std::int64_t size, const Sink& sink,
                         const std::atomic<bool>& cancelled) = 0;
};

}  // namespace kavri
