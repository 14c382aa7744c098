#include "programs/kavri-transport/PersonDataDeletion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/host/CompanionFileSecretStore.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-transport/PairedPhoneFile.hpp"

namespace kavri::persondatadeletiontest {
namespace {

using namespace std::chrono_literals;

// A deletion on a scratch data folder whose State holds a phone's record; it fails while
// failing is set, its keys are not made while keysFail is set, and its steps are noted in
// order.
struct Rig {
    testing::ScratchFolder folder;
    CompanionApplicationSupportLayout layout{folder / "kavri"};
    std::atomic<bool> failing = false;
    std::atomic<bool> keysFail = false;
    std::mutex lock;
    std::vector<std::string> steps;
    CountingSignal completed;
    // Run within the stop step, while the deletion holds everything else off.
    std::function<void()> onStop;
    PersonDataDeletion deletion;

    explicit Rig(DeletionRetryWaits waits = {})
        : deletion(PersonDataEraser(layout, CompanionFileSecretStore::standardFolder(layout.root),
                                    {{}, {}, [this] { return failing.load(); }}),
                   {[this] {
                        note("stop");
                        if (onStop) onStop();
                    },
                    [this] {
                        note("forget");
                        return true;
                    },
                    [this] {
                        note("renew");
                        return !keysFail.load();
                    },
                    [this](bool complete) {
                        note(complete ? "erased" : "unfinished");
                        if (complete) completed.release();
                    }},
                   waits) {
        keepPhoneRecord();
    }

    void note(const std::string& step) {
        const std::lock_guard hold(lock);
        steps.push_back(step);
    }
    std::vector<std::string> noted() {
        const std::lock_guard hold(lock);
        return steps;
    }
    void keepPhoneRecord() const {
        std::ofstream(layout.state / PairedPhoneFile::filename) << "{}";
    }
    bool phoneRecordKept() const {
        return std::filesystem::exists(layout.state / PairedPhoneFile::filename);
    }
};

TEST(PersonDataDeletion, AFailedOneRefusesWhatWouldKeepDataUntilATryCompletesIt) {
    Rig rig(DeletionRetryWaits{1h, 1h});
    rig.failing = true;
    EXPECT_FALSE(rig.deletion.run());
    EXPECT_TRUE(rig.deletion.pending());
    EXPECT_EQ(rig.noted(), (std::vector<std::string>{"stop", "forget", "unfinished"}))
        << "no keys are made while the mark stands";

    // A request tries again at once and is refused while the failure lasts.
    bool ran = false;
    EXPECT_FALSE(rig.deletion.unlessPending([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(rig.deletion.ifNoneRuns([&] { ran = true; }));
    EXPECT_FALSE(ran);

    // Meanwhile a phone's record came back; the next try, asked by a request, deletes it too.
    rig.keepPhoneRecord();
    rig.failing = false;
    EXPECT_TRUE(rig.deletion.unlessPending([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(rig.deletion.pending());
    EXPECT_FALSE(rig.phoneRecordKept());
    const auto steps = rig.noted();
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(std::vector(steps.end() - 4, steps.end()),
              (std::vector<std::string>{"stop", "forget", "renew", "erased"}));
    EXPECT_TRUE(rig.deletion.ifNoneRuns([] {}));
}

TEST(PersonDataDeletion, AnUnfinishedOneIsTriedAgainOnItsOwnUntilItCompletes) {
    enum class Unfinished { failedNow, leftByAStart, keysNotMade };
    for (const auto unfinished :
         {Unfinished::failedNow, Unfinished::leftByAStart, Unfinished::keysNotMade}) {
        SCOPED_TRACE(static_cast<int>(unfinished));
        Rig rig(DeletionRetryWaits{10ms, 40ms});
        std::atomic<bool>& failure =
            unfinished == Unfinished::keysNotMade ? rig.keysFail : rig.failing;
        failure = true;
        if (unfinished == Unfinished::leftByAStart) {
            PersonDataEraser(rig.layout, CompanionFileSecretStore::standardFolder(rig.layout.root))
                .begin();
            rig.deletion.resume();
        } else {
            EXPECT_FALSE(rig.deletion.run());
            // The mark stands until the keys are made: nothing is kept meanwhile.
            EXPECT_TRUE(rig.deletion.pending());
            EXPECT_FALSE(rig.deletion.ifNoneRuns([] {}));
        }
        // Tried again and again while it fails, with no request asking.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::ranges::count(rig.noted(), "unfinished") < 3 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GE(std::ranges::count(rig.noted(), "unfinished"), 3);
        failure = false;
        ASSERT_TRUE(rig.completed.tryAcquireFor(10s));
        EXPECT_FALSE(rig.deletion.pending());
        EXPECT_FALSE(rig.phoneRecordKept());
    }
}

TEST(PersonDataDeletion, NoPhoneIsKeptWhileOneRuns) {
    Rig rig;
    std::future<bool> kept;
    rig.onStop = [&] {
        kept = std::async(std::launch::async, [&] { return rig.deletion.ifNoneRuns([] {}); });
        // The keeping does not wait for the deletion, which may be waiting for its connection.
        EXPECT_EQ(kept.wait_for(10s), std::future_status::ready);
    };
    EXPECT_TRUE(rig.deletion.run());
    EXPECT_FALSE(kept.get());
}

}  // namespace
}  // namespace kavri::persondatadeletiontest
