#pragma once
// The JSON value of the whole system. Objects keep their keys in insertion order, so the plain
// writer of relay frames can keep the order a frame was built in; the platform-style writer sorts.

#include <nlohmann/json_fwd.hpp>

namespace kavri {
using Json = nlohmann::ordered_json;
}  // namespace kavri
