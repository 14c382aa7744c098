/*
 * Checks that every backend error case carries its position as code, its name, type name and
 * domain, its pairing flag and its failure code, and that equality and hashing tell every case
 * apart. It also drives PrivateBetaOperationFailureCodes::of with errors that name their own stage
 * failure word. One of these is a backend error subclass whose word replaces its case's mapping.
 * Finally it checks that every failure-code word round-trips through rawValue and fromRawValue,
 * and that near misses are rejected.
 */
#include "backend/host/CompanionBackendError.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>

#include "platform/errors/StageFailureCoded.hpp"

namespace kavri::companionbackenderrortest {
namespace {

using Code = PrivateBetaOperationFailureCode;
using Case = CompanionBackendError::Case;

// One row holds what one case must report. The rows must follow the enum's order because the test
// compares each row's index with the error's code.
struct Row {
    Case kind;
    const char* name;
    bool requiresPairingAgain;
    std::optional<Code> failureCode;
};

// Every case, in its order, with what callers read from it.
const Row rows[] = {
    {Case::pairingWindowAlreadyOpen, "pairingWindowAlreadyOpen", false, std::nullopt},
    {Case::pairingWindowClosed, "pairingWindowClosed", false, std::nullopt},
    {Case::pairingAllocationConsumed, "pairingAllocationConsumed", false, std::nullopt},
    {Case::pairingReplay, "pairingReplay", false, std::nullopt},
    {Case::transcriptMismatch, "transcriptMismatch", false, std::nullopt},
    {Case::mutualConfirmationMissing, "mutualConfirmationMissing", false, std::nullopt},
    {Case::invalidConfirmation, "invalidConfirmation", false, std::nullopt},
    {Case::invalidCredential, "invalidCredential", false, std::nullopt},
    {Case::installationRestored, "installationRestored", false, std::nullopt},
    {Case::unauthorizedClient, "unauthorizedClient", true, std::nullopt},
    {Case::pairingRequiresSetupAgain, "pairingRequiresSetupAgain", true, std::nullopt},
    {Case::invalidOwnerOnlyState, "invalidOwnerOnlyState", false, std::nullopt},
    {Case::workerFailed, "workerFailed", false, std::nullopt},
    {Case::cleanupFailed, "cleanupFailed", false, std::nullopt},
    {Case::backendUnavailable, "backendUnavailable", false, std::nullopt},
    {Case::unknownTranscriptionBackend, "unknownTranscriptionBackend", false, std::nullopt},
    {Case::transcriptionBackendUnavailable, "transcriptionBackendUnavailable", false,
     Code::modelNotInstalled},
    {Case::languageNotTranscribed, "languageNotTranscribed", false, Code::languageNotTranscribed},
    {Case::speakerIdentificationUnavailable, "speakerIdentificationUnavailable", false,
     Code::modelNotInstalled},
    {Case::outlineGenerationUnavailable, "outlineGenerationUnavailable", false, std::nullopt},
    {Case::outlineModelNotInstalled, "outlineModelNotInstalled", false, Code::modelNotInstalled},
    {Case::openRouterUnavailable, "openRouterUnavailable", false, std::nullopt},
    {Case::inferenceTimedOut, "inferenceTimedOut", false, std::nullopt},
    {Case::inferenceCancelled, "inferenceCancelled", false, std::nullopt},
};

TEST(CompanionBackendErrorTest, EveryCaseMapsToItsFailureCode) {
    // Fails when an enumerator is added without a row, or a row is added without an enumerator.
    ASSERT_EQ(std::size(rows), CompanionBackendError::caseCount);
    std::unordered_set<CompanionBackendError> distinct;
    for (std::size_t position = 0; position < std::size(rows); ++position) {
        const Row& row = rows[position];
        const CompanionBackendError error(row.kind);
        EXPECT_EQ(error.code(), static_cast<int>(position)) << row.name;
        EXPECT_EQ(error.description(), row.name);
        EXPECT_EQ(error.typeName(), "CompanionBackendError");
        EXPECT_EQ(error.domain(), "CompanionBackendCore.CompanionBackendError");
        EXPECT_EQ(error.requiresPairingAgain(), row.requiresPairingAgain) << row.name;
        EXPECT_EQ(error.operationFailureCode(), row.failureCode) << row.name;
        // of(error) must agree with operationFailureCode because it goes through the
        // stageFailureCode word that this case derives from that code.
        EXPECT_EQ(PrivateBetaOperationFailureCodes::of(error), row.failureCode) << row.name;
        EXPECT_EQ(error, CompanionBackendError(row.kind));
        // Insertion uses the std::hash specialisation on the case value. Ending with 24 entries
        // shows no two cases hash and compare as the same error.
        distinct.insert(error);
    }
    EXPECT_EQ(distinct.size(), CompanionBackendError::caseCount);
    // Two different cases built through their factory functions must compare unequal.
    EXPECT_NE(CompanionBackendError::pairingReplay(), CompanionBackendError::invalidConfirmation());
}

// An engine error that names its own failure word.
class EngineRefusal : public std::runtime_error, public StageFailureCoded {
  public:
    // Owns its word as a std::string because stageFailureCode hands out a view into it.
    explicit EngineRefusal(std::string word)
        : std::runtime_error("refused"), word_(std::move(word)) {}
    std::string_view stageFailureCode() const noexcept override { return word_; }

  private:
    std::string word_;
};

// A backend error that also names a word: its own word decides, without falling through.
class CodedBackendError : public CompanionBackendError {
  public:
    // Stores only a view, so the text must outlive the error. The tests pass string literals.
    explicit CodedBackendError(std::string_view word)
        : CompanionBackendError(Case::transcriptionBackendUnavailable), word_(word) {}
    // Overrides the base's word, so the modelNotInstalled mapping of
    // transcriptionBackendUnavailable is never consulted.
    std::string_view stageFailureCode() const noexcept override { return word_; }

  private:
    std::string_view word_;
};

// of reads the word any StageFailureCoded error names, and an error that names no word gives none.
TEST(CompanionBackendErrorTest, FailureCodeOfAnyError) {
    EXPECT_EQ(PrivateBetaOperationFailureCodes::of(EngineRefusal("not_enough_memory")),
              Code::notEnoughMemory);
    EXPECT_EQ(PrivateBetaOperationFailureCodes::of(EngineRefusal("openrouter_key_missing")),
              Code::openRouterKeyMissing);
    EXPECT_EQ(PrivateBetaOperationFailureCodes::of(EngineRefusal("openrouter_request_failed")),
              std::nullopt);
    // Word matching is case-sensitive: a differently capitalised known word gives none.
    EXPECT_EQ(PrivateBetaOperationFailureCodes::of(EngineRefusal("Not_Enough_Memory")),
              std::nullopt);
    // Its case would map to modelNotInstalled, yet an unknown word gives none rather than falling
    // back to the case.
    EXPECT_EQ(PrivateBetaOperationFailureCodes::of(CodedBackendError("openrouter_cancelled")),
              std::nullopt);
    EXPECT_EQ(PrivateBetaOperationFailureCodes::of(CodedBackendError("cancelled")),
              Code::cancelled);
    // A plain std::runtime_error names no word, so the result is none.
    EXPECT_EQ(PrivateBetaOperationFailureCodes::of(std::runtime_error("other")), std::nullopt);
}

// There are 19 codes, from expired to openRouterNoEndpoint. Each code's word must map back to that
// same code.
TEST(CompanionBackendErrorTest, FailureCodeWordsRoundTripExactly) {
    const auto& all = PrivateBetaOperationFailureCodes::allCases;
    ASSERT_EQ(all.size(), 19u);
    EXPECT_EQ(all.front(), Code::expired);
    EXPECT_EQ(all.back(), Code::openRouterNoEndpoint);
    for (const auto code : all) {
        const auto word = PrivateBetaOperationFailureCodes::rawValue(code);
        EXPECT_EQ(PrivateBetaOperationFailureCodes::fromRawValue(word), code) << word;
    }
    EXPECT_EQ(PrivateBetaOperationFailureCodes::rawValue(Code::modelNotInstalled),
              "model_not_installed");
    EXPECT_EQ(PrivateBetaOperationFailureCodes::rawValue(Code::openRouterNoCredit),
              "openrouter_no_credit");
    // A changed letter case, a leading or trailing space, an empty text, an unknown word and a
    // hyphen in place of an underscore must each give none.
    for (const char* text :
         {"Expired", " expired", "expired ", "", "openrouter_request_failed", "not-paired"}) {
        EXPECT_EQ(PrivateBetaOperationFailureCodes::fromRawValue(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace kavri::companionbackenderrortest
