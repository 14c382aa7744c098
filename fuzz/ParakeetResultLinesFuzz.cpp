// kavri-parakeet output through the result-line reader, the window feed and the progress-line
// reader: nothing may crash or leak, refusals are only the documented errors, every segment
// lies inside its window, and the feed reports each window at most once, in order.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/engines/SherpaParakeetEngine.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "rules/KavriRulesError.hpp"

namespace {

using namespace kavri;

// Prints which invariant broke before aborting, so the fuzzer's crash report names the reason.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Takes a window count from 1 to 5 out of the input; the remaining bytes stand for the
    // engine's whole output.
    const auto windows = input.ConsumeIntegralInRange<std::int64_t>(1, 5);
    const std::string output = input.ConsumeRemainingBytesAsString();

    // Starting at 0 means the first report must say 1 completed, and each later report must be
    // exactly one more (1, 2, 3…).
    std::int64_t lastReported = 0;
    SherpaParakeetEngine::WindowFeed feed(windows, [&](const EngineProgress& report) {
        if (report.completed() != lastReported + 1) fail("windows out of order");
        lastReported = report.completed();
    });
    std::size_t at = 0;
    while (at < output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        // A last line without a trailing newline is still fed, because end falls back to the
        // output's size.
        const std::string_view line(output.data() + at, end - at);
        const auto done = SherpaParakeetEngine::windowDone(line);
        if (done) {
            feed.errorLine(line);
        } else {
            feed.outputLine(line);
        }
        // Checked after every line, so an overrun is caught at the line that causes it.
        if (feed.done() > windows || feed.results() > windows) fail("feed past its windows");
        at = end + 1;
    }
    // Only the four caught errors count as refusals; any other exception escapes and is reported
    // as a finding.
    try {
        const auto perWindow = SherpaParakeetEngine::windowLines(output, windows);
        for (std::size_t index = 0; index < perWindow.size(); ++index) {
            for (const auto& segment : perWindow[index]) {
                // Window i's segments may not start before i × 60,000 ms; for example, window 2
                // starts no earlier than 120,000.
                if (segment.startMilliseconds() < static_cast<std::int64_t>(index) * 60'000) {
                    fail("segment before its window");
                }
            }
        }
        feed.end(perWindow);
        // After end, every window from 1 to the count must have been reported.
        if (lastReported != windows) fail("not every window reported");
    } catch (const ParakeetOutputUnreadable&) {
    } catch (const JsonDecodingError&) {
    } catch (const KavriRulesError&) {
    } catch (const PrivateBetaOperationError&) {
    }
    return 0;
}
