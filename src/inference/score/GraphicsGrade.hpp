#pragma once
// How a device's graphics are rated: separateCard, a discrete card with its own memory;
// workingSet, a GPU sharing the computer's memory up to a recommended working set; builtIn, an
// integrated GPU reached through Vulkan.

namespace kavri {

enum class GraphicsGrade { separateCard, workingSet, builtIn };

}  // namespace kavri
