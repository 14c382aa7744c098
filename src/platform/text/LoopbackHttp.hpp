#pragma once
// Whether an address is a plain-HTTP address on this computer's loopback interface: the form
// the test builds' stand-in services take ("http://127.0.0.1:<port>", "http://localhost:<port>"
// or "http://[::1]:<port>", then nothing or a path). Pure; any thread.

#include <string_view>

namespace kavri {

bool isLoopbackHttp(std::string_view address) noexcept;

}  // namespace kavri
