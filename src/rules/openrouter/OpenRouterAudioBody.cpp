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

constexpr std::string_view audioHead = "{\"data\":\"";
constexpr std::string_view audioTail = "\",\"format\":\"wav\"}";

// Appends the audio's value, or with a null out only counts its characters.
std::size_t appendAudio(std::string* out, std::span<const std::uint8_t> pcm) {
    const auto header = pcm16WavHeader(pcm.size());
    if (out != nullptr) out->append(audioHead);
    Base64Appender base64(out, true);
    base64.add(header);
    base64.add(pcm);
    base64.finish();
    if (out != nullptr) out->append(audioTail);
    return audioHead.size() + base64.length() + audioTail.size();
}

}  // namespace

std::string openRouterAudioBody(const Json& fields, std::span<const std::uint8_t> pcm) {
    std::vector<std::string> keys{audioKey};
    for (const auto& field : fields.items()) keys.push_back(field.key());
    std::sort(keys.begin(), keys.end(), utf16Less);

    // Each member's text ("key":value) in key order, the audio's value left to be streamed; the
    // whole is measured first so that the buffer is allocated once at its exact size.
    std::vector<std::string> members;
    std::size_t size = 2 + (keys.size() - 1) + appendAudio(nullptr, pcm);
    for (const auto& key : keys) {
        std::string member;
        JsonWriter::appendPlatformStyle(member, key);
        member += ':';
        if (key != audioKey) JsonWriter::appendPlatformStyle(member, fields.at(key));
        size += member.size();
        members.push_back(std::move(member));
    }
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ',';
        out += members[i];
        if (keys[i] == audioKey) appendAudio(&out, pcm);
    }
    out += '}';
    return out;
}

}  // namespace kavri
