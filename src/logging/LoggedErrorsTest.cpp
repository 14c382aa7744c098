/*
 * Throws one error of each kind that inWords tells apart and compares the words it gives. The
 * cases cover both error categories, a filesystem error whose path and message must not appear,
 * and errors that keep KavriLog's short form.
 */
#include "logging/LoggedErrors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/errors/KavriError.hpp"
#include "platform/errors/SystemError.hpp"

namespace kavri::loggederrorstest {
namespace {

// A failed system call reads in the words of its error number, never its number alone and never
// a path; every other error keeps the short form of the log's own description.
TEST(LoggedErrorsTest, SystemErrorsReadInWords) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string words;
    };
    // The message and the path are there to show that the words carry only the meaning of the
    // code.
    const auto fileSystem = [](int number) {
        return std::filesystem::filesystem_error("cannot rename", "/home/someone/private.bin",
                                                 std::error_code(number, std::generic_category()));
    };
    const std::vector<Case> cases = {
        {"full disk", [] { throw SystemError("write a model file", ENOSPC); },
         "could not write a model file: no space left on device"},
        {"file system", [&] { throw fileSystem(ENOSPC); }, "no space left on device"},
        {"system category", [] { throw std::system_error(EIO, std::system_category()); },
         "input/output error"},
        {"abbreviation kept", [&] { throw fileSystem(EDOTDOT); }, "RFS specific error"},
        {"case name", [] { throw KavriError("BackendError", "Backend.BackendError", 3, "failed"); },
         "BackendError(Backend.BackendError 3, failed)"},
        {"other", [] { throw std::runtime_error("a sentence with /a/path"); },
         "runtime_error(std::runtime_error 0)"},
    };
    // SCOPED_TRACE names the case in any failure report; FAIL records a case whose raise returns
    // without throwing.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        try {
            each.raise();
            FAIL() << "nothing thrown";
        } catch (const std::exception& error) {
            EXPECT_EQ(LoggedErrors::inWords(error), each.words);
        }
    }
}

}  // namespace
}  // namespace kavri::loggederrorstest
