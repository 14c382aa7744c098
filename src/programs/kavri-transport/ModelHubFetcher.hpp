#pragma once
// Fetches model files from the model hub over HTTPS with libcurl: GET
// <base>/<repository>/resolve/<revision>/<path> (each path segment escaped), from a byte offset
// with an HTTP range, the peer's certificate and name verified, redirects followed to HTTPS
// addresses only (the hub hands files out from its storage hosts). An answer that ignores the
// range is read from its start and the bytes before the offset are dropped. A transfer that
// stalls for stallSeconds counts as interrupted.
//
// curl_global_init must have run (program start-up, before any thread). One fetcher serves one
// thread at a time (the installer's); it keeps its connection between files.

#include <memory>
#include <string>
#include <string_view>

#include "backend/models/ModelFileFetching.hpp"

namespace kavri {

class ModelHubFetcher final : public ModelFileFetching {
  public:
    static constexpr std::string_view hubBase = "https://huggingface.co";
    static constexpr long connectSeconds = 15;
    static constexpr long stallSeconds = 30;
    static constexpr long bufferBytes = 512 * 1024;

    // Where the hub is: hubBase, or in test builds the loopback "http://" address in
    // KAVRI_TEST_MODEL_HUB, and without one none (the empty address: every fetch is refused);
    // plainHttp allows that scheme and no other.
    struct Base {
        std::string address;
        bool plainHttp = false;
    };
    // The base this build uses. Reads the environment; any thread.
    static Base current();

    explicit ModelHubFetcher(Base base = {std::string(hubBase), false});
    ~ModelHubFetcher() override;
    ModelHubFetcher(const ModelHubFetcher&) = delete;
    ModelHubFetcher& operator=(const ModelHubFetcher&) = delete;

    // Failures are logged (area "models") with the file's path, never more.
    Outcome fetch(const ModelCatalog::Source& source, std::string_view remotePath,
                  std::int64_t offset, const Sink& sink,
                  const std::atomic<bool>& cancelled) override;

    // The file's address under the base.
    std::string address(const ModelCatalog::Source& source, std::string_view remotePath) const;

  private:
    struct Handle;

    const Base base_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace kavri
