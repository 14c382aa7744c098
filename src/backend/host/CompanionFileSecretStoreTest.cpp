/*
 * Tests the secret stores. The file store and the memory store go through the same read, write and
 * remove sequence. The file store is then checked on disk: one owner-only file per item, named by
 * the hex of the item's name. It must also refuse loosened permissions and names or sizes out of
 * range, and delete the hidden leftovers of interrupted writes.
 */
#include "backend/host/CompanionFileSecretStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionMemorySecretStore.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::companionfilesecretstoretest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Case = CompanionBackendError::Case;
using testing::ScratchFolder;

const auto backendCase = testing::thrownCase<CompanionBackendError>;

// Gives the permission bits of the entry itself (lstat does not follow a symbolic link), with the
// type bits masked off; 0 when nothing is there.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Both stores keep items byte for byte under their names.
TEST(CompanionSecretStoresTest, KeepItemsByteForByte) {
    ScratchFolder scratch;
    std::vector<std::shared_ptr<CompanionSecretStoring>> stores = {
        std::make_shared<CompanionFileSecretStore>(scratch / "secrets"),
        std::make_shared<CompanionMemorySecretStore>()};
    for (const auto& store : stores) {
        EXPECT_EQ(store->read("token"), std::nullopt);
        store->write("token", {0, 1, 255});
        store->write("other", {});
        EXPECT_EQ(store->read("token"), (Bytes{0, 1, 255}));
        // An empty value reads back as an empty vector, not as none, so an empty item stays
        // distinct from a missing one.
        EXPECT_EQ(store->read("other"), Bytes{});
        store->write("token", {7});
        EXPECT_EQ(store->read("token"), Bytes{7});
        store->remove("token");
        // Removing an item that is already gone does not throw.
        store->remove("token");
        EXPECT_EQ(store->read("token"), std::nullopt);
        EXPECT_EQ(store->read("other"), Bytes{});
    }
}

TEST(CompanionFileSecretStoreTest, OneOwnerOnlyFilePerItemNamedByItsHex) {
    ScratchFolder scratch;
    const auto folder = scratch / "state" / "secrets";
    CompanionFileSecretStore store(folder);
    // Constructing the store creates the folder, and its missing parent, with mode 0700.
    EXPECT_EQ(modeOf(folder), 0700u);
    store.write("a/b", {1, 2});
    // The slash in "a/b" turns into hex digits inside one flat file name, so no subfolder appears.
    const auto file = folder / "612f62";
    EXPECT_EQ(modeOf(file), 0600u);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x01\x02");
    // Exactly one entry is left, so the write leaves no temporary file beside the item.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(CompanionFileSecretStoreTest, RefusesWhatOthersCouldReach) {
    ScratchFolder scratch;
    const auto folder = scratch / "secrets";
    CompanionFileSecretStore store(folder);
    store.write("token", {1});
    ::chmod((folder / "746f6b656e").c_str(), 0644);
    // Group and other read bits on the item file make the read throw instead of returning the
    // bytes.
    EXPECT_EQ(backendCase([&] { store.read("token"); }), Case::invalidOwnerOnlyState);
    ::chmod((folder / "746f6b656e").c_str(), 0600);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(backendCase([&] { store.read("token"); }), Case::invalidOwnerOnlyState);
    EXPECT_EQ(backendCase([&] { store.write("token", {2}); }), Case::invalidOwnerOnlyState);
    // A 0755 folder makes every operation fail, construction included, until it is 0700 again;
    // after that the existing item reads normally.
    EXPECT_EQ(backendCase([&] { CompanionFileSecretStore{folder}; }), Case::invalidOwnerOnlyState);
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(store.read("token"), Bytes{1});

    // Names must be non-empty and at most 120 characters: 121 fails and 120 passes.
    EXPECT_EQ(backendCase([&] { store.read(""); }), Case::invalidCredential);
    EXPECT_EQ(backendCase([&] { store.write(std::string(121, 'n'), {1}); }),
              Case::invalidCredential);
    store.write(std::string(120, 'n'), {1});
    // A 65 537-byte value is refused on write. The same size planted on disk by hand fails on read
    // as bad owner-only state, not as a bad credential.
    EXPECT_EQ(backendCase([&] { store.write("big", Bytes(65'537)); }), Case::invalidCredential);
    std::ofstream(folder / "626967", std::ios::binary) << std::string(65'537, 'x');
    ::chmod((folder / "626967").c_str(), 0600);
    EXPECT_EQ(backendCase([&] { store.read("big"); }), Case::invalidOwnerOnlyState);
}

// A write killed before its rename left a hidden copy of the item; only the named items' go.
TEST(CompanionFileSecretStoreTest, AbandonedWritesOfTheNamedItemsAreDeleted) {
    ScratchFolder scratch;
    const auto folder = scratch / "secrets";
    CompanionFileSecretStore store(folder);
    store.write("key", {1});
    for (const char* name : {".6b6579.Ab12Cd", ".6b6579.x1Y2z3", ".6f74686572.Ab12Cd", ".6b6579"}) {
        std::ofstream(folder / name) << "secret";
    }
    // Invalid names in the list are skipped without throwing. For "key" only hidden files made of
    // a dot, its hex, a dot and a suffix are deleted, so the bare ".6b6579", the leftover with
    // another hex prefix and the item itself all stay.
    store.removeAbandonedWrites({"key", "", std::string(121, 'n')});
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"6b6579", ".6f74686572.Ab12Cd", ".6b6579"}));
    EXPECT_EQ(store.read("key"), Bytes{1});
}

}  // namespace
}  // namespace kavri::companionfilesecretstoretest
