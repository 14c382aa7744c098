#pragma once
// Fetches model files from the model hub over HTTPS with libcurl: GET
// <base>/<repository>/resolve/<revision>/<path> (each path segment escaped), from a byte offset
// with an HTTP range, the peer's certificate and name verified, redirects followed to HTTPS
// addresses only (the hub hands files out from its storage hosts); a redirect refused fails the
// fetch with the reason (an address of another scheme, or one off this computer in a test
// build). An answer that ignores the
// range (200) is read from its start and the bytes before the offset are dropped; a 206 answer is
// taken only when its Content-Range runs from the offset to the file's last byte, else it is
// misplaced and none of it is passed on. A transfer that moves less than the floor is dropped
// (interrupted), so a hub that trickles cannot hold an install for ever. A 408, a 429 or a 5xx
// status is an interruption too, with the wait the hub's "Retry-After" asks for; any other error
// status is a refusal.
//
// curl_global_init must have run (program start-up, before any thread). One fetcher serves one
// thread at a time (the installer's); it keeps its connection between files.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/models/ModelFileFetching.hpp"

namespace kavri {

class ModelHubFetcher final : public ModelFileFetching {
  public:
    static constexpr std::string_view hubBase = "https://huggingface.co";
    static constexpr long connectSeconds = 15;
    static constexpr long bufferBytes = 512 * 1024;

    // Where the hub is: hubBase, or in test builds the loopback "http://" address in
    // KAVRI_TEST_MODEL_HUB, and without one none (the empty address: every fetch is refused);
    // plainHttp allows that scheme and no other, and follows redirects only to loopback http
    // addresses (a test build never leaves the computer).
    struct Base {
        std::string address;
        bool plainHttp = false;
    };
    // The least a transfer must move: once it has run for window, the bytes of every last
    // window (the stretch since the last look at or before it) must average bytesPerSecond.
    // 16 KiB a second fetches the default packages in days, so anything slower is no download;
    // a minute rides out the pauses of a working connection (a storage host's slow start, a
    // wireless hand-over). Tests give a short window.
    struct Floor {
        std::int64_t bytesPerSecond = 16 * 1024;
        std::chrono::milliseconds window = std::chrono::seconds(60);
    };
    // The base this build uses. Reads the environment; any thread.
    static Base current();

    // With the usual floor.
    explicit ModelHubFetcher(Base base = {std::string(hubBase), false});
    ModelHubFetcher(Base base, Floor floor);
    ~ModelHubFetcher() override;
    ModelHubFetcher(const ModelHubFetcher&) = delete;
    ModelHubFetcher& operator=(const ModelHubFetcher&) = delete;

    Answer fetch(const ModelCatalog::Source& source, std::string_view remotePath,
                 std::int64_t offset, std::int64_t size, const Sink& sink,
                 const std::atomic<bool>& cancelled) override;

    // The file's address under the base.
    std::string address(const ModelCatalog::Source& source, std::string_view remotePath) const;

  private:
    struct Handle;

    const Base base_;
    const Floor floor_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace kavri
