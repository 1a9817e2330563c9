// Where the indicator goes: horizontally centred on the primary monitor, 130 pixels
// above its bottom edge, in physical pixels.
#include <gtest/gtest.h>

#include "host/window_ops.h"

namespace murro::host {
namespace {

TEST(IndicatorPlacement, CentredAboveTheBottomOfThePrimaryMonitor) {
    struct Case {
        Monitor monitor;
        int width;
        int x, y;
    } cases[] = {
        {{"", 0, 0, 1920, 1080, 1.0}, 76, 922, 950},
        {{"", 0, 0, 3840, 2160, 2.0}, 152, 1844, 2030},
        // A primary monitor right of a secondary one: its own position is added.
        {{"", 1920, 0, 1920, 1080, 1.0}, 76, 2842, 950},
        {{"", -1280, -200, 1280, 1024, 1.0}, 76, -678, 694},
        // Odd differences truncate toward zero, also when the window is wider.
        {{"", 0, 0, 1001, 800, 1.0}, 76, 462, 670},
        {{"", 0, 0, 100, 800, 1.0}, 103, -1, 670},
    };
    for (const auto& c : cases) {
        const auto [x, y] = indicator_origin(c.monitor, c.width);
        EXPECT_EQ(x, c.x) << c.monitor.x << "," << c.monitor.width;
        EXPECT_EQ(y, c.y);
    }
}

}  // namespace
}  // namespace murro::host
