/*
 * Drives CompanionInstallationGuard through a secret store, a mark-path function and an entropy
 * source that all record into one shared Steps list. Each test can then assert the exact order
 * read, mark, forget, entropy, write, and make any one of those steps throw. The entropy hands out
 * bytes equal to a running counter, so every token is predictable. A second test checks
 * InstallationBoundSecrets against an in-memory store, using a tag function that the test can
 * change or make throw.
 */
#include "backend/pairing/CompanionInstallationGuard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/host/CompanionMemorySecretStore.hpp"
#include "logging/KavriLog.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::companioninstallationguardtest {
namespace {

using Outcome = CompanionInstallationGuard::Outcome;
using testing::CapturedLog;
using testing::ScratchFolder;
using Bytes = std::vector<std::uint8_t>;

const std::string tokenName(CompanionInstallationGuard::tokenName);

// Records the order of the steps the guard takes, and fails the ones it is told to.
struct Steps {
    // Names of the steps in the order they were taken; check() empties it before each guard call.
    std::vector<std::string> taken;
    // The step that throws; empty means none fails, since no step has an empty name.
    std::string failing;

    void take(const std::string& step) {
        taken.push_back(step);
        if (step == failing) throw std::runtime_error(step + " failed");
    }
};

class RecordingStore : public CompanionSecretStoring {
  public:
    explicit RecordingStore(Steps& steps) : steps_(steps) {}
    std::optional<Bytes> read(const std::string& name) override {
        steps_.take("read");
        return items.read(name);
    }
    void write(const std::string& name, const Bytes& bytes) override {
        steps_.take("write");
        items.write(name, bytes);
    }
    // Removal records no step, so it never appears in taken and can never be made to fail.
    void remove(const std::string& name) override { items.remove(name); }
    // The items themselves, public so tests can seed and inspect them without recording any step.
    CompanionMemorySecretStore items;

  private:
    Steps& steps_;
};

class CountingEntropy : public CompanionEntropy {
  public:
    explicit CountingEntropy(Steps& steps) : steps_(steps) {}
    Bytes randomBytes(std::size_t count) override {
        steps_.take("entropy");
        // Each draw fills all count bytes with the next counter value: the first token is 32 bytes
        // of 0x01, the second 32 bytes of 0x02.
        return Bytes(count, ++next_);
    }

  private:
    Steps& steps_;
    std::uint8_t next_ = 0;
};

std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class CompanionInstallationGuardTest : public ::testing::Test {
  protected:
    // Clears the recorded steps and the log first, so assertions see only this one call.
    Outcome check() {
        steps.taken.clear();
        log.clear();
        return guard.check([this] { steps.take("forget"); });
    }
    // The lines logged so far as "level area: message".
    std::vector<std::string> lines() const {
        std::vector<std::string> texts;
        for (const auto& line : log.captured()) {
            texts.push_back(std::string(KavriLog::rawValue(line.level)) + " " + line.area + ": " +
                            line.message);
        }
        return texts;
    }
    // Reads the inner store directly so no step is recorded; "absent" can never equal fileText of
    // a missing mark, which is empty.
    std::string token() {
        const auto item = store->items.read(tokenName);
        return item ? std::string(item->begin(), item->end()) : "absent";
    }

    // Members are built in declaration order: scratch before markFile, steps before store, and the
    // guard last because its arguments use both.
    CapturedLog log;
    ScratchFolder scratch;
    const std::filesystem::path markFile =
        scratch / std::string(CompanionInstallationGuard::markFileName);
    Steps steps;
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(steps);
    CompanionInstallationGuard guard{store,
                                     [this] {
                                         steps.take("mark");
                                         return markFile;
                                     },
                                     std::make_shared<CountingEntropy>(steps)};
};

const std::string renewedLine =
    "info pairing: this installation is new or restored; its pairing starts again";
const std::string deferredLine =
    "warning pairing: the installation check did not finish and runs again next time";

TEST_F(CompanionInstallationGuardTest, FirstStartRenewsAndTheNextKeeps) {
    EXPECT_EQ(check(), Outcome::renewed);
    // Forgetting comes before any new token is drawn.
    EXPECT_EQ(steps.taken,
              (std::vector<std::string>{"read", "mark", "forget", "entropy", "write"}));
    EXPECT_EQ(lines(), std::vector<std::string>{renewedLine});
    // The first CountingEntropy draw puts counter value 1 in each of the 32 bytes.
    EXPECT_EQ(token(), std::string(32, '\x01'));
    EXPECT_EQ(fileText(markFile), token());
    struct stat info {};
    ASSERT_EQ(::stat(markFile.c_str(), &info), 0);
    // Owner read and write only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(check(), Outcome::kept);
    // Agreement needs only the two reads; nothing is forgotten, drawn or written.
    EXPECT_EQ(steps.taken, (std::vector<std::string>{"read", "mark"}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(CompanionInstallationGuardTest, AnyDisagreementRenews) {
    // Each row sets the store item and the mark (absent when nullopt), and every row must renew.
    // Equal empty values still count as disagreement, and the mark is compared byte for byte, so a
    // trailing line break differs.
    const struct {
        const char* name;
        std::optional<std::string> item;
        std::optional<std::string> mark;
    } rows[] = {
        {"restored files, no item", std::nullopt, std::string(32, 'm')},
        {"item, mark deleted", std::string(32, 'm'), std::nullopt},
        {"different tokens", std::string(32, 'm'), std::string(32, 'n')},
        {"empty item and mark", std::string(), std::string()},
        {"mark with a line break", std::string(32, 'm'), std::string(32, 'm') + "\n"},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(markFile);
        store->items.remove(tokenName);
        if (row.item) store->items.write(tokenName, Bytes(row.item->begin(), row.item->end()));
        if (row.mark) std::ofstream(markFile, std::ios::binary) << *row.mark;
        EXPECT_EQ(check(), Outcome::renewed) << row.name;
        // Index 2 because read and mark always come first.
        EXPECT_EQ(steps.taken[2], "forget") << row.name;
        EXPECT_EQ(fileText(markFile), token()) << row.name;
    }
}

TEST_F(CompanionInstallationGuardTest, AFailedStepDefersAndTheNextStartRenewsAgain) {
    // Each run fails one step and checks that neither the store nor the mark changed. The next,
    // undisturbed check must still find the disagreement and renew.
    for (const std::string failing : {"read", "mark", "forget", "entropy", "write"}) {
        store->items.write(tokenName, Bytes(32, 'o'));
        std::ofstream(markFile, std::ios::binary) << "old mark";
        steps.failing = failing;
        EXPECT_EQ(check(), Outcome::deferred) << failing;
        EXPECT_EQ(lines().back(), deferredLine) << failing;
        // Even when the store write fails the mark keeps the old text, so the mark is written only
        // after the store succeeds.
        EXPECT_EQ(fileText(markFile), "old mark") << failing;
        EXPECT_EQ(token(), std::string(32, 'o')) << failing;
        steps.failing.clear();
        EXPECT_EQ(check(), Outcome::renewed) << failing;
        EXPECT_EQ(steps.taken[2], "forget") << failing;
    }
}

TEST_F(CompanionInstallationGuardTest, AnUnwritableMarkDefers) {
    std::filesystem::create_directory(markFile);  // a folder stands where the mark goes
    // Writing the mark fails there, and the guard answers deferred instead of throwing.
    EXPECT_EQ(check(), Outcome::deferred);
    EXPECT_EQ(lines().back(), deferredLine);
}

// Binding prepends the tag's bytes: writing {1,2} under the tag "tag" stores t, a, g, 1, 2.
TEST(InstallationBoundSecretsTest, BindsItemsToTheMachineTag) {
    auto store = std::make_shared<CompanionMemorySecretStore>();
    Bytes tag = {'t', 'a', 'g'};
    bool tagFails = false;
    InstallationBoundSecrets secrets(store, [&] {
        if (tagFails) throw std::runtime_error("no machine identifier");
        return tag;
    });
    secrets.write("key", {1, 2});
    EXPECT_EQ(store->read("key"), (Bytes{'t', 'a', 'g', 1, 2}));
    EXPECT_EQ(secrets.read("key"), (Bytes{1, 2}));

    // An item must be strictly longer than the tag and start with it; an item that is exactly the
    // tag, is shorter, or carries a differing tag reads as absent.
    const struct {
        const char* name;
        Bytes item;
        std::optional<Bytes> read;
    } rows[] = {
        {"exactly the tag", {'t', 'a', 'g'}, std::nullopt},
        {"tag and one byte", {'t', 'a', 'g', 9}, Bytes{9}},
        {"another machine's tag", {'t', 'a', 'x', 9}, std::nullopt},
        {"shorter than the tag", {'t'}, std::nullopt},
    };
    for (const auto& row : rows) {
        store->write("item", row.item);
        EXPECT_EQ(secrets.read("item"), row.read) << row.name;
    }
    EXPECT_EQ(secrets.read("missing"), std::nullopt);

    // Changing the tag stands for moving to another machine.
    tag = {'o', 't', 'h', 'e', 'r'};
    EXPECT_EQ(secrets.read("key"), std::nullopt);  // written under another machine's tag
    secrets.remove("key");                         // whatever its tag
    EXPECT_EQ(store->read("key"), std::nullopt);

    tagFails = true;
    EXPECT_THROW(secrets.read("item"), std::runtime_error);
    EXPECT_THROW(secrets.write("item", {1}), std::runtime_error);
    // Removal never asks for the tag, so it still works while the tag throws.
    secrets.remove("item");
}

}  // namespace
}  // namespace kavri::companioninstallationguardtest
