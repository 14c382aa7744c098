// A stand-in for libFuzzer's main, so that a compiler without libFuzzer (GCC in the test build)
// still compiles and links every fuzz target: `kavri_fuzz_check <Name> <file or folder>...`
// hands the bytes of each file (of a folder: each file in it, by name) to the target
// fuzz/<Name>Fuzz.cpp once, naming each file before it runs. Answers 0; 1 when a file or folder
// cannot be read; 2 for an unknown target (the known ones are listed).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <vector>

#include "FuzzTargets.hpp"

namespace {

const FuzzTarget* targetNamed(const char* name) {
    for (std::size_t i = 0; i < fuzzTargetCount; ++i) {
        if (std::strcmp(fuzzTargets[i].name, name) == 0) return &fuzzTargets[i];
    }
    return nullptr;
}

// The files an argument names: itself, or the files of the folder it is, sorted by name; none
// when it cannot be listed.
std::vector<std::filesystem::path> filesOf(const std::filesystem::path& argument,
                                           std::error_code& error) {
    if (!std::filesystem::is_directory(argument, error)) return {argument};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Hands the file's bytes to the target; false when it cannot be read.
bool run(const FuzzTarget& target, const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::cout << "Running: " << path.string() << std::endl;
    target.testOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const FuzzTarget* target = argc > 1 ? targetNamed(argv[1]) : nullptr;
    if (target == nullptr) {
        std::cerr << "usage: kavri_fuzz_check <target> <file or folder>...; targets:";
        for (std::size_t i = 0; i < fuzzTargetCount; ++i) std::cerr << ' ' << fuzzTargets[i].name;
        std::cerr << '\n';
        return 2;
    }
    if (target->initialize != nullptr) target->initialize(&argc, &argv);
    for (int i = 2; i < argc; ++i) {
        std::error_code error;
        for (const auto& file : filesOf(argv[i], error)) {
            if (error) break;
            if (!run(*target, file)) {
                std::cerr << "cannot read " << file.string() << '\n';
                return 1;
            }
        }
        if (error) {
            std::cerr << "cannot read " << argv[i] << ": " << error.message() << '\n';
            return 1;
        }
    }
    return 0;
}
