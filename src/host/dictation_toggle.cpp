#include "host/dictation_toggle.h"

#include <atomic>

namespace murro::host {
namespace {
// Never freed: a registered toggle lives as long as the process.
std::atomic<std::function<void()>*> g_toggle{nullptr};
}  // namespace

void register_dictation_toggle(std::function<void()> toggle) {
    auto* fresh = new std::function<void()>(std::move(toggle));
    std::function<void()>* expected = nullptr;
    if (!g_toggle.compare_exchange_strong(expected, fresh)) delete fresh;
}

bool toggle_dictation() {
    auto* toggle = g_toggle.load();
    if (!toggle) return false;
    (*toggle)();
    return true;
}

}  // namespace murro::host
