#pragma once
// The process-wide host primitives: POSIX by default, replaceable (by tests, or a program that
// names its primary interface itself).

#include <memory>

#include "backend/host/CompanionHostPrimitives.hpp"

namespace kavri {

struct CompanionHost {
    // The POSIX primitives with the default interface naming, built once on first use.
    static std::shared_ptr<CompanionHostPrimitives> defaultPrimitives();
    // The primitives in use; initially defaultPrimitives(). Any thread.
    static std::shared_ptr<CompanionHostPrimitives> primitives();
    // Replaces the primitives in use (null puts the default back). Calls already running keep
    // the primitives they started with. Any thread.
    static void setPrimitives(std::shared_ptr<CompanionHostPrimitives> primitives);
};

}  // namespace kavri
