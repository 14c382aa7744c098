// Feeds arbitrary bytes to the program manifest reader. Bytes beyond the size bound are always
// malformed; the kept entries of an accepted manifest must have 64-character digests and read
// back the same when written out as a manifest again.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "inference/runtime/BundledRuntime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto entries = BundledRuntime::executables(bytes);
    if (!entries) return 0;
    if (size > BundledRuntime::manifestByteLimit) __builtin_trap();
    nlohmann::json executables = nlohmann::json::object();
    for (const auto& [name, entry] : *entries) {
        if (entry.second.size() != 64) __builtin_trap();
        executables[name] = {{"revision", entry.first}, {"sha256", entry.second}};
    }
    const nlohmann::json manifest = {{"version", BundledRuntime::manifestVersion},
                                     {"executables", executables}};
    const auto text = manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    if (text.size() <= BundledRuntime::manifestByteLimit &&
        BundledRuntime::executables(text) != entries) {
        __builtin_trap();
    }
    return 0;
}
