/*
 * Keeps one process-wide App pointer: the first non-null store wins, later stores change nothing,
 * and readers load it with acquire ordering.
 */
#include <atomic>

#include "host/application.h"

namespace murro::host {
namespace {
std::atomic<App*> g_app{nullptr};
}

App* app_handle() {
    return g_app.load(std::memory_order_acquire);
}

void store_app_handle(App* app) {
    App* expected = nullptr;
    g_app.compare_exchange_strong(expected, app, std::memory_order_acq_rel);
}

}  // namespace murro::host
