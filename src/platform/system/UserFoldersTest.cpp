/*
 * Checks that the XDG folder lookups fall back from their own variable to $HOME, and from $HOME to
 * the account's home folder. Each case is set under an Environment guard, which records what was
 * there before and puts it back, so a case cannot leak into the next case or into later tests.
 */
#include "platform/system/UserFolders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/system/HardwareFacts.hpp"

namespace kavri::userfolderstest {
namespace {

namespace fs = std::filesystem;

// Sets the variables for the test's life and puts back what was there before.
class Environment {
  public:
    // Records each variable's previous value first, with none when it was unset, so that the
    // destructor can remove a variable that did not exist rather than leave it set to empty.
    explicit Environment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            before_[name] = before ? std::optional<std::string>(before) : std::nullopt;
            set(name, value);
        }
    }
    // Puts back every recorded variable, including unsetting those that had no value before.
    ~Environment() {
        for (const auto& [name, value] : before_) set(name, value);
    }
    // Copies are deleted so that the old values are restored exactly once.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

  private:
    // None unsets the variable; an empty string sets it to empty, which the tables treat as a
    // separate case.
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> before_;
};

TEST(UserFoldersTest, TheXdgFoldersFallBackToHomeAndHomeToTheAccount) {
    const fs::path account = HardwareFacts::homeFolder();
    // The expected account fallback: none when the account has no home folder, matching
    // UserFolders answering none.
    const auto inAccount = [&](const fs::path& inHome) -> std::optional<fs::path> {
        if (account.empty()) return std::nullopt;
        return account / inHome;
    };
    // Each row gives HOME, XDG_DATA_HOME and XDG_CACHE_HOME (none means unset) and the expected
    // data and cache folders. For example, the row "", "/d", none gives "/d" for data, because the
    // empty HOME is not absolute, while cache falls back to the account's ".cache".
    const struct {
        std::optional<std::string> home, dataHome, cacheHome;
        std::optional<fs::path> data, cache;
    } cases[] = {
        {"/h", std::nullopt, std::nullopt, "/h/.local/share", "/h/.cache"},
        {"/h", "/d", "/c", "/d", "/c"},
        {"/h", "", "", "/h/.local/share", "/h/.cache"},
        {"/h", "relative", "relative", "/h/.local/share", "/h/.cache"},
        {std::nullopt, std::nullopt, std::nullopt, inAccount(".local/share"), inAccount(".cache")},
        {"relative", std::nullopt, std::nullopt, inAccount(".local/share"), inAccount(".cache")},
        {"", "/d", std::nullopt, "/d", inAccount(".cache")},
    };
    for (const auto& c : cases) {
        // The guard lives for one loop pass, so each case restores the environment before the next
        // one sets it.
        const Environment environment(
            {{"HOME", c.home}, {"XDG_DATA_HOME", c.dataHome}, {"XDG_CACHE_HOME", c.cacheHome}});
        // The label printed beside a failed expectation, naming the case's HOME and data variable.
        const auto line = c.home.value_or("(no HOME)") + " " + c.dataHome.value_or("(no data)");
        EXPECT_EQ(UserFolders::dataHome(), c.data) << line;
        EXPECT_EQ(UserFolders::cacheHome(), c.cache) << line;
    }
}

// With XDG_CONFIG_HOME unset and HOME "/h", the config folder is "/h/.config" and home() answers
// HOME itself.
TEST(UserFoldersTest, TheConfigFolderFollowsHomeToo) {
    const Environment environment({{"HOME", "/h"}, {"XDG_CONFIG_HOME", std::nullopt}});
    EXPECT_EQ(UserFolders::configHome(), fs::path("/h/.config"));
    EXPECT_EQ(UserFolders::home(), fs::path("/h"));
}

}  // namespace
}  // namespace kavri::userfolderstest
