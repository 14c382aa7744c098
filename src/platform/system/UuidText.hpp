#pragma once
// Fresh random identifiers in the standard UUID text form.

#include <string>
#include <string_view>

namespace kavri {

// The standard text of a fresh random (version 4) UUID, in capitals
// ("3F2504E0-4F89-41D3-9A0C-0305E82C3301"). Throws CryptoError when no random bytes can be had.
// Any thread.
std::string randomUuidText();
// Whether text is a UUID in the standard form: 36 characters, hexadecimal digits of either case
// in groups of 8-4-4-4-12 separated by hyphens. Any thread.
bool isUuidText(std::string_view text) noexcept;

}  // namespace kavri
