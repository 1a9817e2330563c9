#include "main/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/thread.h"
#include "dictation/session/session_control.h"
#include "dictation/session/whisper_session.h"
#include "host/dictation_toggle.h"
#include "main/dispatcher.h"
#include "main/entry.h"
#include "main/hotkey_wiring.h"
#include "main/preload.h"
#include "main/smoke.h"
#include "main/windows.h"
#include "shell/config.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "state/dirs.h"
#include "state/instance_lock.h"
#include "state/log.h"
#include "state/settings.h"
#include "state/token.h"
#include "tidy/batch_service.h"

namespace murro {
namespace {

constexpr size_t kConfigThreadStack = 8u * 1024u * 1024u;

std::optional<shell::AppConfig> build_config_on_big_stack() {
    struct Job {
        std::optional<shell::AppConfig> config;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigThreadStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->config = shell::make_app_config();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    return job.config;
}

// How long an end waits for the dictation to finish: its tail recognised and typed,
// translation passes (up to 4 s), the WAV file and a flush that normally answers within
// a second or two. A service that hangs must not hold up a log-out for long.
constexpr auto kSessionExitWait = std::chrono::seconds(10);

host::App* exit_signal_app = nullptr;  // main thread only

std::string_view signal_name(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// SIGTERM, SIGINT or SIGHUP, on the main loop: ends as the tray's Quit does.
gboolean on_exit_signal(gpointer data) {
    end_after_dictation(*exit_signal_app, signal_name(GPOINTER_TO_INT(data)));
    return G_SOURCE_CONTINUE;
}

// Everything the process keeps for the life of the main loop.
struct Running {
    std::unique_ptr<shell::SingleInstance> guard;
    std::unique_ptr<shell::Shell> shell;
    std::unique_ptr<shell::Tray> tray;
    Dispatcher dispatcher;
};

}  // namespace

void end_after_dictation(host::App& app, std::string_view why) {
    static bool ending = false;
    if (ending) {
        app.request_exit(kExitOk);
        return;
    }
    ending = true;
    write_log_line(fmt::format("exit: {}", why));
    end_dictations(session_control(), app);
    // The wait runs off the main loop, which the session's last events still go through.
    const Status waiter = start_detached_thread([&app] {
        if (!wait_for_sessions(session_control(), kSessionExitWait))
            write_log_line("exit: the dictation did not finish in time — ending anyway");
        app.request_exit(kExitOk);
    });
    if (!waiter) app.request_exit(kExitOk);
}

void on_second_instance(const std::vector<std::string>& argv, const std::string&) {
    if (has_flag(argv, "--startup")) return;
    // The service thread never touches GTK: the main loop shows the overlay.
    shell::MainThread::post([] {
        if (host::App* app = host::app_handle()) show_overlay(*app);
    });
}

Status setup_app(shell::Shell& shell, const std::vector<std::string>& args) {
    static std::unique_ptr<shell::Tray> tray;  // lives as long as the process

    // The tray first, so a failure to build it stops the start before anything else.
    auto built = build_tray(shell);
    if (!built) return std::unexpected(built.error());
    tray = std::move(*built);

    // The indicator's surface must exist before the windows are realized.
    setup_layer_shell_indicator(shell);
    shell.realize_windows();

    // Saves killed mid-write (a crash, a power cut) left their temporary files behind.
    remove_settings_leftovers();

    // No settings file yet means this is the first run.
    bool first_run = false;
    if (auto path = settings_path()) {
        struct stat st {};
        first_run = ::stat(path->c_str(), &st) != 0;
    }
    Settings settings = load_settings();

    const bool startup_launch = has_flag(args, "--startup");
    const bool signed_in = load_token().has_value();
    write_log_line(
        fmt::format("start: signed_in={} (startup_launch={})", signed_in, startup_launch));

    // The model preload runs on its own thread and is not waited for.
    if (auto st = start_model_preload(settings); !st) return st;

    // Threads that have no Shell reference (the hotkey's) reach the application here, and
    // a fired hotkey reaches the dictation through the registered toggle.
    host::store_app_handle(&shell);
    host::register_dictation_toggle([&shell] { toggle_dictation(session_control(), shell); });

    // Sessions hand their pending text to the web service's tidy and translate batches.
    // A background batch may end after its session, so the service stays for the life
    // of the process; its closing state follows whichever dictation runs at that moment.
    BatchHooks batch_hooks;
    batch_hooks.emit = [&shell](std::string_view event, std::string payload) {
        shell.emit(event, std::move(payload));
    };
    batch_hooks.recording = [] { return is_recording(session_control()); };
    static auto* text_service = new BatchTextService(std::move(batch_hooks));
    session_control().set_text_service(text_service);

    // Hebrew sessions and translation mode run on whisper.cpp. Never destroyed: a pass
    // may still run while the process exits.
    static auto* whisper = new WhisperSession();
    session_control().set_whisper_side(whisper);

    // The hotkey scan runs on its own thread and is not waited for.
    start_hotkey_scanner();

    // Stored hotkeys are migrated, then the trigger installed (falling back to "DoubleCtrl").
    install_hotkey_at_start(settings);

    // The start-at-login entry is written afresh on every start; a failure is not fatal.
    rewrite_autostart_entry(autostart_exec_path());

    if (first_run) (void)save_settings(settings);

    // A start at login stays in the tray; any other start shows the overlay.
    shell.hide(host::kOverlay);
    if (!startup_launch) show_overlay(shell);

    // --smoke-dictate: a dictation that types for a few seconds, for checking an install.
    if (has_flag(args, "--smoke-dictate")) {
        if (auto started = start_smoke_test(shell); !started) return started;
    }
    return {};
}

int run_application(const std::vector<std::string>& args, const shell::AssetTable& pages) {
    // Building order: the managed dictation state; the configuration (on a thread with a
    // large stack); GTK and the main-thread queue; the single-instance guard; the shell
    // and its windows; the command dispatcher; the exit signals; then the setup step as
    // the main loop's first task.
    (void)session_control();
    auto config = build_config_on_big_stack();
    if (!config) return kExitFailure;

    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "error while running murro: cannot open the display\n");
        return kExitFailure;
    }
    shell::MainThread::install();

    auto running = std::make_unique<Running>();
    shell::InstanceRole role = shell::InstanceRole::primary;
    auto guard = shell::SingleInstance::acquire(
        config->identifier, args,
        [](std::vector<std::string> a, std::string cwd) { on_second_instance(a, cwd); }, role,
        instance_lock_path());
    if (!guard) {
        std::fprintf(stderr, "error while running murro: %s\n", guard.error().message.c_str());
        return kExitFailure;
    }
    if (role != shell::InstanceRole::primary) return kExitOk;
    running->guard = std::move(*guard);

    set_default_window_icon();

    shell::ShellOptions options;
    options.config = *config;
    options.assets = &pages;
    if (auto data = app_data_dir()) {
        create_dirs(*data);
        options.webkit_data_dir = *data / "webkit";
    }
    Dispatcher* dispatcher = &running->dispatcher;
    options.on_invoke = [dispatcher](shell::Invocation& call) {
        return dispatcher->dispatch(call);
    };
    auto shell = shell::Shell::create(std::move(options));
    if (!shell) {
        std::fprintf(stderr, "error while running murro: %s\n", shell.error().message.c_str());
        return kExitFailure;
    }
    running->shell = std::move(*shell);
    shell::Shell* sh = running->shell.get();

    CommandEnv env;
    env.app = sh;
    env.emit = [sh](std::string_view event, std::string payload) {
        sh->emit(event, std::move(payload));
    };
    register_all_commands(running->dispatcher, env);

    // A polite end from the session manager or a terminal ends like the tray's Quit, once
    // a dictation under way has finished. Handled on the main loop, not in a handler.
    exit_signal_app = sh;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(sig, on_exit_signal, GINT_TO_POINTER(sig));

    bool setup_failed = false;
    shell::MainThread::post([sh, &args, &setup_failed] {
        auto st = setup_app(*sh, args);
        if (!st) {
            std::fprintf(stderr, "error while running murro: setup failed: %s\n",
                         st.error().message.c_str());
            setup_failed = true;
            sh->request_exit(kExitFailure);
        }
    });
    const int code = sh->run();
    if (setup_failed) return kExitFailure;
    // Detached threads may still use process-wide state: the caller ends the process
    // without running destructors. Kept where the leak checker still sees it.
    [[maybe_unused]] static Running* const kept = running.release();
    return code;
}

}  // namespace murro
