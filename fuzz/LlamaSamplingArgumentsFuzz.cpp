// Reads arbitrary bytes as JSON sampling settings: the program arguments must come as option and
// value pairs, the number options once each in table order before any stop text, every value
// non-empty for a number and every stop text one of the settings' own texts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "inference/engines/LlamaCppOutlineEngine.hpp"
#include "platform/json/JsonTreeBuilder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const kavri::Json settings = kavri::Json::parse(text, nullptr, false);
    if (settings.is_discarded()) return 0;
    const auto arguments = kavri::LlamaCppOutlineEngine::samplingArguments(settings);
    if (arguments.size() % 2 != 0) std::abort();
    const std::vector<std::string> order = {
        "--temp", "--top-p", "--top-k", "--min-p", "--presence-penalty", "--repeat-penalty"};
    std::size_t next = 0;
    std::size_t stops = 0;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        const std::string& value = arguments[i + 1];
        if (option == "--reverse-prompt") {
            const auto& list = settings.at("stop");
            if (stops >= list.size() || list[stops++].get<std::string>() != value) std::abort();
            continue;
        }
        if (stops > 0) std::abort();
        while (next < order.size() && order[next] != option) ++next;
        if (next == order.size() || value.empty()) std::abort();
        ++next;
    }
    return 0;
}
