/*
 * Answers the native host's window questions with pure functions. Each decision maps a few flags
 * to an enum value by a fixed precedence. Fitting first sizes the frame to the area, then moves
 * its position inside the area using the fitted extent, not the requested one.
 */
#include "channels/desktop/DesktopWindowRules.hpp"

#include <algorithm>

namespace kavri {

namespace {

// Example: 1200 in an area of 1000 gives 1000. In an area of 300 it gives 300, which is then
// raised to a minimum of 360. In an area of 0 it stays 1200.
std::int32_t fittedExtent(std::int32_t extent, std::int32_t areaExtent, std::int32_t minimum) {
    const std::int32_t capped = areaExtent > 0 && areaExtent < extent ? areaExtent : extent;
    return std::max(capped, minimum);
}

// The smaller of the position and the area's far edge less the extent, then at least the
// area's near edge. The result lies between two 32-bit values, so it is one too.
std::int32_t fittedPosition(std::int32_t position, std::int32_t extent, std::int32_t areaStart,
                            std::int32_t areaExtent) {
    // With x 1000, extent 800 and an area from 0 to 1440, farthest is 640, so x becomes 640. An
    // area extent of 0 puts farthest before areaStart, so the position lands on areaStart.
    const std::int64_t farthest =
        static_cast<std::int64_t>(areaStart) + static_cast<std::int64_t>(areaExtent) - extent;
    const std::int64_t moved = std::max(std::min(static_cast<std::int64_t>(position), farthest),
                                        static_cast<std::int64_t>(areaStart));
    return static_cast<std::int32_t>(moved);
}

}  // namespace

DesktopWindowRules::FirstFrame DesktopWindowRules::firstFrame(bool background,
                                                              bool iconShown) noexcept {
    // A window not started in the background is shown whatever the icon does.
    if (!background) return FirstFrame::show;
    return iconShown ? FirstFrame::stayHidden : FirstFrame::waitForIcon;
}

DesktopWindowRules::IconWaitEnd DesktopWindowRules::iconWaitEnded(bool iconShown,
                                                                  bool visible) noexcept {
    // Only when the icon is not shown and the window is not visible; any other pair gives nothing.
    return !iconShown && !visible ? IconWaitEnd::showMinimized : IconWaitEnd::nothing;
}

DesktopWindowRules::IconChange DesktopWindowRules::iconChange(bool p1, bool p2, bool p3, bool p4,
                                                              bool p5) noexcept {
    // With p3 false the answer is nothing. With p1 set, hide needs p2, p4 and p5 all set. With p1
    // clear, showMinimized follows only from p4 clear.
    if (!p3) return IconChange::nothing;
    if (p1) return p2 && p4 && p5 ? IconChange::hide : IconChange::nothing;
    return p4 ? IconChange::nothing : IconChange::showMinimized;
}

DesktopWindowRules::Close DesktopWindowRules::close(bool quitting, bool iconShown,
                                                    bool wordsKnown) noexcept {
    // Quitting wins over the icon, and the icon wins over wordsKnown, so hideAndTell comes only
    // when neither quitting nor the icon holds.
    if (quitting) return Close::close;
    if (iconShown) return Close::hide;
    return wordsKnown ? Close::hideAndTell : Close::close;
}

DesktopWindowRules::Size DesktopWindowRules::fittedSize(std::int32_t width, std::int32_t height,
                                                        std::int32_t areaWidth,
                                                        std::int32_t areaHeight) noexcept {
    return Size{fittedExtent(width, areaWidth, minimumSize.width),
                fittedExtent(height, areaHeight, minimumSize.height)};
}

DesktopWindowRules::Frame DesktopWindowRules::fittedFrame(
    std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::int32_t areaLeft,
    std::int32_t areaTop, std::int32_t areaWidth, std::int32_t areaHeight) noexcept {
    const Size size = fittedSize(width, height, areaWidth, areaHeight);
    return Frame{fittedPosition(x, size.width, areaLeft, areaWidth),
                 fittedPosition(y, size.height, areaTop, areaHeight), size.width, size.height};
}

}  // namespace kavri
