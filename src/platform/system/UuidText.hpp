#pragma once
// Fresh random identifiers in the standard UUID text form.

#include <string>

namespace kavri {

// The standard text of a fresh random (version 4) UUID, in capitals
// ("3F2504E0-4F89-41D3-9A0C-0305E82C3301"). Throws CryptoError when no random bytes can be had.
// Any thread.
std::string randomUuidText();

}  // namespace kavri
