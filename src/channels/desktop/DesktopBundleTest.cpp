/*
 * Tests that `DesktopBundle` reads a map and writes the same map back, that extra keys and a
 * non-text recording name are dropped, and that each malformed input or out-of-range date or time
 * word makes `fromArguments` return none.
 */
#include "channels/desktop/DesktopBundle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavri {
namespace {

Json file(const std::string& name, std::vector<std::uint8_t> bytes) {
    return Json::object({{"name", name}, {"bytes", Json::binary(std::move(bytes))}});
}

// The default date and time words are within 0 to 65,535, so the rows that use them fail only
// because of the field they change.
Json bundleArguments(Json files, Json date = 0x5A21, Json time = 0x6C3F) {
    return Json::object({{"files", std::move(files)}, {"dosDate", date}, {"dosTime", time}});
}

TEST(DesktopBundleTest, ReadsAndWritesTheSameBundle) {
    auto arguments =
        bundleArguments(Json::array({file("a.txt", {1, 2}), file("b.md", {})}), 65535, 0);
    arguments["recordingName"] = "Meeting";
    arguments["other"] = true;
    auto bundle = DesktopBundle::fromArguments(arguments);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->files, (std::vector<DesktopBundle::File>{{"a.txt", {1, 2}}, {"b.md", {}}}));
    EXPECT_EQ(bundle->recordingName, "Meeting");
    EXPECT_EQ(bundle->dosDate, 65535);
    EXPECT_EQ(bundle->dosTime, 0);
    arguments.erase("other");
    EXPECT_EQ(bundle->arguments(), arguments);

    // Empty files plus a name is the smallest bundle that is accepted.
    auto named = bundleArguments(Json::array());
    named["recordingName"] = "Only a name";
    EXPECT_TRUE(DesktopBundle::fromArguments(named));
    auto unnamed = bundleArguments(Json::array({file("a", {1})}));
    // A numeric name leaves the bundle valid but nameless, and the written map then has no
    // "recordingName" key.
    unnamed["recordingName"] = 5;
    ASSERT_TRUE(DesktopBundle::fromArguments(unnamed));
    EXPECT_FALSE(DesktopBundle::fromArguments(unnamed)->recordingName);
    EXPECT_FALSE(DesktopBundle::fromArguments(unnamed)->arguments().contains("recordingName"));
}

TEST(DesktopBundleTest, Refusals) {
    const auto one = Json::array({file("a", {1})});
    // Each row must give none. Most rows change one thing about an otherwise valid map.
    const std::vector<std::pair<std::string, std::optional<Json>>> rows = {
        {"absent", std::nullopt},
        {"not a map", Json::array({one})},
        {"a file without bytes",
         bundleArguments(Json::array({file("a", {1}), Json::object({{"name", "b"}})}))},
        {"bytes as a list", bundleArguments(Json::array(
                                {Json::object({{"name", "a"}, {"bytes", Json::array({1})}})}))},
        {"a name that is not text",
         bundleArguments(Json::array({Json::object({{"name", 1}, {"bytes", Json::binary({})}})}))},
        {"a file that is not a map", bundleArguments(Json::array({"a"}))},
        {"no files and no name", bundleArguments(Json::array())},
        {"files not a list", bundleArguments(file("a", {1}))},
        {"dosDate -1", bundleArguments(one, -1)},
        {"dosDate 65536", bundleArguments(one, 65536)},
        {"dosTime 65536", bundleArguments(one, 0, 65536)},
        {"dosDate a double", bundleArguments(one, 1.0)},
        {"dosTime text", bundleArguments(one, 0, "1")},
        {"no dosTime", Json::object({{"files", one}, {"dosDate", 1}})},
    };
    for (const auto& [name, arguments] : rows)
        EXPECT_FALSE(DesktopBundle::fromArguments(arguments)) << name;
}

}  // namespace
}  // namespace kavri
