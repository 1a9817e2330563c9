// The account commands: browser sign-in and the credit balance. Both wait on the
// network and run as tasks.

#include "auth/sign_in.h"
#include "common/process.h"
#include "common/thread.h"
#include "host/window_ops.h"
#include "main/dispatcher.h"
#include "tidy/service.h"

namespace murro {

// After a sign-in the overlay comes to the front and stays on top for a moment, so the
// user sees it over the browser they just used.
void bring_overlay_forward(host::App& app) {
    host::show_overlay(app);
    if (!app.has_window(host::kOverlay)) return;
    app.unminimize(host::kOverlay);
    app.show(host::kOverlay);
    app.set_always_on_top(host::kOverlay, true);
    app.set_focus(host::kOverlay);
    if (!start_detached_thread([&app] { host::release_always_on_top(app, host::kOverlay); }))
        app.set_always_on_top(host::kOverlay, false);
}

namespace {

// The sign-in talks to the same service as the text services, under the same bounds.
SignInSite sign_in_site(const ServiceSite& site) {
    return SignInSite{site.portal_origin, site.service_origin, service_http_options(site)};
}

}  // namespace

void register_auth_commands(Dispatcher& d, const CommandEnv& env) {
    host::App* app = env.app;

    d.add("sign_in", RunOn::task, [app](const CommandArgs&) -> Result<ReplyValue> {
        SignInEnv sign_in_env;
        sign_in_env.site = sign_in_site(service_site());
        sign_in_env.start_detached = [](const std::vector<std::string>& argv) {
            return start_detached_watched(argv);
        };
        sign_in_env.bring_overlay_forward = [app] {
            if (app) bring_overlay_forward(*app);
        };
        if (auto done = sign_in(sign_in_env); !done) return std::unexpected(done.error());
        return nlohmann::json(nullptr);
    });

    d.add("credits", RunOn::task, [](const CommandArgs&) -> Result<ReplyValue> {
        auto balance = request_balance();
        if (!balance) return std::unexpected(balance.error());
        return *balance;
    });
}

}  // namespace murro
