#pragma once
// Whether an engine program's file has the SHA-256 digest its manifest promises, hashing a file
// again only when its stamp (name, size, modification time and sample digest) changed since it
// last hashed right in this process. Nothing is written to disk; nothing is thrown but for lack
// of memory. Any thread; the lock of the kept stamps never covers hashing.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kavri::RuntimeProgramIntegrity {

// Takes the program file, the program's name and the expected digest (64 lower-case hexadecimal
// digits); answers whether the program may run.
using Check = std::function<bool(const std::filesystem::path& file, std::string_view name,
                                 std::string_view expected)>;

// True when the file's SHA-256 is exactly expected (case matters). A missing or unreadable
// file, or a wrong digest, answers false and forgets the file's kept stamp.
bool digestHolds(const std::filesystem::path& file, std::string_view expected);

// digestHolds of the file and expected; the name is ignored.
bool digest(const std::filesystem::path& file, std::string_view name, std::string_view expected);

// The check of the programs beside the app (accelerator-module programs are judged by
// digestHolds directly): digest until replaced. check() answers the function in place when it
// is called (it is called outside the lock); setCheck replaces it whole.
Check check();
void setCheck(Check replacement);

}  // namespace kavri::RuntimeProgramIntegrity
