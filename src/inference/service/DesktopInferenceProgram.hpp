#pragma once
// The library side of the inference service program ("kavri-inference"): it builds the phone
// jobs and the inference broker over one cloud transport, cleans up after an earlier start,
// and serves the transport program's connections, one relay host per connection, for the rest
// of the program's life. The program's entry point gathers the platform pieces (the hosting,
// the layout, the credentials, the engine hosts, the busy probe, the computer facts) and calls
// run; make and begin are its steps, for tests.
//
// Threads: the job queue's serial and run threads, the broker's worker thread and the idle
// gate's sampling thread; relay traffic runs on each connection's reader thread.

#include <functional>
#include <memory>
#include <string>

#include "backend/jobs/ComputerBusyProbe.hpp"
#include "channels/relay/DesktopProgramServing.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "inference/engines/DesktopTranscriptionEngines.hpp"
#include "inference/score/ComputerScoreKeeper.hpp"
#include "inference/service/CloudTranscriptionCalls.hpp"
#include "inference/service/DesktopEngineHosts.hpp"
#include "inference/service/DesktopInferenceBrokerCalls.hpp"
#include "inference/service/DesktopInferenceJobs.hpp"

namespace kavri {

namespace DesktopInferenceProgram {

inline constexpr std::string_view program = "kavri-inference";
inline constexpr const char* brokerQueueLabel = DesktopInferenceBrokerCalls::queueLabel;

// The two services of one program.
struct Parts {
    std::shared_ptr<DesktopInferenceJobs> jobs;
    std::shared_ptr<DesktopInferenceBrokerCalls> broker;
};

// What the program is built from. layout is read when the parts are built and again whenever
// a job or a broker call needs folders; busyProbe none: jobs neither wait for an idle computer
// nor pause on a busy one; computerFacts empty: the broker does not score the computer.
struct Setting {
    DesktopInferenceJobs::Layout layout;
    DesktopInferenceJobs::CredentialsSource credentials;
    std::shared_ptr<DesktopEngineHosts> engines;
    std::shared_ptr<ComputerBusyProbe> busyProbe;
    ComputerScoreKeeper::FactsSource computerFacts;
    // The packages the engines are built from (a test gives its own).
    DesktopCatalog catalog = DesktopCatalog::builtIn();
};

// Builds the cloud transport over cloud (75 s reply time-out), the job queue (the job line,
// the idle gate over the busy probe and the install holders, each only when the layout reads)
// and the jobs, then the broker. Never throws but for lack of memory and thread starts.
Parts make(const Setting& setting, std::shared_ptr<CloudTranscriptionCalls> cloud);

// The start-up clean-up: ends the engine programs an earlier start left running, removes the
// workspaces of ended runs and, on the broker's thread, reads or measures the computer score.
// Never throws.
void begin(const Parts& parts);

// The whole program: a lazy connection to "kavri-cloud" through hosting, its cloud calls,
// make, begin, then the serve loop on "kavri-inference" for the transport program (exit 1 when
// the endpoint cannot be taken, exit 0 once the starter has ended). Call from the main thread
// after taking the program's instance lock; never returns.
[[noreturn]] void run(const std::shared_ptr<LinuxServiceHosting>& hosting, const Setting& setting,
                      const DesktopProgramServing::WatchParent& watchParent);

}  // namespace DesktopInferenceProgram

}  // namespace kavri
