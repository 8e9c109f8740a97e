#include "window/qt/settings_window.hpp"

#include <any>
#include <mutex>
#include <utility>

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "foundation/settings_feature.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/session_run.hpp"
#include "window/qt/trading_form.hpp"
#include "window/trading_gui.hpp"

namespace varnix {

namespace {

constexpr std::pair<const char*, const char*> MODE_LABELS[] = {
    {"single_session", "Single Session"},
    {"fixed_session_count", "Run N Sessions"},
    {"net_session_win_target", "Net Session Win Target"},
    {"net_session_loss_limit", "Net Session Loss Limit"},
    {"either_net_limit", "Either Net Limit"},
    {"manual_stop", "Run Until Manually Stopped"},
};

std::string mode_name(const std::string& text) {
    for (const auto& [mode, label] : MODE_LABELS) {
        if (text == label) return mode;
    }
    return text;
}

}  // namespace

std::string session_run_mode_label(const std::string& mode_or_label) {
    const std::string mode = mode_name(mode_or_label);
    for (const auto& [name, label] : MODE_LABELS) {
        if (mode == name) return label;
    }
    return "Single Session";
}

std::string session_run_status_text(TradingGUI& gui, bool compact) {
    if (compact) return {};
    if (const auto run = gui.session_run; run && run->configuration.allows_automatic_continuation()) {
        return run->status_text();
    }
    return "Session Run: " + session_run_mode_label(effective_session_run_mode(mode_name(gui.session_run_mode_var.get())));
}

void update_session_run_status(TradingGUI& gui) {
    auto* label = session_run_status_label(gui);
    if (label == nullptr) return;
    label->setText(QString::fromStdString(session_run_status_text(gui, trading_form_collapsed(gui))));
}

void show_session_run_completion(TradingGUI& gui) {
    const auto run = gui.session_run;
    if (!run || !run->configuration.allows_automatic_continuation()) return;
    const std::string text =
        reason_title(run->final_reason().value_or(SESSION_RUN_FINISHED)) + "\n" + run->status_text();
    QMessageBox::information(trading_form_root(gui), "Session Run Complete", QString::fromStdString(text));
}

void open_settings(TradingGUI& gui) {
    if (!settings_feature_available()) {
        if (auto* window = std::any_cast<QPointer<QWidget>>(&gui.settings_window); window && *window) {
            (*window)->deleteLater();
        }
        gui.settings_window = std::any();
        return;
    }
    // The Settings window itself is not part of this build.
}

void bind_settings_window_operations() {
    static std::once_flag once;
    std::call_once(once, [] {
        TradingGUI::bind_operations({
            {"update_session_run_status", gui_operation(&update_session_run_status)},
            {"show_session_run_completion", gui_operation(&show_session_run_completion)},
            {"open_settings", gui_operation(&open_settings)},
        });
    });
}

}  // namespace varnix
