#pragma once
// The fuzz targets of the check build, by name (a table generated from fuzz/*Fuzz.cpp).

#include <cstddef>
#include <cstdint>

struct FuzzTarget {
    const char* name;
    int (*testOneInput)(const std::uint8_t* data, std::size_t size);
    int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

extern const FuzzTarget fuzzTargets[];
extern const std::size_t fuzzTargetCount;
