/*
 * Builds the decoding descriptions: a whisper.cpp text quoting the style sentence with the
 * 224-token context, and, for a backend id, a choice made from its catalog entry between that
 * text, the no-context text and the engine-defaults text.
 */
#include "backend/models/TranscriptionDecoding.hpp"

#include "backend/models/ModelCatalog.hpp"

namespace kavri::TranscriptionDecoding {

std::string whisperCpp(std::string_view stylePrompt) {
    std::string text = "whisper.cpp: the style sentence \"";
    text += stylePrompt;
    text += "\" as its only earlier text (--prompt, --max-context ";
    text += std::to_string(stylePromptContext);
    text += ")";
    return text;
}

std::string of(std::string_view backendID) {
    const ModelCatalog::Entry* entry = ModelCatalog::entry(backendID);
    // Unknown ids, entries without routing, and any runner other than whisper.cpp all get the
    // engine-defaults text.
    if (entry == nullptr || !entry->routing ||
        entry->routing->runner != ModelCatalog::Runner::whisperCpp) {
        return std::string(engineDefaults);
    }
    if (entry->stylePrompt) return whisperCpp(*entry->stylePrompt);
    return std::string(whisperCpp());
}

}  // namespace kavri::TranscriptionDecoding
