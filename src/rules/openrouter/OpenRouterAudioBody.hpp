#pragma once
// The request body of the cloud audio models, streamed into one buffer: a recording of nine
// minutes makes a body of about 23 MB, so the WAV's Base64 goes straight into the JSON text.

#include <cstdint>
#include <span>
#include <string>

#include "platform/json/Json.hpp"

namespace kavri {

// The object of fields written in the platform style (sorted keys, "/" as "\/") with one more
// key, "input_audio" = {"data": the PCM framed by pcm16WavHeader in standard Base64,
// "format": "wav"}, in its sorted place. fields must be an object without "input_audio". Throws
// JsonWriteError when a field cannot be written, KavriRulesError::invalidValue for audio past
// the WAV size limit. Any thread.
std::string openRouterAudioBody(const Json& fields, std::span<const std::uint8_t> pcm);

}  // namespace kavri
