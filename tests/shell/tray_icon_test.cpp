// Where the tray's icon goes when the usual places cannot take it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "shell/tray.h"

namespace murro::shell {
namespace {

namespace fs = std::filesystem;

TEST(TrayIcon, FallsBackWhenTheUsualPlacesCannotTakeIt) {
    char tmpl[] = "/tmp/murro-tray-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    // Both our runtime and our cache directory hold a directory where the PNG belongs;
    // GLib reads these variables once, so this test sets them before anything asks.
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    fs::create_directories(root / "run/murro/murro-tray.png");
    fs::create_directories(root / "cache/murro/murro-tray.png");

    static unsigned char rgba[32 * 32 * 4] = {};
    TraySpec spec;
    spec.id = "murro-tray";
    spec.icon_rgba = rgba;
    auto dir = write_tray_icon(spec);
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_NE(*dir, root / "run/murro");
    EXPECT_NE(*dir, root / "cache/murro");
    std::ifstream png(*dir / "murro-tray.png", std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n");

    // With the runtime directory usable again, that is where it goes.
    fs::remove_all(root / "run/murro");
    auto usual = write_tray_icon(spec);
    ASSERT_TRUE(usual) << usual.error().message;
    EXPECT_EQ(*usual, root / "run/murro");
    fs::remove_all(*dir);
    fs::remove_all(root);
}

}  // namespace
}  // namespace murro::shell
