// Language identification output through its reader: nothing may crash, and an accepted code is
// always two or three letters a to z.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/engines/SherpaLanguageIdentifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto code = kavri::SherpaLanguageIdentifier::parse(
            std::string_view(reinterpret_cast<const char*>(data), size));
        bool letters = code.size() == 2 || code.size() == 3;
        for (const char letter : code) letters = letters && letter >= 'a' && letter <= 'z';
        if (!letters) {
            std::fprintf(stderr, "invariant broken: accepted %s\n", code.c_str());
            std::abort();
        }
    } catch (const kavri::PrivateBetaOperationError&) {
    }
    return 0;
}
