/*
 * Builds the execution provider for a compute backend from fixed tables of per-workload needs,
 * optionally cut to the workloads an engine serves, and phrases why a run stays on the CPU. of
 * picks the table and the name. cpuRule looks the workload up in the provider's own copy of that
 * table.
 */
#include "inference/runtime/SherpaExecutionProvider.hpp"

#include <algorithm>

namespace kavri {
namespace {

// One MiB, so 4096 * mebibyte is 4'294'967'296 bytes.
constexpr std::uint64_t mebibyte = 1'048'576;

const std::map<SherpaWorkload, SherpaWorkloadNeed>& cudaNeeds() {
    // Built once on first use; every CUDA workload pays off from a single window.
    static const std::map<SherpaWorkload, SherpaWorkloadNeed> needs = {
        {SherpaWorkload::transcription, {4096 * mebibyte, 1}},
        {SherpaWorkload::speakers, {1536 * mebibyte, 1}},
        {SherpaWorkload::languageIdentification, {1024 * mebibyte, 1}},
    };
    return needs;
}

const std::map<SherpaWorkload, SherpaWorkloadNeed>& openVinoNeeds() {
    // Only transcription has a need on OpenVINO, so cpuRule keeps speaker search and language
    // identification on the CPU.
    static const std::map<SherpaWorkload, SherpaWorkloadNeed> needs = {
        {SherpaWorkload::transcription, {10'100 * mebibyte, 3}},
    };
    return needs;
}

}  // namespace

SherpaExecutionProvider::SherpaExecutionProvider(std::string name,
                                                 std::map<SherpaWorkload, SherpaWorkloadNeed> needs)
    : name_(std::move(name)), needs_(std::move(needs)) {}

std::optional<SherpaExecutionProvider> SherpaExecutionProvider::of(
    ComputeBackend backend, const std::filesystem::path& folder,
    const std::optional<std::vector<SherpaWorkload>>& serving) {
    std::optional<SherpaExecutionProvider> provider;
    if (backend == ComputeBackend::cuda) {
        provider.emplace("cuda", cudaNeeds());
    } else if (backend == ComputeBackend::openvino) {
        // The name carries the configuration file's full path: folder "/opt/engine" gives
        // "openvino:/opt/engine/bin/openvino.config".
        provider.emplace("openvino:" + (folder / openVinoProviderFile).string(), openVinoNeeds());
    } else {
        return std::nullopt;
    }
    // With a list, each need whose workload is not in it is dropped, so an empty list drops them
    // all; with no list every need stays.
    if (serving) {
        std::erase_if(provider->needs_, [&](const auto& need) {
            return std::find(serving->begin(), serving->end(), need.first) == serving->end();
        });
    }
    return provider;
}

std::string_view SherpaExecutionProvider::shortName(std::string_view provider) noexcept {
    // Without a colon, find gives npos and substr keeps the whole text; with several colons, only
    // the first counts.
    return provider.substr(0, provider.find(':'));
}

std::string_view SherpaExecutionProvider::phrase(SherpaWorkload workload) noexcept {
    switch (workload) {
        case SherpaWorkload::transcription:
            return "transcription";
        case SherpaWorkload::speakers:
            return "speaker search";
        case SherpaWorkload::languageIdentification:
            return "language identification";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::optional<std::string> SherpaExecutionProvider::cpuRule(SherpaWorkload workload,
                                                            std::int64_t windows) const {
    const std::string name(shortName(name_));
    const auto need = needs_.find(workload);
    // A workload missing from needs, either absent on this provider or cut by serving, is always
    // kept on the CPU.
    if (need == needs_.end()) {
        return name + " is measured slower than the CPU for " + std::string(phrase(workload));
    }
    // Enough windows means the provider may be used. OpenVINO transcription with 3 windows gives
    // none; with 2 it gives "openvino pays from 3 windows and the run has 2".
    if (windows >= need->second.minimumWindows) return std::nullopt;
    return name + " pays from " + std::to_string(need->second.minimumWindows) +
           " windows and the run has " + std::to_string(windows);
}

}  // namespace kavri
