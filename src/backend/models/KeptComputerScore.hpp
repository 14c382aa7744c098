#pragma once
// The kept computer score in the state folder: written by the score keeper, read by model
// routing for its "score" alone.

#include <string_view>

namespace kavri {

struct KeptComputerScore {
    static constexpr std::string_view fileName = "computer-score.json";
};

}  // namespace kavri
