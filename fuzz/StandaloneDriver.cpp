// A stand-in for libFuzzer's main, so that a compiler without libFuzzer (GCC in the test build)
// still compiles and links every fuzz target: `kavri_fuzz_check <Name> <file>...` hands the bytes
// of each file to the target fuzz/<Name>Fuzz.cpp once. Answers 0; 1 when a file cannot be read;
// 2 for an unknown target (the known ones are listed).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "FuzzTargets.hpp"

namespace {

const FuzzTarget* targetNamed(const char* name) {
    for (std::size_t i = 0; i < fuzzTargetCount; ++i) {
        if (std::strcmp(fuzzTargets[i].name, name) == 0) return &fuzzTargets[i];
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const FuzzTarget* target = argc > 1 ? targetNamed(argv[1]) : nullptr;
    if (target == nullptr) {
        std::cerr << "usage: kavri_fuzz_check <target> <file>...; targets:";
        for (std::size_t i = 0; i < fuzzTargetCount; ++i) std::cerr << ' ' << fuzzTargets[i].name;
        std::cerr << '\n';
        return 2;
    }
    if (target->initialize != nullptr) target->initialize(&argc, &argv);
    for (int i = 2; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::cerr << "cannot read " << argv[i] << '\n';
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
        target->testOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    return 0;
}
