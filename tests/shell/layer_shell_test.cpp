// The indicator's surface: a layer-shell overlay anchored to the bottom edge where the
// compositor offers the protocol (run under headless sway by e2e_layer_shell.sh),
// otherwise a plain window and the log line (run under Xvfb).
#include <gtest/gtest.h>
#include <gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "main/windows.h"
#include "shell/layer_shell.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "support/test_home.h"

const murro::shell::AssetTable& murro_test_pages();

namespace murro {
namespace {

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
    created->reset();
}

}  // namespace
}  // namespace murro
