#include "rules/openrouter/OpenRouterAudioBody.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "platform/json/JsonWriter.hpp"
#include "platform/text/Base64.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace kavri {

namespace {

constexpr const char* audioKey = "input_audio";

void appendAudio(std::string& out, std::span<const std::uint8_t> pcm) {
    const auto header = pcm16WavHeader(pcm.size());
    out += "{\"data\":\"";
    Base64Appender base64(out, true);
    base64.add(header);
    base64.add(pcm);
    base64.finish();
    out += "\",\"format\":\"wav\"}";
}

std::size_t expectedSize(std::span<const std::uint8_t> pcm) {
    const std::size_t base64 = (pcm.size() + 44 + 2) / 3 * 4;
    // About one Base64 character in 64 is a "/" that takes two; the buffer grows past this
    // estimate only for audio rich in them.
    return base64 + base64 / 48 + 1024;
}

}  // namespace

std::string openRouterAudioBody(const Json& fields, std::span<const std::uint8_t> pcm) {
    std::vector<std::string> keys{audioKey};
    for (const auto& field : fields.items()) keys.push_back(field.key());
    std::sort(keys.begin(), keys.end(), utf16Less);

    std::string out;
    out.reserve(expectedSize(pcm));
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ',';
        JsonWriter::appendPlatformStyle(out, keys[i]);
        out += ':';
        if (keys[i] == audioKey) {
            appendAudio(out, pcm);
        } else {
            JsonWriter::appendPlatformStyle(out, fields.at(keys[i]));
        }
    }
    out += '}';
    return out;
}

}  // namespace kavri
