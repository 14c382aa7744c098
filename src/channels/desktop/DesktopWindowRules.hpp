#pragma once
// Decisions and sizes for the desktop app's main window: whether the first frame is shown, what
// follows the end of the wait for the status icon or a change of the icon, what closing the
// window does, and how a window is fitted into the usable screen area. The app's native host
// asks them and carries the answers out. Pure and total: no state, no failure, any thread.

#include <cstdint>

namespace kavri {

struct DesktopWindowRules {
    enum class FirstFrame { show, stayHidden, waitForIcon };
    enum class IconWaitEnd { nothing, showMinimized };
    enum class IconChange { nothing, hide, showMinimized };
    enum class Close { close, hide, hideAndTell };

    struct Size {
        std::int32_t width;
        std::int32_t height;
        bool operator==(const Size&) const = default;
    };
    struct Frame {
        std::int32_t x;
        std::int32_t y;
        std::int32_t width;
        std::int32_t height;
        bool operator==(const Frame&) const = default;
    };

    // How long the host waits for the status icon before asking iconWaitEnded.
    static constexpr double iconWaitSeconds = 10.0;
    static constexpr Size minimumSize{360, 480};
    static constexpr Size defaultSize{1200, 800};

    static FirstFrame firstFrame(bool background, bool iconShown) noexcept;
    static IconWaitEnd iconWaitEnded(bool iconShown, bool visible) noexcept;
    // The five truth values by position, as the host defines them.
    static IconChange iconChange(bool p1, bool p2, bool p3, bool p4, bool p5) noexcept;
    static Close close(bool quitting, bool iconShown, bool wordsKnown) noexcept;

    // Each extent capped by the area's (an area extent of 0 or less caps nothing), then raised
    // to the minimum, which wins over the area.
    static Size fittedSize(std::int32_t width, std::int32_t height, std::int32_t areaWidth,
                           std::int32_t areaHeight) noexcept;
    // The fitted size, then the position moved back into the area; a window that cannot fit
    // has its left or top edge on the area's. Computed in 64 bits: no input overflows.
    static Frame fittedFrame(std::int32_t x, std::int32_t y, std::int32_t width,
                             std::int32_t height, std::int32_t areaLeft, std::int32_t areaTop,
                             std::int32_t areaWidth, std::int32_t areaHeight) noexcept;
};

}  // namespace kavri
