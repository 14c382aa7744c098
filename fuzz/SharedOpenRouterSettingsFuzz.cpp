// Reads the shared OpenRouter settings file from arbitrary bytes: it must be refused or accepted,
// never crash, and accepted settings must write bytes that read back equal and that the reader's
// size bound still admits.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/models/SharedOpenRouterSettings.hpp"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kavri::SharedOpenRouterSettings;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto settings = SharedOpenRouterSettings::fromFileBytes(bytes);
    if (!settings) return 0;
    const std::string written = settings->fileBytes();
    require(written.size() <= SharedOpenRouterSettings::maximumBytes);
    const auto again = SharedOpenRouterSettings::fromFileBytes(written);
    require(again && *again == *settings);
    require(again->fileBytes() == written);
    return 0;
}
