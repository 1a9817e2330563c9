// The indicator's surface: a layer-shell overlay anchored to the bottom edge where the
// compositor offers the protocol (run under headless sway by e2e_layer_shell.sh),
// otherwise a plain window and the log line (run under Xvfb).
#include <gtest/gtest.h>
#include <gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "common/process.h"
#include "main/windows.h"
#include "shell/layer_shell.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "support/test_home.h"

const murro::shell::AssetTable& murro_test_pages();

namespace murro {
namespace {

struct Box {
    int x0 = -1, y0 = -1, x1 = -1, y1 = -1;  // inclusive; x0 < 0 when empty
    int output_w = 0, output_h = 0;
};

// Where the compositor shows the test page's background colour (#101830), from a
// screenshot of the whole output; a client cannot ask where its layer surface went.
std::optional<Box> painted_box() {
    RunOptions options;
    options.capture_stdout = true;
    options.max_output = 32 << 20;
    auto shot = run_process({"grim", "-t", "ppm", "-"}, options);
    if (!shot || !shot->success()) return std::nullopt;
    std::istringstream in(shot->output);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return std::nullopt;
    const std::string_view px =
        std::string_view(shot->output).substr(static_cast<size_t>(in.tellg()));
    if (px.size() < static_cast<size_t>(w) * h * 3) return std::nullopt;
    Box b;
    b.output_w = w;
    b.output_h = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(px.data()) + (y * w + x) * 3;
            if (p[0] != 0x10 || p[1] != 0x18 || p[2] != 0x30) continue;
            if (b.x0 < 0 || x < b.x0) b.x0 = x;
            if (b.y0 < 0) b.y0 = y;
            b.x1 = std::max(b.x1, x);
            b.y1 = y;
        }
    }
    return b;
}

TEST(LayerShell, IndicatorSurfaceFollowsWhatTheCompositorOffers) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    test::TestHome home;

    shell::ShellOptions opt;
    opt.config = shell::make_app_config();
    for (auto& w : opt.config.windows) w.page = "test/index.html";
    opt.assets = &murro_test_pages();
    auto created = shell::Shell::create(std::move(opt));
    ASSERT_TRUE(created) << created.error().message;
    auto& sh = **created;

    setup_layer_shell_indicator(sh);
    GtkWindow* indicator = sh.gtk_window(host::kIndicator);
    const std::string log = home.log();
    const bool supported = shell::layer_shell_supported();
    std::printf("layer-shell: %s\n", supported ? "yes" : "no");
    if (supported) {
        EXPECT_TRUE(host::indicator_is_layer_surface().load());
        EXPECT_TRUE(gtk_layer_is_layer_window(indicator));
        EXPECT_EQ(gtk_layer_get_layer(indicator), GTK_LAYER_SHELL_LAYER_OVERLAY);
        EXPECT_STREQ(gtk_layer_get_namespace(indicator), "murro-indicator");
        EXPECT_TRUE(gtk_layer_get_anchor(indicator, GTK_LAYER_SHELL_EDGE_BOTTOM));
        EXPECT_FALSE(gtk_layer_get_anchor(indicator, GTK_LAYER_SHELL_EDGE_LEFT));
        EXPECT_EQ(gtk_layer_get_margin(indicator, GTK_LAYER_SHELL_EDGE_BOTTOM), 80);
        EXPECT_EQ(log.find("layer-shell not supported"), std::string::npos);
    } else {
        EXPECT_FALSE(host::indicator_is_layer_surface().load());
        EXPECT_NE(log.find("indicator: layer-shell not supported here — using plain window"),
                  std::string::npos)
            << log;
    }
    // Either way the listening look shows the indicator at its listening size.
    apply_indicator_style(sh);
    shell::MainThread::drain();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(indicator)));
    int w = 0, h = 0;
    gtk_window_get_size(indicator, &w, &h);
    EXPECT_EQ(w, 76);
    EXPECT_EQ(h, 40);

    // Where the compositor put it: bottom centre, 80 px above the edge of the output.
    if (supported) {
        std::optional<Box> box;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            box = painted_box();
            if (box && box->x0 >= 0 && box->x1 - box->x0 == 75) break;
            g_usleep(50 * 1000);
        }
        ASSERT_TRUE(box) << "no screenshot from grim";
        std::printf("indicator painted at x %d-%d, y %d-%d on %dx%d\n", box->x0, box->x1, box->y0,
                    box->y1, box->output_w, box->output_h);
        EXPECT_EQ(box->x0, (box->output_w - 76) / 2);
        EXPECT_EQ(box->x1 - box->x0 + 1, 76);
        EXPECT_EQ(box->y1, box->output_h - 80 - 1);
        EXPECT_EQ(box->y1 - box->y0 + 1, 40);
    }
    created->reset();
}

}  // namespace
}  // namespace murro
