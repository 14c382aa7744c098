/*
 * Tests the replay ledger in scratch folders. It covers ascending storage and the refusal of
 * repeats, the 10,000-entry cap, damaged and exposed files and folders, and two forked processes
 * racing on one ledger. Digests are SHA-256 values of decimal numbers, so each is valid and
 * distinct.
 */
#include "backend/pairing/PersistentPairingReplayLedger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::persistentpairingreplayledgertest {
namespace {

using Case = CompanionBackendError::Case;
using testing::ScratchFolder;

const auto backendCase = testing::thrownCase<CompanionBackendError>;

// The SHA-256 of n's decimal text, for example of "1", gives a valid digest that differs for each
// n.
std::string digest(int n) {
    return Sha256::hexDigest(std::to_string(n));
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Defaults to 0600 so the written file passes the ledger's owner-only check; the chmod follows the
// write because the stream creates the file with the process's default mode.
void writeText(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::string arrayOf(const std::vector<std::string>& digests) {
    std::string text = "[";
    // Builds the ledger's own compact form, for example ["d1","d2"], with a comma before every
    // digest but the first.
    for (const auto& d : digests) text += (text.size() > 1 ? ",\"" : "\"") + d + "\"";
    return text + "]";
}

TEST(PersistentPairingReplayLedgerTest, RecordsEachDigestOnceInAscendingOrder) {
    ScratchFolder scratch;
    const auto file = scratch / "pairing-replay.json";
    PersistentPairingReplayLedger ledger(file);
    EXPECT_FALSE(ledger.contains(digest(1)));
    // Neither construction nor contains creates the file; only insert writes it.
    EXPECT_FALSE(std::filesystem::exists(file));

    std::vector<std::string> inserted = {digest(1), digest(2), digest(3)};
    for (const auto& d : inserted) ledger.insert(d);
    // Sorted because the ledger stores digests in ascending order, not in insertion order.
    std::sort(inserted.begin(), inserted.end());
    EXPECT_EQ(fileText(file), arrayOf(inserted));
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A second insert of a recorded digest is refused and writes nothing.
    const auto before = std::filesystem::last_write_time(file);
    EXPECT_EQ(backendCase([&] { ledger.insert(digest(2)); }), Case::pairingReplay);
    // An unchanged modification time shows that the refused insert wrote nothing at all.
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
    EXPECT_EQ(fileText(file), arrayOf(inserted));

    // Nothing is kept in memory: another object reads the same file.
    EXPECT_TRUE(PersistentPairingReplayLedger(file).contains(digest(3)));
}

TEST(PersistentPairingReplayLedgerTest, HoldsTenThousandDigestsAndNoMore) {
    ScratchFolder scratch;
    const auto file = scratch / "ledger";
    std::vector<std::string> digests;
    // Writes 9,999 sorted digests directly, so the one insert below fills the ledger to exactly
    // 10,000.
    for (int n = 0; n < 9'999; ++n) digests.push_back(digest(n));
    std::sort(digests.begin(), digests.end());
    writeText(file, arrayOf(digests));
    PersistentPairingReplayLedger ledger(file);
    ledger.insert(digest(10'000));
    const auto full = fileText(file);
    // Each entry is 64 digits and 2 quotes, 66 bytes: 10,000 × 66 + 9,999 commas + 2 brackets =
    // 670,001.
    EXPECT_EQ(full.size(), 670'001u);
    // The 10,001st digest is refused, the file keeps its bytes, and the ledger still answers
    // afterwards.
    EXPECT_EQ(backendCase([&] { ledger.insert(digest(10'001)); }), Case::invalidOwnerOnlyState);
    EXPECT_EQ(fileText(file), full);
    EXPECT_TRUE(ledger.contains(digest(10'000)));
}

TEST(PersistentPairingReplayLedgerTest, ADamagedLedgerRefusesEveryCall) {
    const std::string good = digest(1);
    std::string upper = digest(2);
    upper[0] = 'A';
    std::vector<std::string> tooMany;
    for (int n = 0; n < 10'001; ++n) tooMany.push_back(digest(n));
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"upper-case digest", arrayOf({good, upper})},
        {"number", "[\"" + good + "\",7]"},
        {"nested array", "[[\"" + good + "\"]]"},
        {"object", "{\"a\":\"" + good + "\"}"},
        {"short digest", arrayOf({good.substr(1)})},
        {"not JSON", "[\"" + good + "\""},
        {"empty file", ""},
        {"10,001 entries", arrayOf(tooMany)},
        {"more than a mebibyte", "[" + std::string(1'048'576, ' ') + "]"},
    };
    for (const auto& row : rows) {
        ScratchFolder scratch;
        const auto file = scratch / "ledger";
        writeText(file, row.text);
        // Each damaged text must fail at construction.
        EXPECT_EQ(backendCase([&] { PersistentPairingReplayLedger{file}; }),
                  Case::invalidOwnerOnlyState)
            << row.name;
        // Then a ledger built over a good empty array must refuse the same damage on its next
        // call, because nothing is kept in memory.
        writeText(file, "[]");
        PersistentPairingReplayLedger ledger(file);
        writeText(file, row.text);
        EXPECT_EQ(backendCase([&] { ledger.contains(good); }), Case::invalidOwnerOnlyState)
            << row.name;
        EXPECT_EQ(backendCase([&] { ledger.insert(digest(3)); }), Case::invalidOwnerOnlyState)
            << row.name;
        // The failed insert leaves the damaged bytes untouched.
        EXPECT_EQ(fileText(file), row.text) << row.name;
        // A malformed argument is refused before the file is read.
        EXPECT_EQ(backendCase([&] { ledger.contains(upper); }), Case::invalidCredential);
        EXPECT_EQ(backendCase([&] { ledger.insert(good.substr(1)); }), Case::invalidCredential);
    }
}

TEST(PersistentPairingReplayLedgerTest, RefusesFilesAndFoldersOthersMayReach) {
    ScratchFolder scratch;
    const auto file = scratch / "ledger";
    PersistentPairingReplayLedger ledger(file);
    ledger.insert(digest(1));
    ::chmod(file.c_str(), 0640);
    EXPECT_EQ(backendCase([&] { ledger.contains(digest(1)); }), Case::invalidOwnerOnlyState);
    EXPECT_EQ(backendCase([&] { ledger.insert(digest(2)); }), Case::invalidOwnerOnlyState);
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(ledger.contains(digest(1)));

    const auto open = scratch / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0755);
    // A folder that others may read, 0755, is refused at construction; so is a directory where the
    // ledger file should be.
    EXPECT_EQ(backendCase([&] { PersistentPairingReplayLedger{open / "ledger"}; }),
              Case::invalidOwnerOnlyState);
    std::filesystem::create_directory(scratch / "ledger-folder");
    EXPECT_EQ(backendCase([&] { PersistentPairingReplayLedger{scratch / "ledger-folder"}; }),
              Case::invalidOwnerOnlyState);
}

// Runs body in a child process once the parent opens the gate; answers its exit status.
class Racers {
  public:
    // A pipe serves as the gate: every child blocks reading it until each write end is closed, and
    // then all children start together.
    Racers() {
        if (::pipe(gate_) != 0) throw std::runtime_error("pipe");
    }
    ~Racers() {
        ::close(gate_[0]);
        if (gate_[1] >= 0) ::close(gate_[1]);
    }
    void start(const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::close(gate_[1]);
            char byte;
            // Retries only on a failed read, such as an interrupted one; end of file or a byte
            // opens the gate.
            while (::read(gate_[0], &byte, 1) < 0) {
            }
            // A body that throws exits with 3, and _exit skips the parent's exit handlers in the
            // copied child.
            int status = 3;
            try {
                status = body();
            } catch (...) {
            }
            ::_exit(status);
        }
        children_.push_back(pid);
    }
    // Opens the gate and answers each child's exit status, in the order started.
    std::vector<int> run() {
        ::close(gate_[1]);
        gate_[1] = -1;
        std::vector<int> statuses;
        for (const pid_t pid : children_) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            // A child that did not exit normally, for example one killed by a signal, is reported
            // as -1.
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        return statuses;
    }

  private:
    int gate_[2] = {-1, -1};
    std::vector<pid_t> children_;
};

TEST(PersistentPairingReplayLedgerTest, TwoProgramsInsertingAtOnceLoseNothing) {
    ScratchFolder scratch;
    const auto file = scratch / "ledger";
    constexpr int perProcess = 40;
    Racers racers;
    for (int process = 0; process < 2; ++process) {
        // Process 0 inserts the digests of 0 to 39 and process 1 those of 1000 to 1039, so the two
        // sets never overlap.
        racers.start([&, process] {
            PersistentPairingReplayLedger ledger(file);
            for (int n = 0; n < perProcess; ++n) ledger.insert(digest(process * 1000 + n));
            return 0;
        });
    }
    EXPECT_EQ(racers.run(), (std::vector<int>{0, 0}));
    // All 80 digests must be present: an insert that read the file before the other process wrote
    // would drop entries.
    PersistentPairingReplayLedger ledger(file);
    for (int process = 0; process < 2; ++process) {
        for (int n = 0; n < perProcess; ++n) {
            EXPECT_TRUE(ledger.contains(digest(process * 1000 + n))) << process << " " << n;
        }
    }
}

TEST(PersistentPairingReplayLedgerTest, OfTwoProgramsFinishingOneTranscriptOnlyOneSucceeds) {
    for (int round = 0; round < 3; ++round) {
        ScratchFolder scratch;
        const auto file = scratch / "ledger";
        Racers racers;
        for (int process = 0; process < 2; ++process) {
            // Both children insert the same digest; 2 marks a pairingReplay refusal and 3 any
            // other failure.
            racers.start([&] {
                PersistentPairingReplayLedger ledger(file);
                try {
                    ledger.insert(digest(round));
                    return 0;
                } catch (const CompanionBackendError& error) {
                    return error.kind() == Case::pairingReplay ? 2 : 3;
                }
            });
        }
        auto statuses = racers.run();
        std::sort(statuses.begin(), statuses.end());
        // Sorted statuses {0, 2} mean exactly one insert succeeded and the other was refused as a
        // replay.
        EXPECT_EQ(statuses, (std::vector<int>{0, 2})) << round;
        // The file holds the digest once, whichever child won.
        EXPECT_EQ(fileText(file), arrayOf({digest(round)}));
    }
}

}  // namespace
}  // namespace kavri::persistentpairingreplayledgertest
