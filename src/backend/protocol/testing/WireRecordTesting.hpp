#pragma once
// Test-only: what the tests of the operation wire's payload records share: a time from its UTC
// text, the manifests of the test data, whether a step was refused with invalidMessage, and a table
// of changes to a payload object with the reader's verdict.

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "platform/json/Json.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::testing {

// The time of a UTC text that the test knows to be valid.
inline UtcMilliseconds utcAt(const char* text) {
    return PrivateBetaOperationUTC::date(text).value();
}

// The manifests of the test data, read at 11:00; both requests run from 10:00 to 14:00 and
// each manifest holds two chunks. The copy declares a 43-byte recording record; the
// transcription declares none.
inline const PrivateBetaAnalysisManifest& manifestWithRecordingRecord() {
    static const PrivateBetaAnalysisManifest manifest(
        testDataJson("fuzz/AnalysisManifest/copy.json"), utcAt("2025-03-01T11:00:00.000Z"));
    return manifest;
}

inline const PrivateBetaAnalysisManifest& manifestWithoutRecordingRecord() {
    static const PrivateBetaAnalysisManifest manifest(
        testDataJson("fuzz/AnalysisManifest/transcribe.json"), utcAt("2025-03-01T11:00:00.000Z"));
    return manifest;
}

// True when step throws PrivateBetaOperationWireError invalidMessage; false when it returns or
// throws another case. Other exceptions pass on and fail the test as errors.
inline bool refusesMessage(const std::function<void()>& step) {
    try {
        step();
    } catch (const PrivateBetaOperationWireError& error) {
        return error.kind() == PrivateBetaOperationWireError::Case::invalidMessage;
    }
    return false;
}

// One row of a refusal table: a change to a valid payload object, and whether the reader still
// accepts it.
struct PayloadChange {
    const char* name;
    std::function<void(Json&)> apply;
    bool accepted = false;
};

// Applies each change to a copy of base and reads it with read: an accepted row must read back
// equal from its record's json(); any other row must be refused with invalidMessage.
template <typename Read>
void expectChanges(const Json& base, const std::vector<PayloadChange>& changes, Read read) {
    for (const PayloadChange& change : changes) {
        Json json = base;
        change.apply(json);
        if (change.accepted) {
            const auto record = read(json);
            EXPECT_EQ(read(record.json()), record) << change.name;
        } else {
            EXPECT_TRUE(refusesMessage([&] { read(json); })) << change.name;
        }
    }
}

}  // namespace kavri::testing
