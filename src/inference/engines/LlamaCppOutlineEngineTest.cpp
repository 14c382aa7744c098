/*
 * Table and randomized tests pin the static helpers of LlamaCppOutlineEngine. They cover how a
 * context size and its memory need follow from prompt and answer sizes, how much transcript fits,
 * and how sampling settings become command-line options. They also check how a tokenizer's printed
 * token list is split back into per-text counts or refused, which device a series of runs reports,
 * and how a prompt file is written. Every helper is called without an engine object, and only the
 * last test touches the file system, inside a scratch folder.
 */
#include "inference/engines/LlamaCppOutlineEngine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/json/JsonTreeBuilder.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::llamacppoutlineenginetest {

using Engine = LlamaCppOutlineEngine;
using Counts = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

// Bytes in one GiB; each memory case gives the model 4 × gib and expects it back unchanged on top
// of the context's need.
constexpr std::int64_t gib = 1'073'741'824;

TEST(LlamaCppOutlineEngineTest, ContextIsSizedToTheQuestionInStepsOfAThousandAndTwentyFour) {
    struct Case {
        std::int64_t input, maxTokens, context, needBeyondModel;
    };
    // Every row fits adding 512 to input plus maxTokens, rounding up to a multiple of 1,024 and
    // capping at 32,768: 1,000 + 4,000 + 512 = 5,512 gives 6,144, 0 + 513 + 512 = 1,025 gives
    // 2,048, and 34,512 is capped to 32,768. The need beyond the model fits context × 78,336 +
    // 536,870,912, e.g. 6,144 × 78,336 + 536,870,912 = 1,018,167,296.
    const std::vector<Case> table = {
        {1'000, 4'000, 6'144, 1'018'167'296},
        {30'000, 4'000, 32'768, 3'103'784'960},
        {0, 0, 1'024, 1'024 * 78'336 + 536'870'912},
        {0, 512, 1'024, 1'024 * 78'336 + 536'870'912},  // already a multiple: kept
        {0, 513, 2'048, 2'048 * 78'336 + 536'870'912},
        {32'256, 0, 32'768, 3'103'784'960},
    };
    for (const auto& each : table) {
        SCOPED_TRACE(std::to_string(each.input) + "+" + std::to_string(each.maxTokens));
        const auto context = Engine::contextTokens(each.input, each.maxTokens);
        EXPECT_EQ(context, each.context);
        EXPECT_EQ(Engine::memoryNeed(4 * gib, context), 4 * gib + each.needBeyondModel);
    }
}

TEST(LlamaCppOutlineEngineTest, TranscriptLimitLeavesRoomForTheLargerAllowance) {
    // The expectations fit 32,768 − 512 − input − the larger of maxTokens and the optional
    // allowance: 32,768 − 512 − 1,200 − 4,000 = 27,056; an allowance of 6,000 wins and gives
    // 25,056, while 2,000 loses to 4,000.
    EXPECT_EQ(Engine::transcriptLimit(1'200, 4'000, std::nullopt), 27'056);
    EXPECT_EQ(Engine::transcriptLimit(1'200, 4'000, 6'000), 25'056);
    EXPECT_EQ(Engine::transcriptLimit(1'200, 4'000, 2'000), 27'056);
    // A negative maxTokens with no allowance takes nothing off, leaving 32,256.
    EXPECT_EQ(Engine::transcriptLimit(0, -5, std::nullopt), 32'256);
    EXPECT_EQ(Engine::transcriptLimit(40'000, 4'000, std::nullopt), -11'744);  // handed on as is
}

TEST(LlamaCppOutlineEngineTest, SamplingSettingsBecomeOptionsInTableOrder) {
    struct Case {
        const char* name;
        Json settings;
        std::vector<std::string> arguments;
    };
    // Options come out in one fixed order (temperature, top-p, top-k, min-p, presence penalty,
    // repeat penalty, then each stop text as --reverse-prompt) whatever the JSON key order; other
    // keys such as seed are dropped. A stop value counts only as an array whose items are all
    // texts.
    const std::vector<Case> table = {
        {"fraction, whole, unknown key, stop list",
         Json::parse(R"({"stop":["</s>","User:"],"seed":3,"top_k":40,"temperature":0.7})"),
         {"--temp", "0.7", "--top-k", "40", "--reverse-prompt", "</s>", "--reverse-prompt",
          "User:"}},
        {"every number option",
         Json::parse(R"({"repeat_penalty":1.1,"presence_penalty":0,"min_p":0.05,"top_p":0.95,)"
                     R"("top_k":20,"temperature":1})"),
         {"--temp", "1", "--top-p", "0.95", "--top-k", "20", "--min-p", "0.05",
          "--presence-penalty", "0", "--repeat-penalty", "1.1"}},
        {"a boolean counts as 1.0 or 0.0",
         Json::parse(R"({"temperature":true,"top_p":false})"),
         {"--temp", "1.0", "--top-p", "0.0"}},
        {"a whole value written as a double",
         Json::parse(R"({"temperature":2.0})"),
         {"--temp", "2"}},
        {"texts and nulls are skipped", Json::parse(R"({"temperature":"0.7","top_k":null})"), {}},
        {"a stop list holding a non-text is ignored", Json::parse(R"({"stop":["a",1]})"), {}},
        {"a stop text alone is ignored", Json::parse(R"({"stop":"a"})"), {}},
        {"a number as stop is ignored", Json::parse(R"({"stop":5})"), {}},
        {"settings that are no object", Json::parse("[1,2]"), {}},
        {"an empty stop list", Json::parse(R"({"stop":[]})"), {}},
    };
    for (const auto& each : table) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(Engine::samplingArguments(each.settings), each.arguments);
    }
    // A large unsigned number is no 64-bit whole value and is written as a double.
    EXPECT_EQ(Engine::samplingArguments(Json{{"top_k", 18446744073709551615ull}}),
              (std::vector<std::string>{"--top-k", "18446744073709551616.0"}));
}

// One line in the tokenizer's listing shape: two spaces, the id, " -> '", the raw token bytes, a
// closing apostrophe and a line feed.
std::string tokenLine(int id, const std::string& text) {
    return "  " + std::to_string(id) + " -> '" + text + "'\n";
}

TEST(LlamaCppOutlineEngineTest, TokenCountsFollowTheTextsThatHoldEachTokensFirstByte) {
    struct Case {
        const char* name;
        std::string output;
        Texts texts;
        Counts counts;
    };
    // A token belongs to the text holding its first byte: "ab" and "cd" both start inside "abc",
    // so "d" gets 0. Empty texts get 0. Token bytes are raw, so a token may hold "'\n" or look
    // like the next line's head and still count once; spaces or "\r\n" after the total are
    // accepted.
    const std::vector<Case> table = {
        {"one token per text",
         tokenLine(1, "Hi") + tokenLine(2, " you") + "Total number of tokens: 2\n",
         {"Hi", " you"},
         {1, 1}},
        {"a token spanning two texts counts for the first",
         tokenLine(5, "ab") + tokenLine(6, "cd") + "Total number of tokens: 2",
         {"abc", "d"},
         {2, 0}},
        {"an apostrophe and line feed inside a token",
         tokenLine(7, "it'\nis") + tokenLine(8, "'") + "Total number of tokens: 2 \r\n",
         {"it'\nis'"},
         {2}},
        {"an empty text between two others",
         tokenLine(1, "a") + tokenLine(2, "b") + "Total number of tokens: 2\n",
         {"a", "", "b"},
         {1, 0, 1}},
        {"nothing to count", "Total number of tokens: 0\n", {""}, {0}},
        {"no texts at all", "Total number of tokens: 0", {}, {}},
        {"ids without leading spaces", "3 -> 'x'\nTotal number of tokens: 1", {"x"}, {1}},
        {"a token that begins with a line feed and what looks like a head",
         tokenLine(4, "\n5 -> 'a") + "Total number of tokens: 1",
         {"\n5 -> 'a"},
         {1}},
        {"a text of bytes that are no UTF-8",
         tokenLine(9, "\xFF\xFE") + "Total number of tokens: 1",
         {"\xFF\xFE"},
         {1}},
    };
    // Each also with white space after it, so that its lines are read many bytes at a time.
    for (const auto& each : table) {
        // Each case runs twice, as written and with 70 spaces appended; the trace marks the padded
        // run with " +".
        for (const std::string& output : {each.output, each.output + std::string(70, ' ')}) {
            SCOPED_TRACE(each.name + std::string(output.size() > each.output.size() ? " +" : ""));
            EXPECT_EQ(Engine::tokenCounts(output, each.texts), each.counts);
        }
    }
}

TEST(LlamaCppOutlineEngineTest, TokenizerOutputThatDoesNotMatchIsRefused) {
    struct Case {
        const char* name;
        std::string output;
        Texts texts;
    };
    const std::string good = tokenLine(1, "Hi") + tokenLine(2, " you");
    // Any mismatch throws invalidValue instead of giving partial counts. The last rows cut "  1 ->
    // 'Hi'\n" to "  1 -> 'H", a token with no closing apostrophe and no total, and give nothing at
    // all.
    const std::vector<Case> table = {
        {"one byte off",
         tokenLine(1, "Hi") + tokenLine(2, " yov") + "Total number of tokens: 2",
         {"Hi", " you"}},
        {"the total one more", good + "Total number of tokens: 3", {"Hi", " you"}},
        {"the total one less", good + "Total number of tokens: 1", {"Hi", " you"}},
        {"a text not covered", good + "Total number of tokens: 2", {"Hi", " you!"}},
        {"tokens past the texts", good + "Total number of tokens: 2", {"Hi", " yo"}},
        {"no total line", good, {"Hi", " you"}},
        {"a total that is no number", good + "Total number of tokens: two", {"Hi", " you"}},
        {"an empty total", good + "Total number of tokens: ", {"Hi", " you"}},
        {"a head without an id", " -> 'Hi'\nTotal number of tokens: 1", {"Hi"}},
        {"a head without its arrow", "1 'Hi'\nTotal number of tokens: 1", {"Hi"}},
        {"a token that never ends", tokenLine(1, "Hi").substr(0, 9), {"Hi"}},
        {"empty output", "", {"Hi"}},
        {"an apostrophe and line feed followed by text end the output", "1 -> 'a'\nb", {"a'\nb"}},
    };
    for (const auto& each : table) {
        for (const std::string& output : {each.output, each.output + std::string(70, ' ')}) {
            SCOPED_TRACE(each.name + std::string(output.size() > each.output.size() ? " +" : ""));
            EXPECT_EQ(kavri::testing::thrownCase<PrivateBetaOperationError>(
                          [&] { Engine::tokenCounts(output, each.texts); }),
                      PrivateBetaOperationError::Case::invalidValue);
        }
    }
}

// Long outputs, whose lines the reader takes many bytes at a time: texts of bytes that also make
// up the output's structure (apostrophes, line feeds, spaces, digits, the total line's first
// letter), cut into tokens of 0 to 40 bytes under heads of 0 to 20 spaces and ids of 1 to 12
// digits, so that every part of a line falls at every place of the blocks read at once.
TEST(LlamaCppOutlineEngineTest, LongTokenizerOutputsAreReadAsTheTokenizerWroteThem) {
    // A fixed seed makes every round identical on each run, so a round number from the trace can
    // be replayed.
    std::mt19937 random(62);
    // Holds a two-byte UTF-8 sequence, so token cuts also fall inside a multibyte character.
    const std::string alphabet = "ab'\n 7T\r\xC3\xA6";
    const auto below = [&](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    for (int round = 0; round < 300; ++round) {
        // One to four texts of 0 to 399 bytes; empty texts occur and must count 0.
        Texts texts(1 + below(4));
        for (auto& text : texts) {
            for (std::size_t length = below(400); length > 0; --length)
                text += alphabet[below(alphabet.size())];
        }
        std::string all;
        std::vector<std::size_t> ends;
        for (const auto& text : texts) ends.push_back((all += text).size());
        Counts counts(texts.size(), 0);
        std::string output;
        std::vector<std::size_t> tokenStarts;  // where each token's bytes lie in the output
        std::size_t owner = 0;
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t length = std::min(below(41), all.size() - at);
            // A drawn zero length is kept only one time in four; otherwise the loop draws again at
            // the same offset, so empty tokens appear but stay rare.
            if (length == 0 && below(4) != 0) continue;
            while (ends[owner] <= at) ++owner;
            // owner has skipped every text ending at or before this offset, empty ones included,
            // so the count goes to the text holding the token's first byte; since at < all.size(),
            // some text still ends beyond it.
            ++counts[owner];
            // A head of 0 to 20 spaces and an id of 1 to 12 digits: 1 to 999,999 followed by 0 to
            // 6 zeros.
            output += std::string(below(21), ' ') + std::to_string(1 + below(999'999)) +
                      std::string(below(7), '0') + " -> '";
            tokenStarts.push_back(output.size());
            output += all.substr(at, length) + "'\n";
            at += length;
        }
        std::int64_t total = 0;
        for (const auto count : counts) total += count;
        output += "Total number of tokens: " + std::to_string(total) + "\n";
        SCOPED_TRACE(round);
        // ASSERT stops the whole test at the first misparsed round, before its mutation check.
        ASSERT_EQ(Engine::tokenCounts(output, texts), counts);
        // One token byte changed to a byte no token of these texts holds: refused.
        if (tokenStarts.empty() || all.empty()) continue;
        const std::size_t changed = tokenStarts[below(tokenStarts.size())];
        // An empty token's first output byte is its closing apostrophe, so changing it would break
        // the line's syntax rather than a token byte; such picks are skipped.
        if (output[changed] == '\'' && output[changed + 1] == '\n') continue;  // an empty token
        std::string wrong = output;
        // 'z' is outside the alphabet, so no text holds it and the changed token can no longer
        // match.
        wrong[changed] = 'z';
        EXPECT_EQ(kavri::testing::thrownCase<PrivateBetaOperationError>(
                      [&] { Engine::tokenCounts(wrong, texts); }),
                  PrivateBetaOperationError::Case::invalidValue);
    }
}

TEST(LlamaCppOutlineEngineTest, DeviceTellsWhereTheCallsRunsWent) {
    // Only true gives gpu and only false gives cpu; a mix and an empty list both give gpuThenCpu.
    EXPECT_EQ(Engine::device({true}), TranscriptionEngineDevice::gpu);
    EXPECT_EQ(Engine::device({false}), TranscriptionEngineDevice::cpu);
    EXPECT_EQ(Engine::device({true, false}), TranscriptionEngineDevice::gpuThenCpu);
    EXPECT_EQ(Engine::device({}), TranscriptionEngineDevice::gpuThenCpu);
}

TEST(LlamaCppOutlineEngineTest, WriteLeavesAnOwnerOnlyFileOrRefuses) {
    kavri::testing::ScratchFolder folder;
    const auto file = folder / "prompt.txt";
    Engine::write("first", file);
    // The second write replaces the content instead of appending, so reading back gives exactly
    // "second\n".
    Engine::write("second\n", file);
    EXPECT_EQ(WholeFile::read(file, 100, WholeFile::Longer::refuse), "second\n");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Only permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // A parent folder that does not exist is refused with invalidValue rather than created.
    EXPECT_EQ(kavri::testing::thrownCase<PrivateBetaOperationError>(
                  [&] { Engine::write("x", folder / "missing" / "prompt.txt"); }),
              PrivateBetaOperationError::Case::invalidValue);
}

}  // namespace kavri::llamacppoutlineenginetest
