#pragma once
// The logic of the kavri-accelerators command, which lists this computer's compute devices
// ("probe") or assembles the installed accelerator modules by hand ("assemble", optionally
// from another modules folder). It prints nothing: the host program prints the outcome's output
// or failure and exits with its status. Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/AcceleratorAssembly.hpp"
#include "inference/score/ComputeDevice.hpp"

namespace kavri {

struct AcceleratorsCommand {
    static constexpr std::string_view usage =
        "usage: kavri-accelerators probe | assemble [--modules <folder>]";

    struct Outcome {
        // 0 on success, 2 on every failure.
        std::int32_t status = 0;
        // The JSON text of a success.
        std::optional<std::string> output;
        // The message of a failure.
        std::optional<std::string> failure;

        bool operator==(const Outcome&) const = default;
    };

    using Probe = std::function<std::vector<ComputeDevice>()>;
    using Assemble =
        std::function<AcceleratorAssembly::Engines(const std::filesystem::path& modules)>;

    // arguments: those after the program name. "probe" alone answers the devices as a
    // pretty-printed JSON array; "assemble" [--modules <folder>]... calls assemble once with
    // the last folder given (relative to the current folder), else installedModules, and
    // answers each engine's "folder" and "module". Anything else answers the usage. probe is
    // called only for "probe", assemble only for "assemble". Never throws but for lack of memory.
    static Outcome run(const std::vector<std::string>& arguments, const Probe& probe,
                       const std::filesystem::path& installedModules, const Assemble& assemble);
};

}  // namespace kavri
