#include "app/application_run.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/marketarchive/historical_store.hpp"
#include "platform/background_work.hpp"
#include "browser/browserlife/browser_lifecycle.hpp"
#include "app/page_wiring.hpp"
#include "app/plan_launcher.hpp"
#include "platform/process_exit.hpp"
#include "app/recovery_wiring.hpp"
#include "app/retention_progress_window.hpp"
#include "app/single_instance_popup.hpp"
#include "platform/runtime_folder.hpp"
#include "app/startup_controller.hpp"
#include "app/startup_phases.hpp"
#include "app/trade_journal_import.hpp"
#include "app/trade_percent_check.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/data_retention.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/leftover_temporaries.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/storage_migrations.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/window_utils.hpp"
#include "journal/session_files.hpp"
#include "platform/exit_signals.hpp"
#include "platform/file_sync.hpp"
#include "app/connectivity_check.hpp"
#include "trading/tradeworks/runtime_notice.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/orders_left_open.hpp"
#include "window/qt/payout_gate_operations.hpp"
#include "window/qt/trading_window.hpp"
#include "window/ui_runtime.hpp"

namespace varnix {

namespace {

constexpr const char* TRADE_JOURNAL_FILE = "trade_journal.jsonl";
constexpr const char* SESSION_SUMMARY_FILE = "trade_sessions.json";
// How long the end of the run waits for background work (a browser close, a start-up task), and
// how long once more after ending the browsers a worker still held.
constexpr std::chrono::seconds BACKGROUND_WORK_EXIT_WAIT{6};
constexpr std::chrono::seconds BACKGROUND_WORK_AFTER_SWEEP_WAIT{3};

nlohmann::ordered_json path_texts(const std::vector<std::filesystem::path>& paths) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& path : paths) list.push_back(path.string());
    return list;
}

// The launcher setup window while it exists; gone on every way out of the preparation.
class SetupWindowGuard {
public:
    explicit SetupWindowGuard(QWidget* window) : window_(window) {}
    ~SetupWindowGuard() { remove(); }
    SetupWindowGuard(const SetupWindowGuard&) = delete;
    SetupWindowGuard& operator=(const SetupWindowGuard&) = delete;
    void remove() { delete window_.data(); }

private:
    QPointer<QWidget> window_;
};

struct StoragePreparation {
    std::filesystem::path root;
    std::vector<std::filesystem::path> layout_files;
    std::vector<std::filesystem::path> user_files;
    std::uint64_t text_log_bytes = 0;
    std::uint64_t operational_log_bytes = 0;
    std::int64_t imported_trade_journal_records = 0;
    std::size_t removed_temporaries = 0;
    nlohmann::ordered_json retention;
    SessionFilesRepair session_files;
    std::optional<std::string> session_files_error;
};

// How many ended sessions keep a backup: as many as retention keeps, all when it is off.
std::size_t kept_backup_count() {
    const auto policy = developer_data_retention_policy();
    if (policy.value("enabled", true) != true) return std::numeric_limits<std::size_t>::max();
    const auto count = policy.find("session_backup_max_count");
    if (count == policy.end() || !count->is_number_integer() || count->get<std::int64_t>() < 1) return 1;
    return static_cast<std::size_t>(count->get<std::int64_t>());
}

// The storage root or its Logs folder cannot be created or written: which folder and why.
struct StorageUnavailable {
    std::filesystem::path folder;
    std::string reason;
};

// Creates `folder` and writes and removes a probe file in it.
void prove_writable(const std::filesystem::path& folder) {
    std::error_code ec;
    create_directories_synced(folder, ec, std::filesystem::perms::owner_all);
    if (ec) throw StorageUnavailable{folder, ec.message()};
    const std::filesystem::path probe = folder / (".write-check-" + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(probe.c_str());
        throw StorageUnavailable{folder, std::strerror(err)};
    }
    ::close(fd);
    ::unlink(probe.c_str());
}

std::filesystem::path writable_storage_root() {
    const std::filesystem::path root = app_data_root(false);
    prove_writable(root);
    prove_writable(root / LOGS_DIR);
    return app_data_root(true);
}

void show_storage_unavailable(const StorageUnavailable& failure) {
    MessageOptions options;
    options.error_type = "error";
    options.console_log = "Varnix cannot use its data folder " + failure.folder.string() + ": " + failure.reason;
    show_message("Varnix Cannot Use Its Data Folder",
                 "Varnix keeps its settings, logs and browser profile in this folder and cannot write there:\n\n" +
                     failure.folder.string() + "\n\nReason: " + failure.reason +
                     "\n\nMake the folder writable, or set VARNIX_APP_DATA_DIR to a folder you can write to, "
                     "then start Varnix again.",
                 options);
}

StoragePreparation prepare_storage(QWidget* root) {
    StoragePreparation done;
    done.root = writable_storage_root();
    // The single-instance lock is held: no other instance is writing any of these.
    done.removed_temporaries = remove_leftover_temporaries(done.root);
    done.layout_files = migrate_legacy_storage_layout();
    done.user_files = migrate_legacy_user_files();
    done.text_log_bytes = migrate_legacy_text_logs();
    done.operational_log_bytes = migrate_legacy_operational_logs();
    done.imported_trade_journal_records = import_legacy_trade_journals_at_startup();
    RetentionProgressWindow progress(root);
    RetentionHooks hooks;
    hooks.progress = [&progress](const std::string& source, std::uint64_t done_bytes, std::uint64_t total) {
        progress.update(source, done_bytes, total);
    };
    done.retention = run_developer_data_retention(std::nullopt, std::nullopt, nullptr, hooks);
    // A kill between a journal line and its summary or backup leaves them behind for good unless
    // mended here, on the journal as retention left it.
    try {
        done.session_files = repair_session_files(done.root, kept_backup_count());
    } catch (const std::exception& error) {
        done.session_files_error = error.what();
    }
    return done;
}

void log_preparation(const StoragePreparation& done) {
    nlohmann::ordered_json paths;
    paths["data_directory"] = done.root.string();
    paths["trade_journal"] = data_path({TRADE_JOURNAL_FILE}, false).string();
    paths["session_summary"] = data_path({SESSION_SUMMARY_FILE}, false).string();
    paths["migrated_user_files"] = path_texts(done.user_files);
    paths["migrated_layout_files"] = path_texts(done.layout_files);
    paths["migrated_text_log_bytes"] = done.text_log_bytes;
    paths["migrated_operational_log_bytes"] = done.operational_log_bytes;
    paths["imported_trade_journal_records"] = done.imported_trade_journal_records;
    log_app_event("app_paths_initialized", "app", paths);
    if (done.removed_temporaries > 0) {
        log_app_event("leftover_temporary_files_removed", "app", {{"removed_files", done.removed_temporaries}});
    }

    const auto errors = done.retention.find("errors");
    const bool failed = errors != done.retention.end() && errors->is_array() && !errors->empty();
    log_app_event("developer_data_retention_completed", "app", done.retention, failed ? "WARNING" : "INFO");
    if (done.session_files.repaired()) {
        const SessionFilesRepair& repair = done.session_files;
        log_app_event("session_summaries_repaired", "app",
                      {{"sessions", repair.sessions},
                       {"summaries_added", repair.summaries_added},
                       {"summaries_refreshed", repair.summaries_refreshed},
                       {"summary_document_set_aside", repair.document_set_aside},
                       {"backups_written", repair.backups_written},
                       {"backups_refreshed", repair.backups_refreshed}});
    }
    for (const SetAsideFile& file : done.session_files.set_aside) {
        log_app_event("session_file_refused", "app",
                      {{"file", file.path.string()},
                       {"reason", file.reason},
                       {"moved_to", file.aside.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(file.aside.string())}},
                      "WARNING");
    }
    if (done.session_files_error) {
        log_app_event("session_summaries_repair_failed", "app", {{"error", *done.session_files_error}}, "WARNING");
    }
    log_developer_configuration();
    log_environment();
    log_app_event("app_main_started", "app");
    if (done.imported_trade_journal_records > 0) {
        log_app_event("legacy_trade_journal_imported", "app",
                      {{"imported_records", done.imported_trade_journal_records}});
    }
}

TradingWindowHandle build_trading_window(QWidget* window, std::shared_ptr<BrowserSession> session,
                                         const std::string& plan, QWidget* launcher_root) {
    TradingGUI& gui = create_trading_gui(window, std::move(session), plan, launcher_root);
    // The trading page is up: an order an earlier run left open is proven from its Closed list.
    start_settling_orders_left_open(gui);
    TradingWindowHandle handle;
    handle.expanded_window_size = gui._expanded_window_size;
    handle.register_exit_function = [&gui] { register_exit_function(gui); };
    return handle;
}

// Once the UI loop has stopped: a browser that a worker is still closing is closed before the
// process ends, and one still being launched (its settling wait can outlast the limit) is ended
// by the sweep, so none is left running with no program behind it.
void finish_background_work() {
    if (wait_for_background_workers(BACKGROUND_WORK_EXIT_WAIT)) return;
    browser_lifecycle::terminate_varnix_browser_processes(true);
    wait_for_background_workers(BACKGROUND_WORK_AFTER_SWEEP_WAIT);
}

int g_ending_signal = 0;

// An interrupt, TERM or hang-up leaves every event loop, so the run ends as after the launcher's
// confirmed exit: the background work is waited for and the exit handlers close the browsers. With
// an order open the run first waits for its settlement (the terminal says so); a second signal
// ends it at once.
std::unique_ptr<QSocketNotifier> watch_exit_signals() {
    auto notifier = std::make_unique<QSocketNotifier>(install_exit_signal_pipe(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
        const int number = take_exit_signal();
        if (number == 0) return;
        if (g_ending_signal != 0) {
            // A second signal while the run waits for an open order: the run ends now.
            insist_on_closing();
            QCoreApplication::exit(0);
            return;
        }
        g_ending_signal = number;
        // An order open in a trading window is settled and proven first, as at Stop.
        if (close_windows_after_open_orders([] { QCoreApplication::exit(0); })) return;
        QCoreApplication::exit(0);
    });
    return notifier;
}

}  // namespace

int _ending_signal() { return g_ending_signal; }

void _prepare_storage(QWidget* root) { log_preparation(prepare_storage(root)); }

nlohmann::ordered_json log_developer_configuration() {
    auto record = developer_configuration_record();
    record["configuration_source"] = "module_developer_switches";
    return log_app_event("developer_configuration_loaded", "app", record);
}

void wire_application() {
    // Before any trading window exists, so it runs after the windows' own exit handlers.
    register_close_chrome_browser();
    check_historical_store_sqlite();
    register_varnix_page_components();
    compose_trading_gui_operations();
    compose_payout_gate_operations();
    configure_program_connection_recovery();
    // A missing entry is a build fault: found here, not in the middle of a recovery.
    require_connection_recovery_dependencies();
    // A failed trade-panel action shows its coded dialog (the dialog hands itself to the UI thread
    // and makes the worker wait until it is closed).
    configure_runtime_error_notifier([](std::exception_ptr error, void* parent, const std::string& phase,
                                        const std::string& console_log) {
        UserErrorOptions options;
        options.parent = static_cast<QWidget*>(parent);
        options.phase = phase;
        if (!console_log.empty()) options.console_log = console_log;
        show_user_error(std::move(error), options);
    });
    configure_network_check([] {
        return check_internet_connection(
            [](std::string_view title, std::string_view message) { show_message(std::string(title), std::string(message)); });
    });
    StartupServices services;
    services.build_trading_gui = &build_trading_window;
    configure_startup_services(std::move(services));
    set_startup_starter([](const std::shared_ptr<StartupController>& controller) { start(*controller); });
}

void _run_application(int& argc, char** argv) {
    std::unique_ptr<QApplication> owned_app;
    // The toolkit wants a private runtime folder and warns on every run without one; the
    // single-instance lock lives in the same folder.
    if (QApplication::instance() == nullptr) use_user_runtime_folder();
    if (QApplication::instance() == nullptr) owned_app = std::make_unique<QApplication>(argc, argv);
    // Closing the last visible window must not end the run: the launcher's exit handler does.
    QApplication::setQuitOnLastWindowClosed(false);
    const auto exit_signals = watch_exit_signals();
    // The start-up's plain style from the first window on, so no dialog changes its palette later.
    use_plain_application_style();

    // The hidden root owns every window of the run and is never shown.
    auto root = std::make_unique<QWidget>();
    root->setFixedSize(1, 1);
    set_varnix_window_icon(root.get());
    root->hide();

    SetupWindowGuard setup(show_launcher_setup_window() ? create_launcher_setup_window(root.get()) : nullptr);

    if (!check_process_instances()) {
        log_app_event("app_main_blocked", "process_check", {{"reason", "another_instance"}});
        // The popup told the user; the terminal that started this program, and its exit status, say
        // it did not run.
        throw VarnixRuntimeError(ALREADY_RUNNING_TERMINAL_TEXT, /*user_notified=*/true);
    }

    try {
        _prepare_storage(root.get());
    } catch (const StorageUnavailable& failure) {
        setup.remove();
        show_storage_unavailable(failure);
        throw VarnixRuntimeError("cannot write to the data folder " + failure.folder.string() + ": " + failure.reason,
                                 /*user_notified=*/true);
    }
    setup.remove();
    // The configuration step: a bad payout override ends the run here, told and logged.
    check_default_trade_percent(root.get());

    wire_application();
    QWidget* launcher = create_status_window(root.get(), LAUNCHER_TITLE, LAUNCHER_HEADER);
    // The launcher is destroyed only by its confirmed exit, which ends the run. The stop is made
    // unconditional here: a quit request first asks every window to close, and the launcher, still
    // alive until its deferred deletion, would refuse and keep the loop running.
    QObject::connect(launcher, &QObject::destroyed, [] { QCoreApplication::exit(0); });
    // A signal that came during the preparation is seen as soon as the loop runs, and ends it.
    if (g_ending_signal == 0) QApplication::exec();
    // While the windows still exist: a trading window left open (the run ended by a signal) closes
    // as at its own close, so its session is finished, journalled and backed up by its worker
    // before the window goes.
    run_process_exit_handlers();
    finish_background_work();
    log_app_event("app_main_exited", "app");
}

}  // namespace varnix
