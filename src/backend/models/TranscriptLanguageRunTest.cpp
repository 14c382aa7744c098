/*
 * Checks that admittedLanguage and the constructor agree case by case on which language texts
 * pass, that admitted texts come back unchanged, that impossible time spans throw, and that json
 * writes exactly three keys and equality compares every field.
 */
#include "backend/models/TranscriptLanguageRun.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {
namespace {

TEST(TranscriptLanguageRunTest, AdmitsWordsOfAsciiLettersOnly) {
    struct Case {
        std::string language;
        bool admitted;
    };
    // en\n catches a check that would let a final newline through, and the split "Fran\xC3\xA7"
    // "ais" literal keeps the letters after the escape from being read as further hex digits.
    const Case cases[] = {
        {"Danish", true},
        {"en", true},
        {"Norwegian Bokmal", true},
        {"en-US", true},
        {"a-b c-d", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"en_US", false},
        {"English ", false},
        {" English", false},
        {"two  blanks", false},
        {"hyphen-", false},
        {"a- b", false},
        {"Fran\xC3\xA7"
         "ais",
         false},
        {"en\n", false},  // the whole text must match
        {"en\nda", false},
        {"", false},
        {"en1", false},
    };
    for (const auto& c : cases) {
        const auto admitted = TranscriptLanguageRun::admittedLanguage(c.language);
        EXPECT_EQ(admitted.has_value(), c.admitted) << c.language;
        if (admitted) {
            EXPECT_EQ(*admitted, c.language);
        }
        // The span 0..1 is valid, so in these cases only the language can make the constructor
        // throw.
        if (c.admitted) {
            EXPECT_NO_THROW(TranscriptLanguageRun(0, 1, c.language));
        } else {
            EXPECT_THROW(TranscriptLanguageRun(0, 1, c.language), PrivateBetaOperationError)
                << c.language;
        }
    }
    EXPECT_EQ(TranscriptLanguageRun::admittedLanguage(std::nullopt), std::nullopt);
}

TEST(TranscriptLanguageRunTest, RefusesImpossibleTimesAndWritesThreeKeys) {
    EXPECT_THROW(TranscriptLanguageRun(-1, 5, "en"), PrivateBetaOperationError);
    EXPECT_THROW(TranscriptLanguageRun(5, 5, "en"), PrivateBetaOperationError);
    const TranscriptLanguageRun run(0, 2500, "Danish");
    // Keys come out sorted, not in the order json sets them, so the writer is what orders them.
    EXPECT_EQ(JsonWriter::platformStyle(run.json()),
              R"({"endMilliseconds":2500,"language":"Danish","startMilliseconds":0})");
    EXPECT_EQ(run, TranscriptLanguageRun(0, 2500, "Danish"));
    // Comparison is case sensitive: Danish and danish are different runs.
    EXPECT_NE(run, TranscriptLanguageRun(0, 2500, "danish"));
}

}  // namespace
}  // namespace kavri
