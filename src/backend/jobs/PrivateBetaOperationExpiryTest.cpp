/*
 * Tests the expiry sweeper, which deletes expired operation folders from the persistent store and
 * arms a wall-clock waker for the next expiry, and also tests the thread-based waker it uses. The
 * fixture builds a store in a scratch folder, a clock the test sets by hand, a waker that only
 * records, and a continuity record keyed by a boot identity. Tests either call sweeps directly or
 * run the recorded handler the sweeper armed. They cover holds and releases, the launch sweep
 * after a reboot and on the same boot, rounding of deadlines to whole milliseconds, and a real
 * waker that re-arms from its own handler.
 */
#include "backend/jobs/PrivateBetaOperationExpiry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::privatebetaoperationexpirytest {
namespace {

using testing::StoreOperation;
using testing::StoreOperationShape;
using testing::storeTime;
using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
namespace fs = std::filesystem;

// Default boot identity. A launch sweep run under it after a sweep under a different identity
// behaves as the first launch after a reboot.
const std::string boot = "bootsession:8F6A2C1E-0B9D-4E21-A5C3-7D1E2F3A4B5C";

// The sweeper reads now() at every sweep, so setting the time before a sweep decides which
// operations count as expired.
class SetClock final : public CompanionClock {
  public:
    explicit SetClock(Time now) : now_(now) {}
    Time now() const override { return now_.load(); }
    void set(Time now) { now_.store(now); }

  private:
    std::atomic<Time> now_;
};

// Records each arrangement; the handler of the last one can be run by the test.
class RecordingWaking final : public WallClockWaking {
  public:
    // Keeps only the latest arrangement and replaces the one before it. A std::nullopt time is
    // recorded as it is, so armed() then reports a cancellation.
    void wake(std::optional<Time> time, Handler handler) override {
        std::lock_guard guard(lock_);
        armed_ = time;
        handler_ = std::move(handler);
        ++calls_;
    }
    std::optional<Time> armed() {
        std::lock_guard guard(lock_);
        return armed_;
    }
    int calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // The handler is copied under the lock and run outside it. The sweep it runs calls wake again,
    // which takes the same non-recursive mutex and would otherwise deadlock.
    void fire() {
        Handler handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        handler();
    }

  private:
    std::mutex lock_;
    std::optional<Time> armed_;
    Handler handler_;
    int calls_ = 0;
};

// Builds a 32-character request ID: 31 zeros followed by the digit, so '1' gives "000…01".
std::string requestID(char digit) {
    return std::string(31, '0') + digit;
}

class ExpiryFixture : public ::testing::Test {
  protected:
    testing::ScratchFolder scratch;
    testing::ScratchFolder state;
    // The store is rooted in the scratch folder, so each admitted operation's folder is
    // scratch/<requestID>, which is what exists() checks.
    std::shared_ptr<PrivateBetaPersistentOperationStore> store =
        std::make_shared<PrivateBetaPersistentOperationStore>(scratch.path());
    std::shared_ptr<SetClock> clock =
        std::make_shared<SetClock>(storeTime("2025-03-01T09:00:00.000Z"));
    std::shared_ptr<RecordingWaking> waking = std::make_shared<RecordingWaking>();

    // Each call builds a new sweeper that shares the store, clock and waker. All sweepers share
    // the continuity record at state/continuity, so a later sweeper sees the boot identity and
    // time written by an earlier one.
    std::shared_ptr<PrivateBetaOperationExpiry> expiry(const std::string& bootIdentity = boot) {
        return std::make_shared<PrivateBetaOperationExpiry>(
            store, clock, waking,
            std::make_shared<PrivateBetaOperationContinuity>(state / "continuity", bootIdentity));
    }

    // An operation created at 08:00 that expires at the given time, admitted with its manifest.
    std::string admit(char digit, const char* expires) {
        const StoreOperation op(
            StoreOperationShape{requestID(digit), storeTime("2025-03-01T08:00:00.000Z"),
                                storeTime(expires), 1, 160, false},
            storeTime("2025-03-01T08:30:00.000Z"));
        store->admitManifest(op.manifest());
        return op.requestID();
    }

    bool exists(const std::string& id) const { return fs::exists(scratch / id); }
};

// Only the earliest unexpired expiry is armed. An admission earlier than it brings the wake
// forward. A later admission makes no new wake call at all.
TEST_F(ExpiryFixture, WakeFollowsTheEarliestExpiryAndAdmissionsBringItForward) {
    admit('1', "2025-03-01T10:00:00.000Z");
    admit('2', "2025-03-01T11:00:00.000Z");
    const auto sweeper = expiry();
    EXPECT_EQ(waking->calls(), 0) << "nothing is armed before the first sweep";
    sweeper->sweep();
    EXPECT_EQ(waking->armed(), storeTime("2025-03-01T10:00:00.000Z"));
    sweeper->admitted(PrivateBetaOperationUTC::canonical(storeTime("2025-03-01T09:30:00.000Z")));
    EXPECT_EQ(waking->armed(), storeTime("2025-03-01T09:30:00.000Z"));
    const int calls = waking->calls();
    sweeper->admitted(PrivateBetaOperationUTC::canonical(storeTime("2025-03-01T10:30:00.000Z")));
    EXPECT_EQ(waking->calls(), calls);

    // The armed handler sweeps: at 10:00 the first operation goes, the next wake is 11:00.
    clock->set(storeTime("2025-03-01T10:00:00.000Z"));
    // The clock reads exactly 10:00, the first operation's expiry, so the sweep removes an
    // operation that expires at the current instant.
    waking->fire();
    EXPECT_FALSE(exists(requestID('1')));
    EXPECT_EQ(waking->armed(), storeTime("2025-03-01T11:00:00.000Z"));
    // The sweep recorded its time in the continuity record.
    EXPECT_EQ(WholeFile::readSized(state / "continuity", 4'096),
              PrivateBetaOperationContinuity::recordBytes(
                  boot, PrivateBetaOperationUTC::canonical(clock->now())));
    // With nothing unexpired left the wake is cancelled.
    clock->set(storeTime("2025-03-01T11:00:00.000Z"));
    // The last operation expires at the current instant. Nothing unexpired is left, so the sweep
    // arms std::nullopt.
    sweeper->sweep();
    EXPECT_FALSE(exists(requestID('2')));
    EXPECT_EQ(waking->armed(), std::nullopt);
}

TEST_F(ExpiryFixture, HoldsKeepExpiredOperationsUntilTheLastRelease) {
    const std::string id = admit('1', "2025-03-01T10:00:00.000Z");
    const auto sweeper = expiry();
    // Holds are counted per request, so two holds need two releases before the folder can go.
    sweeper->hold(id);
    sweeper->hold(id);
    clock->set(storeTime("2025-03-01T10:30:00.000Z"));
    sweeper->sweep();
    EXPECT_TRUE(exists(id));
    EXPECT_EQ(waking->armed(), std::nullopt) << "a held expired operation is not counted";
    sweeper->release(id);
    EXPECT_TRUE(exists(id)) << "one hold is still in force";
    sweeper->release(id);
    EXPECT_FALSE(exists(id));

    // A release of a request never held still sweeps; a hold without a folder does nothing.
    const std::string other = admit('2', "2025-03-01T12:00:00.000Z");
    // No folder exists for request '9', so this hold changes nothing on disk.
    sweeper->hold(requestID('9'));
    const int calls = waking->calls();
    // A release of a request that was never held still triggers a sweep. The sweep shows up as
    // exactly one more wake call, armed at the remaining operation's 12:00 expiry.
    sweeper->release(requestID('8'));
    EXPECT_EQ(waking->calls(), calls + 1);
    EXPECT_EQ(waking->armed(), storeTime("2025-03-01T12:00:00.000Z"));
    EXPECT_TRUE(exists(other));
    // withoutSweeping hands back the body's return value and lets the body's exception escape.
    EXPECT_EQ(sweeper->withoutSweeping([] { return 7; }), 7);
    EXPECT_THROW(sweeper->withoutSweeping([]() -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);
    sweeper->sweep();  // the lock was given back after the failing body
}

TEST_F(ExpiryFixture, LaunchAfterARebootDeletesEveryUnheldOperation) {
    const std::string kept = admit('1', "2025-03-01T12:00:00.000Z");
    const std::string held = admit('2', "2025-03-01T12:00:00.000Z");
    // A folder with no manifest, which the launch sweep must clear. It is given owner-only
    // permissions.
    fs::create_directory(scratch / requestID('3'));
    fs::permissions(scratch / requestID('3'), fs::perms::owner_all, fs::perm_options::replace);
    // This sweep writes the continuity record under another boot identity, so the launch under
    // `boot` below counts as a reboot.
    expiry("bootsession:11111111-2222-3333-4444-555555555555")->sweep();

    // A write of the continuity record killed before its rename left its temporary file.
    testing::writeStoreFile(state / ".continuity.x1Y2z3", "{\"boot");
    testing::writeStoreFile(state / ".continuity.notours", "kept");
    // A child process holds the operation's running.lock. That marks it held, and it survives the
    // reboot sweep even though it has not expired.
    testing::LockHoldingChild holder(scratch / held / "running.lock", false);
    // Only the temporary file the continuity writer recognises as its own leftover is removed.
    // Another file with the same prefix stays.
    expiry()->sweepAtLaunch();
    EXPECT_FALSE(exists(kept));
    EXPECT_TRUE(exists(held));
    EXPECT_FALSE(exists(requestID('3')));
    EXPECT_FALSE(fs::exists(state / ".continuity.x1Y2z3"));
    EXPECT_TRUE(fs::exists(state / ".continuity.notours"));
    // The held operation is still unexpired, so its 12:00 expiry is armed.
    EXPECT_EQ(waking->armed(), storeTime("2025-03-01T12:00:00.000Z"));
}

TEST_F(ExpiryFixture, LaunchOnTheSameBootOnlyClearsFoldersWithoutManifest) {
    const std::string kept = admit('1', "2025-03-01T12:00:00.000Z");
    expiry()->sweep();
    fs::create_directory(scratch / requestID('3'));
    fs::permissions(scratch / requestID('3'), fs::perms::owner_all, fs::perm_options::replace);
    // Same boot, and the clock has moved forward from the 09:00 recorded by the sweep above, so
    // unexpired operations survive the launch.
    clock->set(storeTime("2025-03-01T09:05:00.000Z"));
    expiry()->sweepAtLaunch();
    EXPECT_TRUE(exists(kept));
    EXPECT_FALSE(exists(requestID('3')));

    // The clock went back: not proven, so the unheld operation goes.
    clock->set(storeTime("2025-03-01T09:01:00.000Z"));
    expiry()->sweepAtLaunch();
    EXPECT_FALSE(exists(kept));
}

// Rounds up to a whole millisecond: noon+400µs and noon+1ns both become noon+1ms, and an exact
// millisecond stays unchanged.
TEST(ThreadWallClockWakingTest, DeadlineIsTheNextWholeMillisecond) {
    const Time noon = storeTime("2025-03-01T12:00:00.000Z");
    EXPECT_EQ(ThreadWallClockWaking::deadline(noon + std::chrono::microseconds(400)),
              noon + std::chrono::milliseconds(1));
    EXPECT_EQ(ThreadWallClockWaking::deadline(noon + std::chrono::nanoseconds(1)),
              noon + std::chrono::milliseconds(1));
    EXPECT_EQ(ThreadWallClockWaking::deadline(noon), noon);
}

// Counts handler runs and lets the test wait for a count, with a generous bound against hangs.
class Runs {
  public:
    void add(Time at) {
        std::lock_guard guard(lock_);
        times_.push_back(at);
        changed_.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock_);
        // With a predicate, wait_for returns false once 10 seconds pass short of the count. The
        // ASSERTs then fail instead of hanging the test.
        return changed_.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return times_.size() >= count; });
    }
    std::vector<Time> times() {
        std::lock_guard guard(lock_);
        return times_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Time> times_;
};

TEST(ThreadWallClockWakingTest, FiresOnceOnTimeAndReArmsFromItsOwnHandler) {
    ThreadWallClockWaking waking;
    Runs first, second, replaced;
    const Time start = Clock::now();
    const Time firstAt = start + std::chrono::milliseconds(60);
    const Time secondAt = start + std::chrono::milliseconds(120);
    // A replaced arrangement never runs.
    waking.wake(start + std::chrono::milliseconds(30), [&] { replaced.add(Clock::now()); });
    waking.wake(firstAt, [&] {
        first.add(Clock::now());
        // Re-arms from inside the running handler, on the waker's own thread.
        waking.wake(secondAt, [&] { second.add(Clock::now()); });
    });
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(first.times().size(), 1u);
    // A handler may run late but never before its deadline rounded up to the millisecond.
    EXPECT_GE(first.times()[0], ThreadWallClockWaking::deadline(firstAt));
    EXPECT_GE(second.times()[0], ThreadWallClockWaking::deadline(secondAt));
    EXPECT_TRUE(replaced.times().empty());

    // A time already past fires at once; an absent time cancels.
    Runs past;
    waking.wake(start - std::chrono::hours(1), [&] { past.add(Clock::now()); });
    ASSERT_TRUE(past.waitFor(1));
    Runs cancelled;
    waking.wake(Clock::now() + std::chrono::milliseconds(20), [&] { cancelled.add(Clock::now()); });
    // An absent time with an empty handler cancels the pending 20 ms arrangement.
    waking.wake(std::nullopt, {});
    Runs last;
    waking.wake(Clock::now() + std::chrono::milliseconds(60), [&] { last.add(Clock::now()); });
    // By the time the 60 ms run arrives, the cancelled 20 ms deadline has long passed, so an empty
    // `cancelled` shows the cancellation held.
    ASSERT_TRUE(last.waitFor(1));
    EXPECT_TRUE(cancelled.times().empty());
    // Each arrangement is one-shot: nothing fires twice after further wake calls.
    EXPECT_EQ(first.times().size(), 1u);
    EXPECT_EQ(second.times().size(), 1u);
}

// The real waker drives the expiry: the due sweep runs on the waker's thread, deletes the
// operation and re-arms the waker from there under the expiry's lock.
TEST(ThreadWallClockWakingTest, ExpiryReArmsFromItsOwnDueSweep) {
    testing::ScratchFolder scratch;
    testing::ScratchFolder state;
    auto store = std::make_shared<PrivateBetaPersistentOperationStore>(scratch.path());
    const Time now = testing::storeNow();
    const StoreOperation soon(StoreOperationShape{requestID('1'), now - std::chrono::minutes(1),
                                                  now + std::chrono::seconds(2), 1, 160, false},
                              now);
    const StoreOperation later(StoreOperationShape{requestID('2'), now - std::chrono::minutes(1),
                                                   now + std::chrono::hours(1), 1, 160, false},
                               now);
    store->admitManifest(soon.manifest());
    store->admitManifest(later.manifest());

    // Wraps each handler so `runs` is marked only after the expiry's handler has returned. Waiting
    // on it therefore waits for the whole due sweep.
    class SignallingWaking final : public WallClockWaking {
      public:
        void wake(std::optional<Time> time, Handler handler) override {
            inner.wake(time, [this, handler] {
                handler();
                runs.add(Clock::now());
            });
        }
        ThreadWallClockWaking inner;
        Runs runs;
    };
    auto waking = std::make_shared<SignallingWaking>();
    auto expiry = std::make_shared<PrivateBetaOperationExpiry>(
        store, std::make_shared<CompanionSystemClock>(), waking,
        std::make_shared<PrivateBetaOperationContinuity>(state / "continuity", boot));
    // This sweep arms the waker for `soon`, two seconds ahead, so that folder is still present
    // right after it.
    expiry->sweep();
    EXPECT_TRUE(fs::exists(scratch / soon.requestID()));
    ASSERT_TRUE(waking->runs.waitFor(1));
    EXPECT_FALSE(fs::exists(scratch / soon.requestID()));
    EXPECT_TRUE(fs::exists(scratch / later.requestID()));
    expiry->withoutSweeping([] {});  // the lock is free again
    expiry.reset();
}

}  // namespace
}  // namespace kavri::privatebetaoperationexpirytest
