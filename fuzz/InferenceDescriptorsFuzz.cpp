// Feeds arbitrary documents to the job, result and progress readers of the inference contract,
// chosen by the first byte. Refusals must be the contract's own errors; an accepted descriptor
// must write back to bytes that read to an equal descriptor.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "rules/KavriRulesError.hpp"

namespace {

template <typename Descriptor>
void roundTrip(std::string_view bytes) {
    try {
        const Descriptor descriptor = Descriptor::decode(bytes);
        if (!(Descriptor::decode(descriptor.encode()) == descriptor)) __builtin_trap();
    } catch (const kavri::PrivateBetaOperationError&) {
    } catch (const kavri::KavriRulesError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            roundTrip<PrivateBetaInferenceJobDescriptor>(bytes);
            break;
        case 1:
            roundTrip<PrivateBetaInferenceResultDescriptor>(bytes);
            break;
        default:
            roundTrip<PrivateBetaInferenceProgressDescriptor>(bytes);
            break;
    }
    return 0;
}
