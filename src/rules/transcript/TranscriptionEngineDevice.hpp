#pragma once
// Where an engine run went: the GPU, the CPU, or the GPU and then the CPU.

#include <optional>
#include <string_view>

namespace kavri {

enum class TranscriptionEngineDevice { gpu, cpu, gpuThenCpu };

struct TranscriptionEngineDevices {
    // "gpu", "cpu" or "gpu+cpu".
    static constexpr std::string_view rawValue(TranscriptionEngineDevice device) noexcept {
        switch (device) {
            case TranscriptionEngineDevice::gpu:
                return "gpu";
            case TranscriptionEngineDevice::cpu:
                return "cpu";
            case TranscriptionEngineDevice::gpuThenCpu:
                return "gpu+cpu";
        }
        return "cpu";
    }
    static constexpr std::optional<TranscriptionEngineDevice> fromRawValue(
        std::string_view text) noexcept {
        if (text == "gpu") return TranscriptionEngineDevice::gpu;
        if (text == "cpu") return TranscriptionEngineDevice::cpu;
        if (text == "gpu+cpu") return TranscriptionEngineDevice::gpuThenCpu;
        return std::nullopt;
    }
};

}  // namespace kavri
