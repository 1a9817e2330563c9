#pragma once
// The tray icon through the StatusNotifier protocol, using libayatana-appindicator3
// (or libappindicator3) loaded at run time, so the program starts on desktops that
// have neither. Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace murro::shell {

struct TrayItem {
    std::string id;  // empty: a separator
    std::string text;
};

struct TraySpec {
    std::string id;       // the indicator's id
    std::string tooltip;  // title shown by hosts that show one
    // 32 x 32 straight RGBA pixels (4,096 bytes), written to a PNG for the host.
    const unsigned char* icon_rgba = nullptr;
    std::vector<TrayItem> items;
    std::function<void(const std::string& id)> on_item;
};

// Writes the icon as <dir>/<id>.png and returns the directory: our runtime directory,
// else our cache directory, else a fresh private directory under the temporary one.
Result<std::filesystem::path> write_tray_icon(const TraySpec& spec);

class Tray {
  public:
    // Fails when neither library can be loaded or the indicator cannot be made.
    static Result<std::unique_ptr<Tray>> create(const TraySpec& spec);
    ~Tray();

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace murro::shell
