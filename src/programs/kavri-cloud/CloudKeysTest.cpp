/*
 * Tests CloudKeys against a file secret store in a scratch folder, with the deletion mark kept in
 * the same folder; each test gets a fresh folder, store and CloudKeys from the fixture.
 */
#include "CloudKeys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/host/CompanionFileSecretStore.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::cloudkeystest {
namespace {

const std::string personKey = "sk-or-v1-person-0123456789abcdef";
const std::string phoneKey = "sk-or-v1-phone-0123456789abcdef";

class CloudKeysTest : public ::testing::Test {
  protected:
    testing::ScratchFolder folder;
    std::shared_ptr<CompanionFileSecretStore> store =
        std::make_shared<CompanionFileSecretStore>(folder / "Secrets");
    PersonDataDeletionMark deletion{folder.path()};
    CloudKeys keys{store, deletion};
};

// Walks precedence and refusal together. The phone's key is in use until the person's key is
// stored. A refusal counts only while the refused key is the one in use. Storing any key clears
// the refusal, so the phone's key reads 1 once it is in use again.
TEST_F(CloudKeysTest, ThePersonsKeyGoesBeforeThePhonesAndStatesFollowTheKeyInUse) {
    EXPECT_EQ(keys.keyState(), 0);
    EXPECT_FALSE(keys.keyStored());
    EXPECT_EQ(keys.keyInUse(), std::nullopt);

    EXPECT_TRUE(keys.storeInheritedKey(phoneKey));
    EXPECT_EQ(keys.keyInUse(), phoneKey);
    EXPECT_TRUE(keys.storeKey(personKey));
    EXPECT_EQ(keys.keyInUse(), personKey);
    EXPECT_EQ(keys.keyState(), 1);

    keys.refused(personKey);
    EXPECT_EQ(keys.keyState(), 2);
    // The phone's key was not refused: in use again, it stands as stored.
    EXPECT_TRUE(keys.removeKey());
    EXPECT_EQ(keys.keyInUse(), phoneKey);
    EXPECT_EQ(keys.keyState(), 1);
    keys.refused(phoneKey);
    EXPECT_EQ(keys.keyState(), 2);
    // Storing a key ends the refusal.
    EXPECT_TRUE(keys.storeKey(personKey));
    EXPECT_TRUE(keys.removeKey());
    EXPECT_EQ(keys.keyState(), 1);

    EXPECT_TRUE(keys.removeInheritedKey());
    EXPECT_TRUE(keys.removeInheritedKey()) << "removing a missing key succeeds";
    EXPECT_EQ(keys.keyState(), 0);
}

// Both store methods refuse each text. The earlier good key stays in use, and the inherited item
// is never written.
TEST_F(CloudKeysTest, ATextNotShapedLikeAKeyIsNeverStored) {
    ASSERT_TRUE(keys.storeKey(personKey));
    for (const std::string& text : {std::string(19, 'k'), std::string("sk-or-v1 with a space"),
                                    std::string(257, 'k'), std::string()}) {
        EXPECT_FALSE(keys.storeKey(text)) << text;
        EXPECT_FALSE(keys.storeInheritedKey(text)) << text;
    }
    EXPECT_EQ(keys.keyInUse(), personKey);
    EXPECT_EQ(store->read(CloudKeys::inheritedItem()), std::nullopt);
    EXPECT_EQ(CloudKeys::personItem(), "dk.ulvmarkhaven.kavri.companion.openrouter-key.v1");
}

TEST_F(CloudKeysTest, NoKeyIsStoredWhileADeletionOfThePersonsDataIsUnfinished) {
    ASSERT_TRUE(keys.storeKey(personKey));
    // Creating the mark's file makes both stores fail while the file exists, but removal still
    // succeeds.
    std::ofstream(deletion.file()).close();
    EXPECT_FALSE(keys.storeKey(phoneKey));
    EXPECT_FALSE(keys.storeInheritedKey(phoneKey));
    EXPECT_EQ(keys.keyInUse(), personKey);
    EXPECT_EQ(store->read(CloudKeys::inheritedItem()), std::nullopt);
    // Removing keeps nothing: it stays open.
    EXPECT_TRUE(keys.removeKey());
    EXPECT_EQ(keys.keyState(), 0);

    // Once the mark's file is gone, storing works again.
    std::filesystem::remove(deletion.file());
    EXPECT_TRUE(keys.storeKey(phoneKey));
}

}  // namespace
}  // namespace kavri::cloudkeystest
