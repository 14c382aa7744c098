#pragma once
// The seam through which the model installer reaches the model hub: one file of a repository at
// a revision, streamed from a byte offset to its end. The transport program implements it over
// HTTPS; tests stand a loopback server in.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "backend/models/ModelCatalog.hpp"

namespace kavri {

class ModelFileFetching {
  public:
    // complete: the hub's answer ended as announced; interrupted: the connection failed or ended
    // early, so the rest may be asked for again; refused: the hub answered with an error status;
    // stopped: the sink answered false; cancelled: the flag turned true.
    enum class Outcome { complete, interrupted, refused, stopped, cancelled };
    // Takes the next bytes of the file, in order; false ends the transfer (stopped).
    using Sink = std::function<bool(std::string_view bytes)>;

    virtual ~ModelFileFetching() = default;

    // Streams the bytes of remotePath in source's repository at its revision, from offset to the
    // end, into sink, on the calling thread; answers within a second of cancelled turning true.
    // Never throws but for lack of memory; failures are logged by the implementation.
    virtual Outcome fetch(const ModelCatalog::Source& source, std::string_view remotePath,
                          std::int64_t offset, const Sink& sink,
                          const std::atomic<bool>& cancelled) = 0;
};

}  // namespace kavri
