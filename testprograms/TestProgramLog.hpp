#pragma once
// The test programs log to standard error, one "area: message" line each, for the test that
// started them to read.

#include <unistd.h>

#include <string>

#include "logging/KavriLog.hpp"
#include "platform/system/FileDescriptor.hpp"

namespace kavri {

inline void logToStandardError() {
    KavriLog::setSink([](KavriLog::Level, const std::string& area, const std::string& message) {
        writeAll(STDERR_FILENO, area + ": " + message + "\n");
    });
}

}  // namespace kavri
