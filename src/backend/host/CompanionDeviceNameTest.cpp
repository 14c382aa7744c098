/*
 * Checks the admission rules on single names, the cleaning admitted performs under several byte
 * limits, and the order and fallback by which the computer's name is chosen.
 */
#include "backend/host/CompanionDeviceName.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(CompanionDeviceNameTest, AdmitsOnlyCleanNames) {
    const struct {
        std::string name;
        bool admitted;
    } cases[] = {
        {"Anna's iPhone", true},
        {"\xC3\x98rsted", true},
        {std::string(192, 'a'), true},
        {std::string(193, 'a'), false},
        {"", false},
        {" padded", false},
        {"padded\t", false},
        {"no\xE2\x80\x83"
         "break",
         true},  // an em space inside is fine
        {"\xE2\x80\x83"
         "em",
         false},  // but not at an end
        {"line\nbreak", false},
        {"del\x7F", false},
        {"c1\xC2\x85", false},        // NEXT LINE
        {"sep\xE2\x80\xA8", false},   // LINE SEPARATOR
        {"para\xE2\x80\xA9", false},  // PARAGRAPH SEPARATOR
        {"bad\xFF", false},
    };
    // Each failing case prints its name.
    for (const auto& c : cases)
        EXPECT_EQ(CompanionDeviceName::isAdmitted(c.name), c.admitted) << c.name;
}

// With a 192-byte budget, a 4-byte emoji after 190 'a' would reach 194 bytes and is cut, while
// after 188 'a' it reaches exactly 192 and stays.
TEST(CompanionDeviceNameTest, MakesNamesAdmissible) {
    const struct {
        std::optional<std::string> name;
        std::size_t limit;
        std::optional<std::string> admitted;
    } cases[] = {
        {std::nullopt, 192, std::nullopt},
        {std::string(200, 'a'), 192, std::string(192, 'a')},
        {std::string(191, 'a') + "\xC3\xA9", 192,
         std::string(191, 'a')},  // the limit falls inside é
        {std::string(190, 'a') + "\xF0\x9F\x98\x80", 192, std::string(190, 'a')},
        {std::string(188, 'a') + "\xF0\x9F\x98\x80", 192,
         std::string(188, 'a') + "\xF0\x9F\x98\x80"},
        {"  Kitchen\tMac\n ", 192, "KitchenMac"},  // a tab is a control character inside
        {"Kit\x01"
         "chen\xE2\x80\xA8",
         192, "Kitchen"},
        {"long name", 4, "long"},
        {"long name", 5, "long"},  // the cut leaves a blank at the end, trimmed again
        {"   ", 192, std::nullopt},
        {"\x01\x02\n", 192, std::nullopt},
        {"name", 0, std::nullopt},
        {"name", 1000, "name"},
        {"bad\xFF", 192, std::nullopt},
    };
    // A missing name prints as "(none)".
    for (const auto& c : cases) {
        EXPECT_EQ(CompanionDeviceName::admitted(c.name, c.limit), c.admitted)
            << c.name.value_or("(none)");
    }
}

// A name that is empty, "localhost" in any case, or only blank and control characters is passed
// over. When neither candidate survives, the result is "Kavri".
TEST(CompanionDeviceNameTest, ComputerNameFallsBackToKavri) {
    EXPECT_EQ(DesktopComputerName::choose("Ida's Laptop", "ida-laptop"), "Ida's Laptop");
    EXPECT_EQ(DesktopComputerName::choose(std::nullopt, "ida-laptop"), "ida-laptop");
    EXPECT_EQ(DesktopComputerName::choose("", "ida-laptop"), "ida-laptop");
    EXPECT_EQ(DesktopComputerName::choose("LocalHost", "ida-laptop"), "ida-laptop");
    EXPECT_EQ(DesktopComputerName::choose("", "localhost"), "Kavri");
    EXPECT_EQ(DesktopComputerName::choose(" \n", std::nullopt), "Kavri");
    // Reads the real machine's names, so it only checks that the result is admitted; the fallback
    // "Kavri" passes too.
    EXPECT_TRUE(CompanionDeviceName::isAdmitted(DesktopComputerName::current()));
}

}  // namespace
}  // namespace kavri
