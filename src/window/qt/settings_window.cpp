/*
 * Builds the Settings window from sections that edit copies of the GUI's variables, and writes the
 * copies back when Save is clicked. open_settings creates the window and runs each section
 * builder, which fills a frame and returns an editor made of callbacks. Save then goes through
 * _save_settings_sections: validate all, snapshot all, commit all, store the settings, and roll
 * back if storing fails. gui.settings_window tracks the open window through a QPointer, so a
 * destroyed window reads as none. The remaining functions word the Session Run status and
 * completion texts.
 */
#include "window/qt/settings_window.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "foundation/settings_feature.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/window_utils.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/session_run.hpp"
#include "window/legacy_functions.hpp"
#include "window/qt/text_spin_box.hpp"
#include "window/qt/trading_form.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_gui.hpp"

namespace varnix {

namespace {

// Used for the window's palette and again as the background of the labels, so that the labels
// blend into the window.
constexpr const char* CARD_COLOR = "#111D31";
constexpr const char* TEXT_COLOR = "#F4F8FF";
constexpr const char* SUCCESS_COLOR = "#15803D";
constexpr const char* FIELD_ACCENT = "#3099f5";
// These two texts are both the items of the percentage box and the values its editor compares
// with, so the box and the checks have to share them.
constexpr const char* ENABLED = "Enabled";
constexpr const char* DISABLED = "Disabled";

// Pairs the stored mode name with the text shown. The order is that of the combo box, and
// mode_name takes the first matching label, so labels have to be unique.
constexpr std::pair<const char*, const char*> MODE_LABELS[] = {
    {"single_session", "Single Session"},
    {"fixed_session_count", "Run N Sessions"},
    {"net_session_win_target", "Net Session Win Target"},
    {"net_session_loss_limit", "Net Session Loss Limit"},
    {"either_net_limit", "Either Net Limit"},
    {"manual_stop", "Run Until Manually Stopped"},
};

// The member pointer lets building, snapshot, commit and rollback run over one table instead of
// naming each variable.
struct ParameterField {
    const char* parameter;
    const char* label;
    Observable<std::string> TradingGUI::*variable;
};
// The snapshot stores these in slots 1 to 3 behind the mode. A further row also needs a larger
// array and higher loop bounds in the snapshot and rollback of the Session Run editor.
constexpr ParameterField PARAMETER_FIELDS[] = {
    {"session_count", "Number of Sessions", &TradingGUI::session_run_count_var},
    {"net_win_target", "Net Win Target", &TradingGUI::session_run_win_target_var},
    {"net_loss_limit", "Net Loss Limit", &TradingGUI::session_run_loss_limit_var},
};

// Null selects DEVELOPER_SWITCHES. The pointer is not owned, so the switches it names must live
// until use_settings_switches is called again.
const DeveloperSwitches* replaced_switches = nullptr;

// Turns a label into its mode name, "Run N Sessions" into "fixed_session_count". Other text comes
// back unchanged, so a mode name can be passed in as well, and an unknown one is left for the
// caller to deal with.
std::string mode_name(const std::string& text) {
    for (const auto& [mode, label] : MODE_LABELS) {
        if (text == label) return mode;
    }
    return text;
}

// The open window and what its sections edit: copies of the settings variables, changed only by
// their own controls, so closing the window by its frame discards them.
class SettingsWindow : public QWidget {
public:
    SettingsWindow(QWidget* owner) : QWidget(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {}

    // Keyed by the section's title, such as "Session Run".
    std::map<std::string, QWidget*> section_frames;
    // In the order of the sections; Save works on a copy of this list.
    std::vector<SettingsSectionEditor> section_editors;
    // The mode starts as the variable's own text and becomes a label once the user picks another
    // entry, which is why the row update passes it through mode_name.
    std::map<std::string, std::string> session_run_edits;  // "mode" and the parameter names
    // The whole row for each parameter name, label included, so that hiding it leaves no stray
    // text.
    std::map<std::string, QWidget*> session_run_parameter_fields;
    // Holds the text of the box, ENABLED or DISABLED, and becomes a bool at commit.
    std::string percentage_change_edit;

protected:
    // Closed by its frame, the window goes with its edits.
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        // Deletion is put off because the window is still handling this event. Once it is gone,
        // the QPointer in gui.settings_window is null and the gear opens a new window with fresh
        // copies.
        deleteLater();
    }
};

// Gives null for any other widget or for null; the section builders then return no editor.
SettingsWindow* settings_window_state(QWidget* window) { return dynamic_cast<SettingsWindow*>(window); }

// May run inside the Save button's own click handler, so the window is hidden now and deleted
// later. Clearing the any makes settings_window_of report no window at once, without waiting for
// that deletion.
void close_settings_window(TradingGUI& gui) {
    if (auto* window = std::any_cast<QPointer<QWidget>>(&gui.settings_window); window && *window) {
        (*window)->hide();
        (*window)->deleteLater();
    }
    gui.settings_window = std::any();
}

// Shows the rows the edited mode needs and hides the others. Hidden rows keep their edits, so
// going back to a mode brings its earlier numbers back.
void update_session_run_parameter_fields(QPointer<QWidget> window) {
    auto* state = settings_window_state(window.data());
    if (state == nullptr) return;
    std::vector<std::string> shown;
    try {
        // If this throws, `shown` is still empty and the loop below hides each row.
        shown = session_run_mode_parameters(mode_name(state->session_run_edits["mode"]));
    } catch (const std::invalid_argument&) {
        // A mode the table lacks shows no parameter rows.
    }
    for (const auto& [parameter, row] : state->session_run_parameter_fields) {
        row->setVisible(std::find(shown.begin(), shown.end(), parameter) != shown.end());
    }
    state->adjustSize();
}

QComboBox* settings_combobox(QWidget* parent, const char* name, const QStringList& items, int width_chars) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    combo->addItems(items);
    combo->setMinimumContentsLength(width_chars);
    // Makes the width follow width_chars instead of the longest item.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setStyleSheet(trading_field_style(FIELD_ACCENT));
    return combo;
}

void _raise_settings_window(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

// Looked up at each call, so replaced switches take effect for whatever asks next, without
// rebuilding anything.
const DeveloperSwitches& settings_switches() {
    return replaced_switches != nullptr ? *replaced_switches : DEVELOPER_SWITCHES;
}

void use_settings_switches(const DeveloperSwitches* switches) { replaced_switches = switches; }

// Takes either form: "manual_stop" and "Run Until Manually Stopped" both give the label. Text that
// matches neither falls back to "Single Session".
std::string session_run_mode_label(const std::string& mode_or_label) {
    const std::string mode = mode_name(mode_or_label);
    for (const auto& [name, label] : MODE_LABELS) {
        if (mode == name) return label;
    }
    return "Single Session";
}

// A run that continues by itself supplies its own text. Otherwise the line names the mode in
// effect after the switches are applied, which may differ from the stored one. The compact form
// gets an empty text.
std::string session_run_status_text(TradingGUI& gui, bool compact) {
    if (compact) return {};
    // Loaded once into a local, so the check and the text come from the same run even if
    // gui.session_run is replaced meanwhile.
    if (const auto run = gui.session_run.load(); run && run->configuration.allows_automatic_continuation()) {
        return run->status_text();
    }
    return "Session Run: " + session_run_mode_label(effective_session_run_mode(
                                 mode_name(gui.session_run_mode_var.get()), settings_switches()));
}

void update_session_run_status(TradingGUI& gui) {
    auto* label = session_run_status_label(gui);
    if (label == nullptr) return;
    label->setText(QString::fromStdString(session_run_status_text(gui, trading_form_collapsed(gui))));
}

// Says nothing for a run that does not continue by itself. A run without a final reason is
// reported with SESSION_RUN_FINISHED. The message box is modal, so the call returns once the user
// has closed it.
void show_session_run_completion(TradingGUI& gui) {
    const auto run = gui.session_run.load();
    if (!run || !run->configuration.allows_automatic_continuation()) return;
    const std::string text =
        reason_title(run->final_reason().value_or(SESSION_RUN_FINISHED)) + "\n" + run->status_text();
    QMessageBox::information(trading_form_root(gui), "Session Run Complete", QString::fromStdString(text));
}

// Null covers both an empty any, before the first opening or after a close, and a QPointer whose
// window has been destroyed.
QWidget* settings_window_of(TradingGUI& gui) {
    auto* window = std::any_cast<QPointer<QWidget>>(&gui.settings_window);
    return window == nullptr ? nullptr : window->data();
}

std::optional<SettingsSectionEditor> build_session_run_settings_section(TradingGUI& gui, QWidget* content,
                                                                        QWidget* settings_window) {
    auto* state = settings_window_state(settings_window);
    if (state == nullptr) return std::nullopt;
    // Read once, when the window is built, and captured by the callbacks. A locked section shows
    // its values disabled, passes validation and writes nothing, so another section can still be
    // saved.
    const bool locked = _trade_inputs_locked(gui);
    auto& edits = state->session_run_edits;
    edits["mode"] = gui.session_run_mode_var.get();
    for (const auto& field : PARAMETER_FIELDS) edits[field.parameter] = (gui.*field.variable).get();

    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QStringList labels;
    for (const auto& [mode, label] : MODE_LABELS) labels << label;
    auto* mode = settings_combobox(content, "session_run_mode_combobox", labels, 28);
    // Set before the change signal is connected, so filling the box does not overwrite
    // edits["mode"].
    mode->setCurrentText(qt_text(session_run_mode_label(edits["mode"])));
    mode->setEnabled(!locked);
    layout->addWidget(mode);
    layout->addSpacing(10);

    const QPointer<QWidget> guarded(settings_window);
    for (const auto& field : PARAMETER_FIELDS) {
        auto* row = new QWidget(content);
        row->setObjectName(QString(field.parameter) + "_row");
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 3, 0, 3);
        auto* label = new QLabel(field.label, row);
        label->setStyleSheet(qt_text(std::string("color: ") + TEXT_COLOR + "; background: " + CARD_COLOR + ";"));
        row_layout->addWidget(label);
        row_layout->addStretch(1);
        auto* spin = new TextSpinBox(row, 1, 100000, 1);
        spin->setObjectName(QString(field.parameter) + "_spinbox");
        spin->key_rule = [](const std::string& text) { return on_validate_number(text); };
        spin->setStyleSheet(trading_field_style(FIELD_ACCENT));
        spin->setMinimumWidth(8 * spin->fontMetrics().horizontalAdvance('0') + 30);
        // The edit follows the line edit's text and not a number, so a half-typed or empty entry
        // is kept as typed and judged by validate at Save.
        auto* edit = spin->findChild<QLineEdit*>();
        edit->setText(qt_text(edits[field.parameter]));
        spin->setEnabled(!locked);
        const std::string parameter = field.parameter;
        // With the window as context, Qt drops the connection when the window is destroyed, so the
        // captured `state` is not used after that.
        QObject::connect(edit, &QLineEdit::textChanged, settings_window,
                         [state, parameter](const QString& text) { state->session_run_edits[parameter] = text.toStdString(); });
        row_layout->addWidget(spin);
        layout->addWidget(row);
        state->session_run_parameter_fields[field.parameter] = row;
    }
    QObject::connect(mode, &QComboBox::currentTextChanged, settings_window, [state, guarded](const QString& text) {
        state->session_run_edits["mode"] = text.toStdString();
        update_session_run_parameter_fields(guarded);
    });
    // No change signal has fired yet, so the rows are matched to the starting mode here.
    update_session_run_parameter_fields(guarded);

    // An error box's own event loop may see the window closed: its editors then hold nothing.
    const QPointer<SettingsWindow> open(state);
    SettingsSectionEditor editor;
    // The configuration is built just to see whether the values are accepted, and then dropped.
    // Returning false stops Save before any variable has been touched.
    editor.validate = [open, locked] {
        if (locked) return true;
        if (!open) return false;
        auto& e = open->session_run_edits;
        try {
            session_run_configuration_from_values(e["mode"], e["session_count"], e["net_win_target"], e["net_loss_limit"]);
            return true;
        } catch (const std::invalid_argument& error) {
            MessageOptions options;
            options.error_type = "error";
            options.parent = open;
            show_message("Session Run", error.what(), options);
            return false;
        }
    };
    // Slot 0 holds the mode and slot i + 1 the field at index i, so session_count lands in slot 1.
    // A locked section returns an empty any, which rollback takes as nothing to restore.
    editor.snapshot = [&gui, locked]() -> std::any {
        if (locked) return {};
        std::array<std::string, 4> values{gui.session_run_mode_var.get()};
        for (std::size_t i = 0; i < 3; ++i) values[i + 1] = (gui.*PARAMETER_FIELDS[i].variable).get();
        return values;
    };
    editor.commit = [&gui, open, locked] {
        if (locked || !open) return;
        gui.session_run_mode_var.set(open->session_run_edits["mode"]);
        for (const auto& field : PARAMETER_FIELDS) (gui.*field.variable).set(open->session_run_edits[field.parameter]);
    };
    // Needs the snapshot and the GUI but not the window, so it can still restore the variables
    // after the window has closed.
    editor.rollback = [&gui, locked](const std::any& snapshot) {
        const auto* values = std::any_cast<std::array<std::string, 4>>(&snapshot);
        if (locked || values == nullptr) return;
        gui.session_run_mode_var.set((*values)[0]);
        for (std::size_t i = 0; i < 3; ++i) (gui.*PARAMETER_FIELDS[i].variable).set((*values)[i + 1]);
    };
    // The status line is redrawn after the settings are stored, so it does not show values that
    // are rolled back.
    editor.after_commit = [&gui] { update_session_run_status(gui); };
    return editor;
}

std::optional<SettingsSectionEditor> build_percentage_change_settings_section(TradingGUI& gui, QWidget* content,
                                                                              QWidget* settings_window) {
    auto* state = settings_window_state(settings_window);
    if (state == nullptr) return std::nullopt;
    // Starts from the value in effect under the switches, not from the stored one, and Save writes
    // whatever the box then holds.
    state->percentage_change_edit =
        effective_percentage_change_enabled(gui.percentage_change_enabled_var.get(), settings_switches()) ? ENABLED
                                                                                                           : DISABLED;
    auto* layout = new QHBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* combo = settings_combobox(content, "percentage_change_combobox", {ENABLED, DISABLED}, 14);
    combo->setCurrentText(qt_text(state->percentage_change_edit));
    QObject::connect(combo, &QComboBox::currentTextChanged, settings_window,
                     [state](const QString& text) { state->percentage_change_edit = text.toStdString(); });
    layout->addWidget(combo);
    layout->addStretch(1);

    const QPointer<SettingsWindow> open(state);
    SettingsSectionEditor editor;
    // Also fails when the window has gone, since there is then no edit left to commit.
    editor.validate = [open] {
        return open && (open->percentage_change_edit == ENABLED || open->percentage_change_edit == DISABLED);
    };
    editor.snapshot = [&gui]() -> std::any { return gui.percentage_change_enabled_var.get(); };
    // Turns the text back into a bool: "Enabled" is true, "Disabled" is false.
    editor.commit = [&gui, open] {
        if (open) gui.percentage_change_enabled_var.set(open->percentage_change_edit == ENABLED);
    };
    editor.rollback = [&gui](const std::any& snapshot) {
        if (const auto* value = std::any_cast<bool>(&snapshot)) gui.percentage_change_enabled_var.set(*value);
    };
    return editor;
}

// Returns true once everything is stored. On false the variables hold their earlier values and
// this function leaves the window open with its edits, so the user can correct them and save
// again.
bool _save_settings_sections(TradingGUI& gui, QWidget* settings_window, const std::vector<SettingsSectionEditor>& editors) {
    bool valid = true;
    for (const auto& editor : editors) valid = editor.validate() && valid;  // every section shows its error
    if (!valid) return false;
    // All snapshots are taken before the first commit, and index i belongs to editor i in
    // roll_back.
    std::vector<std::any> snapshots;
    for (const auto& editor : editors) snapshots.push_back(editor.snapshot());
    // Covers every section, including those a throwing commit never reached; they are just set to
    // the value they already had.
    const auto roll_back = [&] {
        for (std::size_t i = 0; i < editors.size(); ++i) editors[i].rollback(snapshots[i]);
    };
    bool saved = false;
    try {
        for (const auto& editor : editors) editor.commit();
        // save_settings is given the GUI and not the edits, so the commits have to come first.
        saved = save_settings(gui);
    } catch (...) {
        roll_back();
        // Passed on after the rollback so that the Save handler can show the error.
        throw;
    }
    if (!saved) {
        roll_back();
        return false;
    }
    for (const auto& editor : editors) editor.after_commit();
    // Compared first because the message boxes run their own event loops: a different window
    // opened meanwhile is left alone.
    if (settings_window_of(gui) == settings_window) close_settings_window(gui);
    return true;
}

// Prefers the place right of and below the gear, pulled back so the window stays inside the area
// less its margin.
QPoint settings_window_position(const QRect& gear_on_screen, const QSize& size, const ScreenRect& area) {
    const int preferred_x = gear_on_screen.x() + gear_on_screen.width() + SETTINGS_HORIZONTAL_OFFSET;
    const int preferred_y = gear_on_screen.y() + gear_on_screen.height() + SETTINGS_VERTICAL_OFFSET;
    const int min_x = area.left + SETTINGS_SCREEN_MARGIN;
    const int min_y = area.top + SETTINGS_SCREEN_MARGIN;
    // Never below min_x, so a window too wide for the area starts at the left margin and runs over
    // on the right; max_y does the same for the top. With a margin of 10, area.right 1920 and a
    // width of 300, max_x would be 1610.
    const int max_x = std::max(min_x, area.right - size.width() - SETTINGS_SCREEN_MARGIN);
    const int max_y = std::max(min_y, area.bottom - size.height() - SETTINGS_SCREEN_MARGIN);
    return {std::max(std::min(preferred_x, max_x), min_x), std::max(std::min(preferred_y, max_y), min_y)};
}

// Asks for the work area of the gear's monitor first, then falls back to the screen of the gear,
// of the Settings window, and the primary one.
ScreenRect _settings_work_area(QWidget* gear, QWidget* settings_window) {
    if (const auto area = nearest_monitor_work_area(static_cast<std::uintptr_t>(gear->window()->winId()))) return *area;
    QScreen* screen = gear->screen();
    if (screen == nullptr) screen = settings_window->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return {};
    const QRect geometry = screen->availableGeometry();
    // The right and bottom edges are one past the last pixel, as settings_window_position
    // subtracts whole sizes from them. QRect::right() would be one less.
    return {geometry.x(), geometry.y(), geometry.x() + geometry.width(), geometry.y() + geometry.height()};
}

// Without a gear the window is not moved.
void _position_settings_window(TradingGUI& gui, QWidget* settings_window) {
    QWidget* gear = settings_gear_button(gui);
    if (gear == nullptr) return;
    // Sized first, because the clamping depends on the height with the unused parameter rows
    // hidden.
    settings_window->adjustSize();
    const QRect gear_on_screen(gear->mapToGlobal(QPoint(0, 0)), gear->size());
    const QSize size = settings_window->size().expandedTo(settings_window->sizeHint());
    settings_window->move(settings_window_position(gear_on_screen, size, _settings_work_area(gear, settings_window)));
}

// Works as a toggle: with the window open, a second click closes it and drops the edits. With the
// feature off it closes any open window and opens none.
void open_settings(TradingGUI& gui) {
    if (!settings_feature_available(settings_switches()) || settings_window_of(gui) != nullptr) {
        close_settings_window(gui);
        return;
    }
    auto* window = new SettingsWindow(trading_form_root(gui));
    window->setObjectName("settings_window");
    window->setWindowTitle("Varnix Settings");
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(CARD_COLOR));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
    // Held as a QPointer, so closing by the frame clears it without any call back to the GUI.
    gui.settings_window = QPointer<QWidget>(window);

    // This order sets the layout from top to bottom and also the order in which Save validates and
    // commits.
    const std::pair<const char*, SettingsSectionBuilder> SETTINGS_SECTIONS[] = {
        {"Session Run", &build_session_run_settings_section},
        {"Percentage Change", &build_percentage_change_settings_section},
    };
    for (const auto& [name, builder] : SETTINGS_SECTIONS) {
        auto* frame = new QFrame(window);
        // "Session Run" gives the name "settings_section_session_run".
        frame->setObjectName(QString("settings_section_") + QString(name).toLower().replace(' ', '_'));
        auto* frame_layout = new QVBoxLayout(frame);
        frame_layout->setContentsMargins(0, 0, 0, 0);
        frame_layout->setSpacing(0);
        auto* title = new QLabel(name, frame);
        title->setStyleSheet(qt_text(std::string("color: ") + TEXT_COLOR + "; background: " + CARD_COLOR +
                                     "; font-family: 'Segoe UI Semibold'; font-size: 10pt;"));
        frame_layout->addWidget(title);
        frame_layout->addSpacing(8);
        auto* content = new QFrame(frame);
        frame_layout->addWidget(content);
        layout->addWidget(frame);
        window->section_frames[name] = frame;
        // A builder that returns nothing leaves its frame in place, but the section takes no part
        // in Save.
        if (auto editor = builder(gui, content, window)) window->section_editors.push_back(std::move(*editor));
    }
    layout->addSpacing(10);
    auto* save = new QPushButton("Save", window);
    save->setObjectName("settings_save_button");
    save->setFlat(true);
    save->setStyleSheet(qt_text(std::string("QPushButton { background: ") + SUCCESS_COLOR +
                                "; color: #FFFFFF; border: none; padding: 5px; font-family: 'Segoe UI'; font-size: 9pt; }"));
    QObject::connect(save, &QPushButton::clicked, window, [&gui, window] {
        const auto editors = window->section_editors;  // outlives a window closed meanwhile
        // Tells after a failed save whether the window still exists; if not, the trading form
        // becomes the parent of the error dialog.
        const QPointer<QWidget> guarded(window);
        // Qt cannot carry an exception out of a slot: a commit or save that throws (the sections
        // are already rolled back) is shown here as the window shows its other failures.
        try {
            _save_settings_sections(gui, window, editors);
        } catch (...) {
            UserErrorOptions options;
            options.parent = guarded ? guarded.data() : trading_form_root(gui);
            options.phase = "settings_save";
            show_user_error(std::current_exception(), options);
        }
    });
    layout->addWidget(save);

    // Done after all sections are in and before the window is shown, so it appears at its final
    // size and place.
    _position_settings_window(gui, window);
    _raise_settings_window(window);
}

// Registers the functions under names, so other code can reach them without including this header.
// Repeated calls do nothing after the first.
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
