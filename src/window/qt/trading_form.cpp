/*
 * Builds the Qt trading form inside the host window and keeps its full and compact views in step
 * with the session. A TradingForm, found through a map keyed by the TradingGUI's address, holds
 * the widgets, and the operations are free functions that look it up first. Input values flow both
 * ways between widgets and the controller's observable variables, while button captions and
 * enabled states are worked out again from the session flags at each sync. initialize_gui has to
 * run before the other operations have something to act on. bind_trading_form_operations registers
 * them under string names, which is how they are reached through the controller.
 */
#include "window/qt/trading_form.hpp"
#include "foundation/ui/window_utils.hpp"
#include "window/qt/settings_window.hpp"
#include "window/qt/text_spin_box.hpp"

#include <QAbstractSpinBox>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <mutex>
#include <stdexcept>

#include "foundation/settings_feature.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "foundation/ui/window_metrics.hpp"
#include "foundation/values.hpp"
#include "window/gui_status_controls.hpp"
#include "window/session_lifecycle.hpp"
#include "window/legacy_functions.hpp"
#include "window/orders_left_open.hpp"
#include "window/qt/startup_popups.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trade_time_controls.hpp"
#include "window/trading_gui.hpp"

namespace varnix {

namespace {

// Qt repolishes a widget and all it holds on every style sheet it is given, the same text
// included: the views that run at each Start and status change give a sheet only when it differs.
void set_style_sheet_if_changed(QWidget* widget, const QString& sheet) {
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// Palette.
constexpr const char* PRIMARY = "#0B1220";
constexpr const char* CARD = "#111D31";
constexpr const char* INPUT = "#0E1A2D";
constexpr const char* BORDER = "#26405E";
constexpr const char* TEXT = "#F4F8FF";
constexpr const char* MUTED = "#9FB0C8";
constexpr const char* DISABLED_BACKGROUND = "#17243A";
constexpr const char* SUCCESS = "#15803D";
constexpr const char* DANGER = "#B91C1C";
// Besides the Stop button, this fills the indicator of a chosen trade style and of a ticked Auto,
// Custom Time or Disable Martingale box.
constexpr const char* WARNING = "#F59E0B";
// Title colour of the one open card; the titles of collapsed cards use MUTED.
constexpr const char* OPEN_TITLE = "#FFF0D1";
// Chevrons and the eye: the platform's icon font is Windows-only, so plain glyphs stand in.
constexpr const char* CHEVRON_UP = "\u25B2";
constexpr const char* CHEVRON_DOWN = "\u25BC";
constexpr const char* EYE_OPEN = "\u25C9";
constexpr const char* EYE_CLOSED = "\u25CB";

// A clickable label (the Usage Tips link).
class ClickLabel : public QLabel {
public:
    using QLabel::QLabel;
    // Runs on the press, not on the release. It may be left empty, in which case a press does
    // nothing beyond the label's own handling.
    std::function<void()> on_click;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // The base handler still runs on this object after the callback returns, so a callback
        // must not delete the label directly.
        if (event->button() == Qt::LeftButton && on_click) on_click();
        QLabel::mousePressEvent(event);
    }
};

// A clickable frame (card title rows).
class ClickFrame : public QFrame {
public:
    using QFrame::QFrame;
    std::function<void()> on_click;

protected:
    // A plain QLabel ignores mouse presses, and Qt then passes them on to the parent. That is how
    // a press on the card's title text or chevron ends up here as well as one on the empty part of
    // the row.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && on_click) on_click();
        QFrame::mousePressEvent(event);
    }
};

// The widgets of one collapsible card. The pointers own nothing, since Qt's parent chain deletes
// the widgets. Collapsing concerns the content frame alone; whether the whole card is on screen is
// a separate matter, kept in the visibility of the outer frame.
struct Card {
    QFrame* frame = nullptr;
    QFrame* content = nullptr;
    QLabel* chevron = nullptr;
    QLabel* title = nullptr;
    // Mirrors the content frame's visibility and is what open_settings_card compares against, so
    // both have to change together. A card starts as open, and initialize_gui then collapses those
    // other than the trade settings.
    bool collapsed = false;
};

// Runs `call` on focus and mouse presses of the watched widget.
class PressWatcher : public QObject {
public:
    // The parent owns the watcher, so giving it the watched widget as parent ties both lifetimes
    // together. Installing the filter is left to the caller.
    PressWatcher(QObject* parent, std::function<void()> call) : QObject(parent), call_(std::move(call)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Keyboard focus only: the focus a window hands its first field when it is activated is
        // no user's move to the dropdown, and each refresh reads the page on the UI thread.
        const bool keyboard_focus =
            event->type() == QEvent::FocusIn &&
            (static_cast<QFocusEvent*>(event)->reason() == Qt::TabFocusReason ||
             static_cast<QFocusEvent*>(event)->reason() == Qt::BacktabFocusReason);
        // The callback runs before the watched widget gets the event. For the trade-time dropdown
        // this means the refresh is called before the press opens the list.
        if (event->type() == QEvent::MouseButtonPress || keyboard_focus) call_();
        // The base filter returns false, so the press or focus change still reaches the widget.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> call_;
};

// The state of one trading form. It is a QObject child of the window it fills, so it goes away
// with that window, and its raw widget pointers refer to objects that Qt owns. Pointers start as
// null and are filled by the build functions, which is why operations that may run early test
// them.
class TradingForm : public QObject {
public:
    TradingForm(QWidget* root, TradingGUI& gui) : QObject(root), root(root), gui(gui) {}
    ~TradingForm() override;

    QWidget* root;
    TradingGUI& gui;
    // Taken from the plan before the build functions run, because they write it into the style
    // sheets of the fields.
    std::string accent;
    QFrame* content_frame = nullptr;
    QVBoxLayout* content_layout = nullptr;
    QFrame* header = nullptr;
    QFrame* header_controls = nullptr;
    QFrame* compact_controls = nullptr;
    // The session result exists twice, once per view. set_net_gain_loss_layout shows this one in
    // the full view and compact_result in the compact view, the latter subject to the user's show
    // or hide choice.
    QFrame* expanded_result = nullptr;
    QFrame* compact_result = nullptr;
    QLabel* header_amount = nullptr;
    QLabel* compact_amount = nullptr;
    QLabel* session_run_label = nullptr;
    QPushButton* collapse_button = nullptr;
    QPushButton* visibility_button = nullptr;
    QPushButton* settings_button = nullptr;
    // Keyed by "start", "call", "put", "pause" and "stop". An empty map means the header has not
    // been built, and sync_compact_controls then does nothing.
    std::map<std::string, QPushButton*> compact_buttons;
    QFrame* full_area = nullptr;
    QVBoxLayout* full_layout = nullptr;
    QFrame* separator = nullptr;
    QFrame* radio_frame = nullptr;
    // Keyed by trade style number: 0, 1 or 2. A style that is switched off has no entry, so code
    // should loop over the map and not assume that a key is there.
    std::map<int, QRadioButton*> radios;
    // A vector and not a map, because the order of building is also the order in which
    // initialize_gui stacks the cards.
    std::vector<std::pair<std::string, Card>> cards;
    QFrame* action_frame = nullptr;
    QGridLayout* action_grid = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* call_button = nullptr;
    QPushButton* put_button = nullptr;
    QFrame* control_frame = nullptr;
    QFrame* tips_frame = nullptr;
    QComboBox* time_dropdown = nullptr;
    QComboBox* stack_dropdown = nullptr;
    QCheckBox* custom_time_check = nullptr;
    QPushButton* custom_time_button = nullptr;
    QCheckBox* auto_check = nullptr;
    QCheckBox* disable_martingale_check = nullptr;
    // Keys are "mode", "preset", "threshold" and "observation". The map of controls below uses the
    // same keys except in the first row, whose label is "mode" and whose check box is "auto".
    std::map<std::string, QLabel*> confluence_labels;
    std::map<std::string, QWidget*> confluence_controls;
    TextSpinBox* target_profit_spinbox = nullptr;
    // Set when the Target Profit field is built, and read by attach_delayed_validations to decide
    // whether the field gets its validator.
    bool target_profit_delayed = false;
    // The editor deletes itself on close, which turns this guarded pointer null. A null value
    // therefore means that no editor is open.
    QPointer<QWidget> custom_time_window;
    // True while the compact view is shown. The header, label and confluence updates read it, so
    // it has to be switched before they are called.
    bool gui_collapsed = false;
    std::optional<std::pair<int, int>> compact_size;

    // Returns null for an unknown name. The pointer leads into the vector, so adding another card
    // can invalidate it.
    Card* card(const std::string& name) {
        for (auto& [key, value] : cards) {
            if (key == name) return &value;
        }
        return nullptr;
    }
};

// Maps a controller to its form by address. The map is a function-local static, so it is created
// at first use and does not depend on the order of static initialisation.
std::map<const TradingGUI*, TradingForm*>& forms() {
    static std::map<const TradingGUI*, TradingForm*> instance;
    return instance;
}

// The traces stay with the form variables: the controller may already be gone when the window's
// children are destroyed, and each trace reaches widgets only through guarded pointers and
// form_of, which is empty from here on.
TradingForm::~TradingForm() {
    // The controller is used here only for its address. The entry is erased only if it still
    // points to this object: if initialize_gui had put a newer form under the same controller,
    // removing that entry would cut the new form off.
    const auto found = forms().find(&gui);
    if (found != forms().end() && found->second == this) forms().erase(found);
}

// Null until initialize_gui has registered a form, and again once the form is destroyed. Callers
// have to handle both.
TradingForm* form_of(TradingGUI& gui) {
    const auto found = forms().find(&gui);
    return found == forms().end() ? nullptr : found->second;
}

// An operation that was not registered is skipped silently, and the result of one that was is
// dropped. Buttons can thus be wired before the operation behind them exists.
void run_if_bound(TradingGUI& gui, const char* operation) {
    if (has_gui_method(operation)) gui_method(gui, operation);
}

// The arguments go into the sheet as they stand, so colours must be in a form that Qt style sheets
// accept; size is in points. The disabled colours are shared by the buttons styled here. The 6px
// side padding is counted again in fit_pausing_caption and must be kept equal there.
QString button_style(const std::string& background, const std::string& text, const std::string& pressed, int size) {
    return qt_text("QPushButton { background: " + background + "; color: " + text +
                   "; border: none; padding: 4px 6px; font-family: 'Segoe UI Semibold'; font-weight: 600; font-size: " +
                   std::to_string(size) + "pt; } QPushButton:pressed { background: " + pressed +
                   "; } QPushButton:disabled { background: #334155; color: #94A3B8; }");
}

QPushButton* flat_button(QWidget* parent, const char* name, const char* text, const char* tip) {
    auto* button = new QPushButton(text, parent);
    // The object name is more than a label: the sync functions find the full view's Stop and Pause
    // buttons by it.
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setToolTip(tip);
    return button;
}

// Joins a widget and a form variable both ways: the widget's change signal sets the variable, and
// a set of the variable shows in the widget (guarded: the widget may be gone first).
template <class W, class T, class Signal, class Read, class Write>
void bind_widget(Observable<T>& var, W* widget, Signal changed, Read read, Write write) {
    // The first write happens before the signal is connected, so filling the widget cannot send a
    // changed value back. If the widget cannot show the stored value, the variable still keeps it.
    write(widget, var.get());
    // The variable is captured by reference and must stay alive as long as the widget can emit.
    // Passing the widget as context drops the connection when the widget is destroyed.
    QObject::connect(widget, changed, widget, [&var, widget, read] {
        const T value = read(widget);
        // The comparison here and the one in the trace stop the two directions from calling each
        // other without end.
        if (var.get() != value) var.set(value);
    });
    QPointer<W> guarded(widget);
    var.trace([guarded, read, write](const T& value) {
        // Writing only on a difference also protects the caret. When the user types "12", the
        // variable becomes "12", the trace reads "12" back from the field and leaves it alone; an
        // extra setText would move the caret to the end.
        if (guarded && read(guarded.data()) != value) write(guarded.data(), value);
    });
}

void bind_text(TradingForm&, Observable<std::string>& var, QLineEdit* edit) {
    // textChanged also fires for text set by code, so a spin box step that rewrites its line edit
    // reaches the variable just as typing does.
    bind_widget(var, edit, &QLineEdit::textChanged, [](QLineEdit* w) { return w->text().toStdString(); },
                [](QLineEdit* w, const std::string& value) { w->setText(qt_text(value)); });
}

void bind_combo(TradingForm&, Observable<std::string>& var, QComboBox* combo) {
    // On a list that is not editable, setCurrentText does nothing when no item matches, so widget
    // and variable can differ until one of them changes. On an editable list the text is shown
    // even when it is not an item.
    bind_widget(var, combo, &QComboBox::currentTextChanged, [](QComboBox* w) { return w->currentText().toStdString(); },
                [](QComboBox* w, const std::string& value) { w->setCurrentText(qt_text(value)); });
}

void bind_check(TradingForm&, Observable<bool>& var, QCheckBox* box) {
    bind_widget(var, box, &QCheckBox::toggled, [](QCheckBox* w) { return w->isChecked(); },
                [](QCheckBox* w, bool value) { w->setChecked(value); });
}

// The fill is written into the sheet for the given state instead of using a :checked rule. The box
// therefore does not recolour itself, and the caller has to repeat this call whenever the state
// changes.
void indicator(QCheckBox* box, bool on) {
    box->setStyleSheet(qt_text(std::string("QCheckBox { color: ") + TEXT + "; } QCheckBox::indicator { width: 13px; height: 13px; border: 1px solid " + BORDER +
                               "; background: " + (on ? WARNING : INPUT) + "; }"));
}

// A dynamic property set on the labels made by field_label, so that align_field_labels leaves
// other labels in the content alone.
constexpr const char* FIELD_LABEL_PROPERTY = "varnix_field_label";

// The fields of a card start at one edge: every label of its rows is as wide as the widest.
void align_field_labels(QFrame* content) {
    // Row layouts do not become parents of their widgets, so the labels are direct children of the
    // content frame and a search one level deep finds them.
    const auto labels = content->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    int widest = 0;
    for (QLabel* label : labels) {
        if (label->property(FIELD_LABEL_PROPERTY).toBool()) widest = std::max(widest, label->sizeHint().width());
    }
    // A second pass is needed because the widest hint is known only after the first one. With
    // hints of 90, 110 and 134 pixels, each of the three labels gets a minimum width of 134.
    for (QLabel* label : labels) {
        if (label->property(FIELD_LABEL_PROPERTY).toBool()) label->setMinimumWidth(widest);
    }
}

QLabel* field_label(QWidget* parent, const std::string& text) {
    auto* label = new QLabel(qt_text(text), parent);
    // A floor of 126 pixels, in force until align_field_labels has seen the rows of the card and
    // sets the common width.
    label->setMinimumWidth(18 * 7);
    label->setProperty(FIELD_LABEL_PROPERTY, true);
    label->setStyleSheet(qt_text(std::string("color: ") + TEXT + "; font-family: 'Segoe UI'; font-size: 9pt;"));
    return label;
}

}  // namespace

// The sheet shared by spin boxes and combo boxes. The accent colours only the border of the
// focused field; the other colours are the same for every plan. It is outside the unnamed
// namespace, so other sources can style their fields alike.
QString trading_field_style(const std::string& accent) {
    // Arrow buttons of the card colour; the spin box draws its arrows on them itself.
    std::string spin_buttons;
    // Writes one pair of rules for the upper button and one for the lower. The style sheet arrows
    // get no image and no size, which leaves room for those the spin box paints.
    for (const char* which : {"up", "down"}) {
        const bool up = std::string(which) == "up";
        spin_buttons += std::string(" QAbstractSpinBox::") + which + "-button { subcontrol-origin: border; subcontrol-position: " +
                        (up ? "top" : "bottom") + " right; width: 16px; background: " + CARD +
                        "; border: none; border-left: 1px solid " + BORDER + "; }";
        spin_buttons += std::string(" QAbstractSpinBox::") + which + "-arrow { image: none; width: 0px; height: 0px; }";
    }
    return qt_text(std::string("QAbstractSpinBox, QComboBox { background: ") + INPUT + "; color: " + TEXT +
                   "; border: 1px solid " + BORDER + "; font-family: 'Segoe UI'; font-size: 10pt; padding: 2px; }") +
           qt_text(spin_buttons) +
           qt_text(std::string(" QAbstractSpinBox:focus, QComboBox:focus { border: 1px solid ") + accent + "; }") +
           qt_text(std::string(" QComboBox:disabled, QAbstractSpinBox:disabled { background: ") + DISABLED_BACKGROUND + "; color: " +
                   MUTED + "; }");
}

namespace {

// One labelled row in a card's content.
QHBoxLayout* row(QFrame* content, const std::string& label) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 4);
    // The label has to go in first: build_confluence fetches it again as item 0 of this layout.
    layout->addWidget(field_label(content, label));
    layout->addSpacing(8);
    // The cast relies on the content frame having the vertical layout that add_card gives it.
    // Adding the row there also hands over its ownership, since it was created without a parent.
    static_cast<QVBoxLayout*>(content->layout())->addLayout(layout);
    return layout;
}

TextSpinBox* spin_row(TradingForm& f, QFrame* content, const std::string& label, const std::string& name,
                      Observable<std::string>& var, double low, double high, double step) {
    auto* spin = new TextSpinBox(content, low, high, step);
    // The name becomes the object name plus a suffix, for example "trade_capital" gives
    // "trade_capital_spinbox".
    spin->setObjectName(qt_text(name + "_spinbox"));
    spin->setStyleSheet(trading_field_style(f.accent));
    // The text of the inner line edit is bound, not a number, so a half-typed value is kept
    // exactly as entered. The binding writes the starting value, which is why a caller that sets
    // key_rule on the returned field does so after it.
    bind_text(f, var, spin->findChild<QLineEdit*>());
    row(content, label)->addWidget(spin, 1);
    return spin;
}

QComboBox* combo_row(TradingForm& f, QFrame* content, const std::string& label, const char* name,
                     const std::vector<std::string>& values, Observable<std::string>& var, bool editable) {
    auto* combo = new QComboBox(content);
    combo->setObjectName(name);
    combo->setEditable(editable);
    for (const auto& value : values) combo->addItem(qt_text(value));
    combo->setStyleSheet(trading_field_style(f.accent));
    // Bound after the items are in. The first item added to an empty combo box becomes the current
    // one, and with the binding in place that change would overwrite the stored value.
    bind_combo(f, var, combo);
    row(content, label)->addWidget(combo, 1);
    return combo;
}

// Gives the window a new fixed size while its top left corner stays where it is: the corner is
// read before the change and set again after it.
void set_size_at_position(QWidget* root, int width, int height) {
    complete_layout(root);
    const QPoint corner = root->pos();
    // This pins both the minimum and the maximum size. Code that wants to measure a different size
    // for the window first has to lift both, as collapse_gui does.
    root->setFixedSize(width, height);
    root->move(corner);
    complete_layout(root);
}

// Returns the height the content asks for in its present state, and at least 1. The root layout
// has no margins and holds the content frame alone, so that frame's hint can stand for the height
// of the window. Show or hide what has to change before calling it.
int requested_height(TradingForm& f) {
    // Hidden and shown widgets change their layouts' hints only once the pending layout requests ran,
    // and a parent layout keeps a frame's last hint until the frame reports a change: a card hidden
    // inside a column would otherwise still count in the column's height.
    for (QLayout* layout : f.root->findChildren<QLayout*>()) {
        // Each layout drops its cached hint and its owner reports a change to the layout above.
        // The root window is left out of that and is handled by the activate call after the loop.
        layout->invalidate();
        if (QWidget* owner = layout->parentWidget(); owner != nullptr && owner != f.root) owner->updateGeometry();
    }
    f.root->layout()->activate();
    // The content frame's own hint: the root layout's item keeps a cached one.
    return std::max(1, f.content_frame->sizeHint().height());
}

// --- the operations ---

void fit_gui_height_to_content(TradingGUI& gui) {
    auto* f = form_of(gui);
    // The compact view has a height of its own, so a refit meant for the full view must not touch
    // it.
    if (f == nullptr || f->gui_collapsed) return;
    complete_layout(f->root);
    const int height = requested_height(*f);
    if (height > 0 && height != f->root->height()) {
        set_size_at_position(f->root, f->root->width(), height);
        // Stored so that a later collapse and expand comes back to the refitted size, not to the
        // earlier one.
        gui._expanded_window_size = {f->root->width(), height};
    }
}

// Opens the named card and collapses the rest, so at most one card's content is open afterwards.
// Passing false for resize leaves the window height alone, for a caller that refits it after
// further changes.
void open_settings_card(TradingGUI& gui, const std::string& name, bool resize) {
    auto* f = form_of(gui);
    // An unknown name has to stop here. The loop would find no match for it and collapse every
    // card.
    if (f == nullptr || f->card(name) == nullptr) return;
    bool changed = false;
    for (auto& [key, card] : f->cards) {
        const bool collapse = key != name;
        // The title colour is set before the unchanged cards are skipped, so it follows the open
        // state even where nothing else has to change.
        card.title->setStyleSheet(qt_text(std::string("color: ") + (collapse ? MUTED : OPEN_TITLE) +
                                          "; font-family: 'Segoe UI Semibold'; font-size: 8pt; font-weight: 600;"));
        if (card.collapsed == collapse) continue;
        card.content->setVisible(!collapse);
        card.collapsed = collapse;
        card.chevron->setText(collapse ? CHEVRON_DOWN : CHEVRON_UP);
        changed = true;
    }
    // Pressing the title of the card that is already open changes nothing, and the window is then
    // not measured again.
    if (changed && resize) fit_gui_height_to_content(gui);
}

// A title press opens its card but does not close an open one. To close a card, another one has to
// be opened.
void toggle_settings_card(TradingGUI& gui, const std::string& name) { open_settings_card(gui, name, true); }

void update_trade_style_radio_indicators(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    const int selected = gui.selected_option.load();
    for (auto& [value, radio] : f->radios) {
        // Keeps setChecked from sending toggled signals, since this only brings the display in
        // line with a choice already made.
        const QSignalBlocker quiet(radio);
        // The radios do not exclude one another by themselves, so each one is set explicitly,
        // including those that have to be cleared.
        radio->setChecked(value == selected);
        radio->setStyleSheet(qt_text(std::string("QRadioButton { color: ") + TEXT + "; background: " + PRIMARY +
                                     "; font-family: 'Segoe UI Semibold'; font-size: 10pt; font-weight: 600; }"
                                     " QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px; border: 1px solid " +
                                     BORDER + "; background: " + (value == selected ? WARNING : PRIMARY) + "; }"));
    }
}

// Brings the confluence card in line with the chosen style and the Auto switch: whether it is
// shown, which of its controls can be used and how bright its labels are.
void update_confluence_settings_state(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    // The card counts as active only if the style is switched on for the program and is also the
    // one selected, style number 2.
    const bool active = confluence_style_enabled() && gui.selected_option.load() == 2;
    bool visibility_changed = false;
    if (auto* card = f->card("confluence_settings")) {
        // isHidden reads the widget's own flag. isVisible would also be false while the window
        // itself is not yet shown, and a card that is meant to be on would then look as if it were
        // off.
        const bool shown = !card->frame->isHidden();
        // In the compact view the card stays hidden. expand_gui clears the collapsed flag and
        // calls this function again, which then catches up.
        if (active != shown && !f->gui_collapsed) {
            card->frame->setVisible(active);
            visibility_changed = true;
        }
    }
    const bool auto_on = gui.confluence_auto_mode_var.get();
    for (auto& [name, control] : f->confluence_controls) {
        const bool is_auto = name == "auto";
        // With the style active and Auto on, only the Auto box can be used; with Auto off, the
        // preset and both spin boxes can be used as well. With the style inactive, none of them
        // can.
        control->setEnabled(active && (is_auto || !auto_on));
    }
    if (f->auto_check != nullptr) indicator(f->auto_check, auto_on);
    for (auto& [name, label] : f->confluence_labels) {
        const bool bright = name == "mode" ? active : active && !auto_on;
        label->setStyleSheet(qt_text(std::string("color: ") + (bright ? TEXT : MUTED) + "; font-size: 9pt;"));
    }
    if (visibility_changed) {
        // When the card appears, the trade settings are opened, which collapses the new card. The
        // resize is held back so that the refit on the next line is the only one.
        if (active) open_settings_card(gui, "trade_settings", false);
        fit_gui_height_to_content(gui);
    }
}

// Puts the buttons that fit the trade style into the action row: Call and Put side by side for
// style 1, one Start button for the others. Ends with the confluence update, which depends on the
// same choice.
void action_buttons(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    const bool slide = gui.selected_option.load() == 1;
    // The three buttons are taken out of the grid before some are placed again, so none keeps its
    // old cell. Removal does not hide a button, which is why the branches below also hide and
    // show.
    f->action_grid->removeWidget(f->start_button);
    f->action_grid->removeWidget(f->call_button);
    f->action_grid->removeWidget(f->put_button);
    if (slide) {
        f->start_button->hide();
        f->action_grid->addWidget(f->call_button, 0, 0);
        f->action_grid->addWidget(f->put_button, 0, 1);
        f->call_button->show();
        f->put_button->show();
    } else {
        f->call_button->hide();
        f->put_button->hide();
        // Covers both columns, so Start is as wide as Call and Put together.
        f->action_grid->addWidget(f->start_button, 0, 0, 1, 2);
        f->start_button->show();
    }
    update_confluence_settings_state(gui);
}

// True from a requested start through running and the various forms of pause. The stopping flag is
// not among those tested, so sync_compact_controls looks at it separately, and before it uses this
// result for the layout.
bool is_trading_in_progress(TradingGUI& gui) {
    return gui.is_running || gui.is_start || gui.is_paused || gui.is_hold_pause || gui.is_resumed ||
           gui.is_auto_paused || gui.is_auto_paused_con || gui.is_result_recovery_paused;
}

// The text of a stop that waits for the session's worker: it names the open order when there is one.
QString stopping_text(TradingGUI& gui) {
    return open_order_count(gui) > 0 ? QStringLiteral("Stopping after open order\u2026") : QStringLiteral("Stopping\u2026");
}

// A Pause waits for the worker to reach the end of its cycle: the button says so, and names the
// open order the pause waits for when there is one.
QString pausing_text(TradingGUI& gui) {
    return open_order_count(gui) > 0 ? QStringLiteral("Pausing after open order\u2026") : QStringLiteral("Pausing\u2026");
}

constexpr const char* PAUSE_TIP = "Pause or resume the current session";

// A pending pause's caption shown whole: the full text where the button's share of its row holds
// it, else the short one with the full text as its tip (the window's width is fixed, so a longer
// caption would be cut).
void fit_pausing_caption(QPushButton* button, TradingGUI& gui) {
    const QString full = pausing_text(gui);
    const QString brief = QStringLiteral("Pausing\u2026");
    // The short caption is set and the layout run before the width is read. Measured with the long
    // text in place, the button could already have been widened by that text.
    button->setText(brief);
    if (QWidget* top = button->window(); top != nullptr && top->layout() != nullptr) top->layout()->activate();
    // The 12 is the 6px side padding of button_style counted twice, and 10 pixels are added as
    // reserve. A caption 150 pixels wide therefore needs a button of at least 172.
    constexpr int PADDING = 2 * 6 + 10;
    if (button->fontMetrics().horizontalAdvance(full) + PADDING <= button->width()) button->setText(full);
    button->setToolTip(full);
}

// The full view's Stop and Pause/Resume row: while the session is stopping, one disabled Stop
// across the row says so; otherwise Stop and Pause/Resume side by side.
void sync_stopping_controls(TradingForm& f, TradingGUI& gui) {
    // The grid cast matches the layout that build_buttons creates. If the frame, its layout or one
    // of the buttons is absent, the function returns without changing anything.
    auto* grid = f.control_frame ? static_cast<QGridLayout*>(f.control_frame->layout()) : nullptr;
    auto* stop = f.control_frame ? f.control_frame->findChild<QPushButton*>(STOP_BUTTON) : nullptr;
    auto* pause = f.control_frame ? f.control_frame->findChild<QPushButton*>(PAUSE_RESUME_BUTTON) : nullptr;
    if (grid == nullptr || stop == nullptr || pause == nullptr) return;
    const bool stopping = gui.is_stopping.load();
    // The grid itself records which arrangement is in place: Stop takes two columns only while the
    // session is stopping. No extra flag is needed, and repeated calls do not rebuild the row.
    const bool spans = grid->indexOf(stop) >= 0 && [&] {
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(stop), &row, &column, &rows, &columns);
        return columns == 2;
    }();
    if (stopping) {
        // Written on each call and not only on the first, because the open order may settle while
        // the stop is pending. The text then changes from the one that names the order to the
        // short one.
        stop->setText(stopping_text(gui));
        stop->setToolTip("The session ends once its open order is settled");
        stop->setEnabled(false);
        pause->setEnabled(false);
        if (!spans) {
            grid->removeWidget(stop);
            grid->removeWidget(pause);
            pause->hide();
            grid->addWidget(stop, 0, 0, 1, 2);
        }
    } else if (spans) {
        // Runs once on leaving the stopping state, since Stop takes a single column afterwards.
        // Neither button is enabled here; that is left to the code that decides what the session
        // allows next.
        stop->setText("Stop");
        stop->setToolTip("Stop the current trading session");
        grid->removeWidget(stop);
        grid->addWidget(stop, 0, 0);
        grid->addWidget(pause, 0, 1);
        pause->show();
    }
    // While stopping, the Pause button is hidden and its caption does not matter, so the pending
    // pause is shown only outside that state.
    if (!stopping && gui.is_hold_pause) {
        fit_pausing_caption(pause, gui);
    } else {
        pause->setToolTip(PAUSE_TIP);
    }
}

// A Start that waits for an order left open says so on each Start button (pressing it again
// withdraws it), and the full view's Stop withdraws it too; once no start waits they are as built.
void sync_waiting_start(TradingForm& f, TradingGUI& gui, bool in_progress) {
    // A session already in progress has no waiting start to show, so the text is not even asked
    // for and the buttons go back to their own captions.
    const auto waiting = in_progress ? std::nullopt : waiting_start_text(gui);
    for (QPushButton* button : {f.start_button, f.call_button, f.put_button, f.compact_buttons["start"],
                                f.compact_buttons["call"], f.compact_buttons["put"]}) {
        if (button == nullptr) continue;
        // The first call saves the caption and tip each button was built with. The buttons differ,
        // "Start Session" in the full view and "Start" in the compact one, so a fixed text could
        // not bring them back. Other code must not change these captions before the first call.
        if (!button->property("varnix_caption").isValid()) {
            button->setProperty("varnix_caption", button->text());
            button->setProperty("varnix_tip", button->toolTip());
        }
        button->setText(waiting ? qt_text(waiting->caption) : button->property("varnix_caption").toString());
        button->setToolTip(waiting ? qt_text(waiting->tip) : button->property("varnix_tip").toString());
    }
    auto* stop = f.control_frame ? f.control_frame->findChild<QPushButton*>(STOP_BUTTON) : nullptr;
    if (stop == nullptr) return;
    if (waiting) {
        // Stop is normally disabled while no session runs. It is enabled here so that it can
        // withdraw the waiting start, and the property records that this function was the one that
        // did it.
        stop->setEnabled(true);
        stop->setProperty("varnix_withdraws_start", true);
    } else if (stop->property("varnix_withdraws_start").toBool()) {
        stop->setProperty("varnix_withdraws_start", false);
        // Stop is disabled again only if it had been enabled for a waiting start and no session
        // came of it. If the start went through, the session is in progress and Stop has to stay
        // usable.
        if (!in_progress) stop->setEnabled(false);
    }
}

// Rebuilds the compact button row from the session flags and refreshes the stop, pause and
// waiting-start states of the full view as well. It keeps no state of its own, so it can be called
// after any change of flag, style or view.
void sync_compact_controls(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr || f->compact_buttons.empty()) return;
    sync_stopping_controls(*f, gui);
    const bool in_progress = is_trading_in_progress(gui);
    // Holds while a pause is still pending or the session was paused automatically or for result
    // recovery. The user cannot resume or pause in these states.
    const bool locked = gui.is_hold_pause || gui.is_auto_paused || gui.is_auto_paused_con || gui.is_result_recovery_paused;
    // A pending pause leaves Stop available.
    const bool stop_locked = locked && !(gui.is_hold_pause && !gui.is_auto_paused && !gui.is_auto_paused_con &&
                                         !gui.is_result_recovery_paused);
    // The stopped flag decides even if a progress flag is still set, and a session with no
    // progress flag counts as stopped too.
    const bool stopped = gui.is_stopped || !in_progress;
    auto* grid = static_cast<QGridLayout*>(f->compact_controls->layout());
    for (auto& [name, button] : f->compact_buttons) {
        // The row is emptied first, so the branches below only have to place and show what belongs
        // to the present state. Without this, a button from the previous state would stay on
        // screen.
        button->hide();
        grid->removeWidget(button);
    }
    auto& b = f->compact_buttons;
    // Puts back the normal caption after a stopping state, which replaces it just below.
    b["stop"]->setText("Stop");
    if (gui.is_stopping) {
        // Stopping is tested before the other states because the session's progress flags may
        // still be set while the stop waits.
        grid->addWidget(b["stop"], 0, 0, 1, 2);
        b["stop"]->setText(stopping_text(gui));
        b["stop"]->setEnabled(false);
        b["stop"]->show();
    } else if (stopped) {
        // Style 1 has no single start, so the compact view offers Call and Put, as action_buttons
        // does in the full view.
        if (gui.selected_option.load() == 1) {
            grid->addWidget(b["call"], 0, 0);
            grid->addWidget(b["put"], 0, 1);
            b["call"]->setEnabled(true);
            b["put"]->setEnabled(true);
            b["call"]->show();
            b["put"]->show();
        } else {
            grid->addWidget(b["start"], 0, 0, 1, 2);
            b["start"]->setEnabled(true);
            b["start"]->show();
        }
        b["stop"]->setEnabled(!locked);
        b["pause"]->setEnabled(!locked);
    } else {
        grid->addWidget(b["stop"], 0, 0);
        grid->addWidget(b["pause"], 0, 1);
        b["stop"]->setEnabled(!stop_locked);
        b["pause"]->setEnabled(!locked);
        // The pending pause is tested first, so its caption wins over the paused one.
        b["pause"]->setText(gui.is_hold_pause ? "Pausing\u2026" : gui.is_paused ? "Resume" : "Pause");
        b["stop"]->show();
        b["pause"]->show();
    }
    // 11 point in the compact view and 8 in the full view, where the row is hidden.
    const int size = f->gui_collapsed ? 11 : 8;
    set_style_sheet_if_changed(b["start"], button_style(SUCCESS, "#FFFFFF", SUCCESS, size));
    set_style_sheet_if_changed(b["call"], button_style(SUCCESS, "#FFFFFF", SUCCESS, size));
    set_style_sheet_if_changed(b["put"], button_style(DANGER, "#FFFFFF", DANGER, size));
    set_style_sheet_if_changed(b["stop"], button_style(WARNING, "#111827", WARNING, size));
    set_style_sheet_if_changed(b["pause"], button_style("#BFDBFE", "#0F172A", "#BFDBFE", size));
    // Measured in the font its style gives it.
    if (b["pause"]->isVisible() && gui.is_hold_pause && !gui.is_stopping) {
        fit_pausing_caption(b["pause"], gui);
    } else {
        b["pause"]->setToolTip(PAUSE_TIP);
    }
    // Comes last, since it replaces the captions and tips of the start buttons and may enable the
    // full view's Stop again.
    sync_waiting_start(*f, gui, in_progress);
    f->collapse_button->setText(f->gui_collapsed ? CHEVRON_DOWN : CHEVRON_UP);
    f->collapse_button->setEnabled(true);
}

// Returns the session result even when there is no form, so a caller can use it just for the
// number. Both amount labels are written although one view is shown at a time, so they do not
// differ when the view changes.
double update_net_gain_loss_display(TradingGUI& gui) {
    const double result = get_session_net_gain_loss(gui);
    if (auto* f = form_of(gui)) {
        const QString text = qt_text(session_result_text(result));
        const std::string color = session_result_color(result);
        f->header_amount->setText(text);
        set_style_sheet_if_changed(f->header_amount, qt_text("color: " + color + "; font-family: 'Bahnschrift SemiBold'; font-size: 14pt; font-weight: 600;"));
        f->compact_amount->setText(text);
        set_style_sheet_if_changed(f->compact_amount, qt_text("color: " + color + "; font-family: 'Bahnschrift SemiBold'; font-size: 16pt; font-weight: 600;"));
    }
    return result;
}

void update_session_run_label(TradingGUI& gui) {
    // If another module has registered its own status operation, that one takes over completely.
    // The text below is the fallback, and it is blank in the compact view to leave room for the
    // buttons.
    if (has_gui_method("update_session_run_status")) {
        gui_method(gui, "update_session_run_status");
        return;
    }
    if (auto* f = form_of(gui)) {
        f->session_run_label->setText(f->gui_collapsed ? QString() : qt_text("Session Run: " + gui.session_run_mode_var.get()));
    }
}

void set_net_gain_loss_layout(TradingGUI& gui, bool compact) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    // This choice matters only in the compact view. The full view shows the result in either case
    // and hides the eye button.
    const bool visible = gui.show_compact_net_gain_loss_var.get();
    f->visibility_button->setText(visible ? EYE_OPEN : EYE_CLOSED);
    f->visibility_button->setToolTip(visible ? "Hide the compact session result" : "Show the compact session result");
    set_style_sheet_if_changed(f->visibility_button,
                               qt_text(std::string("QPushButton { border: none; background: transparent; color: ") +
                                       (compact ? TEXT : MUTED) + "; font-size: 11pt; }"));
    if (compact) {
        f->expanded_result->hide();
        f->compact_result->setVisible(visible);
        f->visibility_button->show();
    } else {
        f->compact_result->hide();
        f->expanded_result->show();
        f->visibility_button->hide();
    }
    update_net_gain_loss_display(gui);
}

// Switches the look of the header, the margins and the compact buttons between the two views. It
// ends with the session run label, which reads gui_collapsed, so that flag must already hold the
// new view.
void set_compact_header_appearance(TradingGUI& gui, bool compact) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    const std::string background = compact ? CARD : PRIMARY;
    set_style_sheet_if_changed(f->header, qt_text("#sub_content_frame { background: " + background + "; border: " +
                                                  (compact ? std::string("1px solid ") + BORDER : std::string("none")) + "; }"));
    if (compact) {
        // A fixed height sets the minimum and the maximum alike, so the other branch has to lift
        // both to let the header size itself again.
        f->header->setFixedHeight(48);
    } else {
        f->header->setMinimumHeight(0);
        f->header->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    set_style_sheet_if_changed(f->collapse_button, qt_text("QPushButton { border: none; color: white; background: " + background + "; font-size: 12pt; }"));
    // The margins for the full view repeat those that initialize_gui sets; a change to one belongs
    // in both places.
    f->content_layout->setContentsMargins(compact ? 8 : 24, compact ? 8 : 18, compact ? 8 : 24, compact ? 8 : 18);
    f->header_controls->layout()->setContentsMargins(0, compact ? 9 : 0, compact ? 19 : 0, 0);
    f->compact_controls->setVisible(compact);
    update_session_run_label(gui);
}

std::vector<QWidget*> full_view_frames(TradingForm& f) {
    std::vector<QWidget*> frames = {f.separator, f.radio_frame};
    for (auto& [name, card] : f.cards) {
        // The confluence card is listed only when that style is switched on. collapse_gui hides it
        // separately, so it is covered there even when it is not in this list.
        if (name != "confluence_settings" || confluence_style_enabled()) frames.push_back(card.frame);
    }
    frames.insert(frames.end(), {f.action_frame, f.control_frame, f.tips_frame});
    return frames;
}

void center_compact_controls(TradingGUI& gui) {
    // The header's layout centres the compact row between the left edge and the header controls.
    if (auto* f = form_of(gui)) complete_layout(f->root);
}

// Switches to the compact view: saves the full size, hides the full view, restyles the header and
// then fits the window to what is left. If the view is already compact, only the buttons are
// synchronised, so the saved full size is not overwritten by the compact one.
void collapse_gui(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    if (f->gui_collapsed) {
        sync_compact_controls(gui);
        center_compact_controls(gui);
        return;
    }
    // Has to be taken before the first frame is hidden, because expand_gui restores exactly this
    // size.
    gui._expanded_window_size = {f->root->width(), f->root->height()};
    for (QWidget* frame : full_view_frames(*f)) frame->hide();
    if (auto* card = f->card("confluence_settings")) card->frame->hide();
    // Hiding the frames one by one would leave the spacing between them in place. Hiding the
    // column that holds them removes that too.
    f->full_area->hide();
    // Set before the header calls, which read it for the session run label.
    f->gui_collapsed = true;
    set_compact_header_appearance(gui, true);
    set_net_gain_loss_layout(gui, true);
    const int width = gui._expanded_window_size.first;
    // The window is still pinned to its full size, so both limits are lifted before the compact
    // height is measured.
    f->root->setMinimumHeight(0);
    f->root->setMaximumHeight(QWIDGETSIZE_MAX);
    // Measured after the frames are hidden and the header is restyled, so both count in the
    // result. The width stays that of the full view.
    const int height = requested_height(*f);
    f->compact_size = {width, height};
    set_size_at_position(f->root, width, height);
    center_compact_controls(gui);
    sync_compact_controls(gui);
}

// The reverse of collapse_gui. If the full view is already shown, only the buttons are
// synchronised.
void expand_gui(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    if (!f->gui_collapsed) {
        sync_compact_controls(gui);
        return;
    }
    // Cleared before the calls below, since the confluence update leaves its card alone while the
    // flag is set and the session run label would stay blank.
    f->gui_collapsed = false;
    set_compact_header_appearance(gui, false);
    set_net_gain_loss_layout(gui, false);
    f->full_area->show();
    for (QWidget* frame : full_view_frames(*f)) {
        // The confluence card is not shown with the rest, because it depends on the selected
        // style. The update after the loop decides about it.
        if (auto* card = f->card("confluence_settings"); card != nullptr && frame == card->frame) continue;
        frame->show();
    }
    update_confluence_settings_state(gui);
    // The size is read only now because the confluence update may have refitted the window and
    // stored a new height, for example when its card comes back into view.
    set_size_at_position(f->root, gui._expanded_window_size.first, gui._expanded_window_size.second);
    sync_compact_controls(gui);
}

void toggle_gui_collapse(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    if (f->gui_collapsed) {
        expand_gui(gui);
    } else {
        collapse_gui(gui);
    }
}

void toggle_compact_net_gain_loss_visibility(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    gui.show_compact_net_gain_loss_var.set(!gui.show_compact_net_gain_loss_var.get());
    set_net_gain_loss_layout(gui, f->gui_collapsed);
    // Showing or hiding the result line changes the compact height, so the window is measured
    // again here. In the full view the choice has no effect on the size.
    if (f->gui_collapsed) {
        f->root->setMinimumHeight(0);
        f->root->setMaximumHeight(QWIDGETSIZE_MAX);
        const int height = requested_height(*f);
        f->compact_size = {f->root->width(), height};
        set_size_at_position(f->root, f->root->width(), height);
        center_compact_controls(gui);
    }
    save_settings(gui);
}

// Only starts, in spite of its name: with a session in progress, a paused one included, it returns
// at once. Resuming goes through compact_pause. The "start_call" operation also serves the styles
// that have a single Start button.
void compact_start_or_resume(TradingGUI& gui) {
    if (is_trading_in_progress(gui)) return;
    run_if_bound(gui, "start_call");
}

void compact_pause(TradingGUI& gui) {
    // Works while the session is running or paused, and the same button does both. In other
    // states, such as a start that is not yet running, the press is ignored.
    if (gui.is_paused || gui.is_running) toggle_pause_resume(gui);
}

// --- input lock ---

void close_custom_time_window(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr || !f->custom_time_window) return;
    // The window is closed first and deleted later, when control is back in the event loop. This
    // may be called from the click of a button inside that window, so the button must live until
    // its handler has returned.
    f->custom_time_window->close();
    f->custom_time_window->deleteLater();
    // Cleared by hand because the guarded pointer turns null only at the actual deletion. Until
    // then a new request to open the editor would find the one that is going away.
    f->custom_time_window = nullptr;
    gui.custom_time_window.reset();
    // The controller keeps its own references to the editor and its fields, and they are dropped
    // together with the window.
    gui.custom_time_spinboxes.clear();
}

template <class W>
std::vector<W*> descendants(QWidget* parent) {
    return parent->findChildren<W*>();
}

std::vector<QWidget*> card_inputs(TradingForm& f) {
    std::vector<QWidget*> inputs;
    for (auto& [name, card] : f.cards) {
        // For plans without martingale this card is left out. Its stack dropdown still has to
        // follow the lock, which is why the lock and unlock functions handle that dropdown by
        // name.
        if (name == "strategy_risk" && !martingale_enabled(f.gui.bot_plan)) continue;
        for (QWidget* widget : card.content->findChildren<QWidget*>()) {
            // Check boxes count as buttons here. The line edits inside spin boxes need no entry of
            // their own, since a disabled spin box disables its children with it.
            if (qobject_cast<QAbstractSpinBox*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
                qobject_cast<QComboBox*>(widget)) {
                inputs.push_back(widget);
            }
        }
    }
    return inputs;
}

void set_combo_read_only(QComboBox* combo, bool read_only) {
    // Read-only here still means enabled: the user can pick from the list but cannot type another
    // text.
    combo->setEnabled(true);
    if (combo->isEditable() && combo->lineEdit() != nullptr) combo->lineEdit()->setReadOnly(read_only);
    combo->setProperty("readOnly", read_only);
}

void toggle_custom_time_inputs(TradingGUI& gui);

void disable_inputs_during_trade(TradingGUI& gui) {
    // The editor is a window of its own and not part of a card, so locking the cards would leave
    // its fields open to changes during a trade.
    close_custom_time_window(gui);
    auto* f = form_of(gui);
    if (f == nullptr) return;
    for (QWidget* widget : card_inputs(*f)) widget->setEnabled(false);
    for (auto& [value, radio] : f->radios) radio->setEnabled(false);
    f->time_dropdown->setEnabled(false);
    f->stack_dropdown->setEnabled(false);
}

void enable_inputs_after_trade(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr) return;
    for (QWidget* widget : card_inputs(*f)) {
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            // Combo boxes come back as pick-only lists, while other inputs are simply enabled.
            set_combo_read_only(combo, true);
        } else {
            widget->setEnabled(true);
        }
    }
    for (auto& [value, radio] : f->radios) radio->setEnabled(true);
    set_combo_read_only(f->time_dropdown, true);
    set_combo_read_only(f->stack_dropdown, true);
    // These two calls have to follow the loop, which enables inputs without looking at the
    // settings. They switch off again what does not apply, such as the trade-time list while
    // custom time is used and the confluence fields while Auto is on.
    toggle_custom_time_inputs(gui);
    update_confluence_settings_state(gui);
}

// --- trade-time widgets ---

void update_custom_time_display(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr || f->custom_time_button == nullptr) return;
    // No text means that the button keeps the caption it has.
    if (const auto text = custom_time_display_text(gui)) f->custom_time_button->setText(qt_text(*text));
}

// Makes the trade-time list and the custom time exclude each other: whichever is not in use is
// disabled. Runs when the form is built, when the check box changes and when inputs are unlocked.
void toggle_custom_time_inputs(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr || f->custom_time_check == nullptr) return;
    // During a lock both ways of setting the time are disabled, whatever the check box says, and
    // the editor is closed. The caption is still refreshed, so the chosen time stays readable.
    if (_trade_inputs_locked(gui)) {
        close_custom_time_window(gui);
        f->time_dropdown->setEnabled(false);
        f->custom_time_button->setEnabled(false);
        update_custom_time_display(gui);
        return;
    }
    const bool on = gui.custom_time_enabled_var.get();
    indicator(f->custom_time_check, on);
    f->time_dropdown->setEnabled(!on);
    // The call above only enables the list. This also marks it as read-only, like the other lists
    // after an unlock.
    if (!on) set_combo_read_only(f->time_dropdown, true);
    f->custom_time_button->setEnabled(on);
    if (f->custom_time_window) {
        if (on) {
            // Custom time is on and the editor is already open, so it is brought to the front.
            // With custom time off, it has nothing left to edit and is closed.
            f->custom_time_window->raise();
        } else {
            close_custom_time_window(gui);
        }
    }
    update_custom_time_display(gui);
}

void open_custom_time_window(TradingGUI& gui) {
    auto* f = form_of(gui);
    if (f == nullptr || !gui.custom_time_enabled_var.get()) return;
    // A second request brings the open editor forward and does not build another, so one set of
    // fields is bound at a time.
    if (f->custom_time_window) {
        f->custom_time_window->raise();
        f->custom_time_window->activateWindow();
        return;
    }
    // The window flag gives the editor a frame of its own, while the form's window stays its
    // parent and takes it along when it is destroyed.
    auto* editor = new QWidget(f->root, Qt::Window | Qt::WindowStaysOnTopHint);
    editor->setObjectName("custom_time_window");
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowTitle("Custom Time");
    editor->setStyleSheet(qt_text(std::string("background: ") + PRIMARY + "; color: " + TEXT + ";"));
    auto* layout = new QVBoxLayout(editor);
    auto* heading = new QLabel("Set custom trade time", editor);
    heading->setStyleSheet("font-family: 'yu gothic ui'; font-weight: 700; font-size: 11pt;");
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto* hint = new QLabel("Hours : Minutes : Seconds", editor);
    hint->setStyleSheet("color: #D7D9E0; font-size: 9pt;");
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);
    auto* fields = new QHBoxLayout;
    // Three parallel arrays, read with the same index: variable, upper limit and object name. With
    // these limits the longest time that can be stepped to is 99:59:59.
    Observable<std::string>* vars[3] = {&gui.custom_time_hours_var, &gui.custom_time_minutes_var,
                                        &gui.custom_time_seconds_var};
    const double highs[3] = {99, 59, 59};
    const char* names[3] = {"custom_time_hours_spinbox", "custom_time_minutes_spinbox", "custom_time_seconds_spinbox"};
    gui.custom_time_spinboxes.clear();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) fields->addWidget(new QLabel(":", editor));
        auto* spin = new TextSpinBox(editor, 0, highs[i], 1);
        spin->setObjectName(names[i]);
        spin->key_rule = gui.validate_number;
        spin->setStyleSheet(trading_field_style("#3099f5"));
        // Edits go straight into the controller's variables, whose traces refresh the caption on
        // the form's button. The Close button therefore has nothing to apply, and closing does not
        // undo a change.
        bind_text(*f, *vars[i], spin->findChild<QLineEdit*>());
        fields->addWidget(spin);
        gui.custom_time_spinboxes.emplace_back(static_cast<QWidget*>(spin));
    }
    layout->addLayout(fields);
    auto* close = new QPushButton("Close", editor);
    close->setObjectName("custom_time_close");
    close->setStyleSheet("background: #3099f5; color: white; border: none; padding: 4px;");
    QObject::connect(close, &QPushButton::clicked, editor, [&gui] { close_custom_time_window(gui); });
    layout->addWidget(close);
    center_window(editor, 285, 170);
    editor->setFixedSize(285, 170);
    editor->show();
    // Noted in two places: the form uses its guarded pointer to see whether an editor is open, and
    // the controller gets a handle of its own for other modules.
    f->custom_time_window = editor;
    gui.custom_time_window = static_cast<QWidget*>(editor);
}

void show_custom_time_warning(TradingGUI& gui, const std::string& title, const std::string& code,
                              const std::string& cause, const std::string& action) {
    MessageOptions options;
    options.error_type = "error";
    options.parent = trading_form_root(gui);
    // The code appears both in the title and in the message, so a title given with VNX-014 ends in
    // "(VNX-014)".
    show_message(title + " (" + code + ")", _format_coded_message(code, cause, action), options);
}

void show_custom_time_error(TradingGUI& gui, const std::string& action) {
    MessageOptions options;
    options.error_type = "error";
    options.parent = trading_form_root(gui);
    // Title, code and cause are fixed for this error; the caller supplies only the advice on what
    // to do.
    show_message(CUSTOM_TIME_ERROR_TITLE, _format_coded_message("VNX-015", CUSTOM_TIME_ERROR_CAUSE, action), options);
}

// Asks how to go on when the chosen custom time is not offered, and returns 1 for another currency
// pair, 2 for the next time frame or 3 to stop. The call does not return until the dialog is gone,
// and events are still handled meanwhile, so callers must expect the session state to have
// changed.
int prompt_custom_time_unavailable_action(TradingGUI& gui, const std::optional<std::string>& replacement) {
    QWidget* owner = trading_form_root(gui);
    // The answer outlives the dialog, which is deleted on close; closing it answers Stop Trading.
    auto answer = std::make_shared<int>(3);
    const auto shown = popup_coordinator.present(
        owner, "custom_time_unavailable", CUSTOM_TIME_UNAVAILABLE_TITLE, CUSTOM_TIME_UNAVAILABLE_PROMPT,
        [&]() -> QWidget* {
            auto* dialog = new QDialog(owner);
            dialog->setObjectName("custom_time_unavailable");
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowTitle(CUSTOM_TIME_UNAVAILABLE_TITLE);
            dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
            apply_dark_dialog_style(dialog);
            auto* layout = new QVBoxLayout(dialog);
            auto* text = new QLabel(
                "Error code: VNX-014\n\nThe selected custom time is not currently available for this asset.\n\n"
                "Choose how Varnix should continue.",
                dialog);
            text->setWordWrap(true);
            text->setMaximumWidth(360);
            layout->addWidget(text);
            auto* group = new QButtonGroup(dialog);
            const std::string second = replacement ? "Use the next available time frame (" + *replacement + ")"
                                                   : "Use the next available time frame";
            // The numbers serve both as button ids in the group and as the values returned, so
            // they cannot be renumbered here alone.
            const std::pair<int, std::string> choices[] = {
                {1, "Switch to another currency pair"}, {2, second}, {3, "Stop Trading"}};
            for (const auto& [value, label] : choices) {
                auto* radio = new QRadioButton(qt_text(label), dialog);
                radio->setObjectName(qt_text("custom_time_choice_" + std::to_string(value)));
                group->addButton(radio, value);
                layout->addWidget(radio);
                if (value == 2) {
                    // With a replacement at hand, the second choice is preselected. Without one it
                    // is disabled, and the dialog opens with no choice made.
                    radio->setChecked(replacement.has_value());
                    radio->setEnabled(replacement.has_value());
                }
            }
            auto* proceed = new QPushButton("Continue", dialog);
            proceed->setObjectName("custom_time_continue");
            layout->addWidget(proceed);
            QObject::connect(proceed, &QPushButton::clicked, dialog, [&gui, dialog, group, answer] {
                // The group reports -1 when nothing is selected. The answer then keeps its
                // starting value, so Continue without a choice stops trading.
                const int chosen = group->checkedId();
                // Changing the pair has to be confirmed first, if such an operation is registered.
                // It must return a bool, since the cast throws on another type.
                if (chosen == 1 && has_gui_method("_confirm_asset_change") &&
                    !std::any_cast<bool>(gui_method(gui, "_confirm_asset_change"))) {
                    return;  // declined: the prompt stays
                }
                if (chosen > 0) *answer = chosen;
                dialog->close();
            });
            dialog->setMinimumSize(420, 270);
            // Long text or a larger font can make the dialog higher, but it does not get lower
            // than 270 pixels.
            dialog->resize(420, std::max(270, dialog->sizeHint().height()));
            return dialog;
        },
        true, false, true);
    // Already on screen for this window: that one is focused and this call stops trading.
    if (!shown.created) return 3;
    // Blocks until the dialog has been destroyed. The answer is read after that from the shared
    // value, not from the dialog.
    wait_until_destroyed(shown.popup);
    return *answer;
}

// After the plan's form is built, so the initial value went in unchecked: the Target Profit field
// marked for a delayed validation gets the window's target-profit validator.
void attach_delayed_validations(TradingGUI& gui) {
    auto* f = form_of(gui);
    // Does nothing unless the field was built and marked. Setting the same rule again is harmless,
    // so the operation can be repeated.
    if (f == nullptr || f->target_profit_spinbox == nullptr || !f->target_profit_delayed) return;
    f->target_profit_spinbox->key_rule = gui.validate_target_profit;
}

// --- building ---

Card& add_card(TradingForm& f, const std::string& name, const std::string& title, const char* frame_name,
               const char* content_name) {
    auto* frame = new QFrame(f.content_frame);
    frame->setObjectName(frame_name);
    // The selector names the frame by its id. A rule without it would pass the border on to the
    // widgets inside.
    frame->setStyleSheet(qt_text(std::string("#") + frame_name + " { background: " + CARD + "; border: 1px solid " + BORDER + "; }"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 6);
    layout->setSpacing(0);
    auto* title_row = new ClickFrame(frame);
    title_row->setCursor(Qt::PointingHandCursor);
    auto* title_layout = new QHBoxLayout(title_row);
    title_layout->setContentsMargins(10, 9, 10, 4);
    auto* title_label = new QLabel(qt_text(title), title_row);
    auto* chevron = new QLabel(CHEVRON_UP, title_row);
    chevron->setStyleSheet(qt_text(std::string("color: ") + MUTED + "; font-size: 9pt;"));
    std::string tip = "Show ";
    bool start = true;
    for (char c : title) {
        // Lowers each letter except the first of a word, so "STRATEGY & RISK" gives the tip "Show
        // Strategy & Risk options". The cast to unsigned char is required because tolower is
        // undefined for negative values.
        tip += start ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = c == ' ';
    }
    tip += " options";
    for (QWidget* w : std::initializer_list<QWidget*>{title_row, title_label, chevron}) w->setToolTip(qt_text(tip));
    title_layout->addWidget(title_label);
    title_layout->addStretch(1);
    title_layout->addWidget(chevron);
    // The card is named by a copied string and not by reference, because the vector of cards can
    // move its elements when another card is added.
    title_row->on_click = [&gui = f.gui, name] { toggle_settings_card(gui, name); };
    layout->addWidget(title_row);
    auto* content = new QFrame(frame);
    content->setObjectName(content_name);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(18, 4, 10, 4);
    content_layout->setSpacing(0);
    layout->addWidget(content);
    f.cards.emplace_back(name, Card{frame, content, chevron, title_label, false});
    // The reference is good until the next add_card call, which may reallocate the vector. The
    // builders copy the content pointer out of it at once and add one card each.
    return f.cards.back().second;
}

// A frame named for its attribute, with a row layout of the given margins.
std::pair<QFrame*, QHBoxLayout*> row_frame(QWidget* parent, const char* name, QMargins margins) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(margins);
    return {frame, layout};
}

// Builds the header with the result, the compact buttons and the controls on its right, and below
// it the compact result line. Parts of both views are created here; those of the compact view
// start hidden.
void build_header(TradingForm& f) {
    TradingGUI& gui = f.gui;
    QHBoxLayout* layout = nullptr;
    std::tie(f.header, layout) = row_frame(f.content_frame, "sub_content_frame", {4, 2, 4, 12});
    QHBoxLayout* result_layout = nullptr;
    std::tie(f.expanded_result, result_layout) = row_frame(f.header, "expanded_net_gain_loss_frame", {0, 0, 8, 0});
    auto [result_inner, inner_layout] = row_frame(f.expanded_result, "net_gain_loss_header_frame", {0, 0, 0, 0});
    f.header_amount = new QLabel("$0.00", result_inner);
    f.header_amount->setObjectName("net_gain_loss_header_amount_label");
    inner_layout->addWidget(f.header_amount);
    result_layout->addWidget(result_inner);
    layout->addWidget(f.expanded_result);

    f.compact_controls = new QFrame(f.header);
    f.compact_controls->setObjectName("compact_controls_frame");
    auto* grid = new QGridLayout(f.compact_controls);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(5);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Equal stretch and equal minimum widths keep two compact buttons the same size, whatever
    // their captions.
    grid->setColumnMinimumWidth(0, 94);
    grid->setColumnMinimumWidth(1, 94);
    // One row of the button table below. The five buttons differ in nothing but these values, so
    // adding one means adding a row and then placing it in sync_compact_controls.
    struct Compact {
        const char* key;
        const char* name;
        const char* text;
        const char* tip;
        std::function<void()> command;
    };
    for (const Compact& c : {Compact{"start", "compact_start_button", "Start", "Start the selected trading strategy",
                                     [&gui] { compact_start_or_resume(gui); }},
                             Compact{"call", "compact_call_button", "Call", "Start a Call trade",
                                     [&gui] { run_if_bound(gui, "start_call"); }},
                             Compact{"put", "compact_put_button", "Put", "Start a Put trade",
                                     [&gui] { run_if_bound(gui, "start_put"); }},
                             Compact{"pause", "compact_pause_button", "Pause", "Pause or resume the current session",
                                     [&gui] { compact_pause(gui); }},
                             Compact{"stop", "compact_stop_button", "Stop", "Stop the current trading session",
                                     [&gui] { press_stop(gui); }}}) {
        auto* button = flat_button(f.compact_controls, c.name, c.text, c.tip);
        QObject::connect(button, &QPushButton::clicked, button, c.command);
        // Created hidden and outside the grid. sync_compact_controls decides which of them are
        // placed and shown.
        button->hide();
        f.compact_buttons[c.key] = button;
    }
    layout->addWidget(f.compact_controls, 1);
    f.compact_controls->hide();
    layout->addStretch(0);

    f.header_controls = new QFrame(f.header);
    f.header_controls->setObjectName("header_controls_frame");
    auto* controls = new QHBoxLayout(f.header_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    f.session_run_label = new QLabel("Session Run: Single Session", f.header_controls);
    f.session_run_label->setObjectName("session_run_status_label");
    f.session_run_label->setStyleSheet(qt_text(std::string("color: ") + MUTED + "; font-family: 'Segoe UI'; font-size: 8pt;"));
    controls->addWidget(f.session_run_label);
    // Without the settings feature no button is made, and the pointer stays null.
    // settings_gear_button passes that null on to its callers.
    if (settings_feature_available(settings_switches())) {
        f.settings_button = flat_button(f.header_controls, "settings_button", "\u2699", "Open Varnix Settings");
        f.settings_button->setStyleSheet(qt_text(std::string("QPushButton { border: none; color: ") + MUTED +
                                                 "; font-size: 8pt; } QPushButton:pressed { color: " + TEXT + "; }"));
        QObject::connect(f.settings_button, &QPushButton::clicked, f.settings_button,
                         [&gui] { run_if_bound(gui, "open_settings"); });
        controls->addWidget(f.settings_button);
        controls->addSpacing(8);
    }
    f.visibility_button = flat_button(f.header_controls, "net_gain_loss_visibility_button", EYE_OPEN,
                                      "Hide the compact session result");
    // Keeps a press on the eye from taking the focus away from another widget.
    f.visibility_button->setFocusPolicy(Qt::NoFocus);
    QObject::connect(f.visibility_button, &QPushButton::clicked, f.visibility_button,
                     [&gui] { toggle_compact_net_gain_loss_visibility(gui); });
    f.visibility_button->hide();
    f.collapse_button = flat_button(f.header_controls, "collapse_expand_button", CHEVRON_UP,
                                    "Switch between full and compact views");
    QObject::connect(f.collapse_button, &QPushButton::clicked, f.collapse_button, [&gui] { toggle_gui_collapse(gui); });
    controls->addSpacing(4);
    controls->addWidget(f.collapse_button);
    controls->addWidget(f.visibility_button);
    layout->addWidget(f.header_controls);
    f.content_layout->addWidget(f.header);

    QHBoxLayout* compact_layout = nullptr;
    std::tie(f.compact_result, compact_layout) = row_frame(f.content_frame, "compact_net_gain_loss_frame", {0, 5, 0, 0});
    auto [compact_inner, compact_inner_layout] =
        row_frame(f.compact_result, "net_gain_loss_compact_display_frame", {0, 0, 0, 0});
    f.compact_amount = new QLabel("$0.00", compact_inner);
    f.compact_amount->setObjectName("net_gain_loss_compact_amount_label");
    f.compact_amount->setAlignment(Qt::AlignCenter);
    compact_inner_layout->addWidget(f.compact_amount);
    compact_layout->addWidget(compact_inner);
    f.content_layout->addWidget(f.compact_result);
    f.compact_result->hide();
}

void build_radios(TradingForm& f) {
    TradingGUI& gui = f.gui;
    f.radio_frame = new QFrame(f.content_frame);
    f.radio_frame->setObjectName("radio_frame");
    auto* layout = new QHBoxLayout(f.radio_frame);
    layout->setContentsMargins(0, 8, 0, 3);
    layout->addStretch(1);
    // Makes the first enabled style the selected one, or 0 if none is enabled. This replaces a
    // selection made earlier and happens before the radios are shown in their state.
    gui.selected_option = first_enabled_trade_style_option().value_or(0);
    const std::pair<int, const char*> styles[] = {{0, "oscillate_radio"}, {1, "slide_radio"}, {2, "confluence_radio"}};
    for (const auto& [value, name] : styles) {
        // Style 2 must pass two switches, the general one for styles and its own.
        if (!trade_style_option_enabled(value) || (value == 2 && !confluence_style_enabled())) continue;
        auto* radio = new QRadioButton(TRADE_STYLE_NAMES[static_cast<std::size_t>(value)], f.radio_frame);
        radio->setObjectName(name);
        // With automatic exclusion Qt refuses to clear the checked radio of a group. Here
        // update_trade_style_radio_indicators sets every radio from the selected option, so it
        // must be free to clear one.
        radio->setAutoExclusive(false);
        QObject::connect(radio, &QRadioButton::clicked, radio, [&gui, value = value] { select_trade_style(gui, value); });
        layout->addWidget(radio);
        layout->addSpacing(12);
        f.radios[value] = radio;
    }
    layout->addStretch(1);
}

// Builds the trade settings card. The fields depend on the plan: "zimra" gets capital and base
// amount, "kelda" only the capital and the rest neither. Target profit, payout threshold and the
// trade time are there for each plan.
void build_trade_settings(TradingForm& f) {
    TradingGUI& gui = f.gui;
    Card& card = add_card(f, "trade_settings", "TRADE SETTINGS", "parameters_frame", "parameters_content_frame");
    QFrame* c = card.content;
    const std::string& plan = gui.bot_plan;
    if (plan == "kelda" || plan == "zimra") {
        spin_row(f, c, "Trade Capital:", "trade_capital", gui.trade_capital_var, 0, 10000, 5);
    }
    // The upper limit comes from the plan; a plan without one gets 10000.
    const double cap = get_plan_limits(gui, "target_profit").value_or(10000);
    f.target_profit_spinbox = spin_row(f, c, "Target Profit:", "target_profit", gui.target_profit_var, 0, cap, 1);
    f.target_profit_delayed = true;
    if (plan == "zimra") spin_row(f, c, "Base Amount:", "base_amount", gui.base_amount_var, 0, 1000, 1);
    auto* payout = spin_row(f, c, "Payout Threshold (%):", "payout_alert_threshold", gui.payout_alert_threshold_var, 1, 100, 1);
    // Set after spin_row has filled in the stored value, so the rule concerns later input only.
    payout->key_rule = gui.validate_payout_alert_threshold;
    f.time_dropdown = combo_row(f, c, "Trade Time:", "time_period_dropdown",
                                {"S3", "S15", "S30", "M1", "M3", "M5", "M30", "H1", "H4"}, gui.time_period_var, false);
    QPointer<QComboBox> dropdown(f.time_dropdown);
    gui.time_period_options.trace([dropdown, &gui](const std::vector<std::string>& keys) {
        if (!dropdown) return;
        // Clearing and refilling the list changes the current text several times. With signals on,
        // the binding would write these passing values into the trade-time variable.
        const QSignalBlocker quiet(dropdown.data());
        // Each Start refreshes the list; when the page offers the periods the dropdown already
        // lists, its items stay and only the selection follows, as a rebuild would leave it.
        bool listed = dropdown->count() == static_cast<int>(keys.size());
        for (int i = 0; listed && i < dropdown->count(); ++i) listed = dropdown->itemText(i) == qt_text(keys[static_cast<std::size_t>(i)]);
        if (!listed) {
            dropdown->clear();
            for (const auto& key : keys) dropdown->addItem(qt_text(key));
            // Selects the stored period if the new list has it. If not, the first item stays
            // current: with "S15" stored and "S30", "M1" offered, the dropdown shows "S30".
            dropdown->setCurrentText(qt_text(gui.time_period_var.get()));
            return;
        }
        const QString current = qt_text(gui.time_period_var.get());
        // Gives the same outcome as a rebuild: the first item when the stored period is not
        // listed, or no selection for an empty list. The next line then finds no match and changes
        // nothing.
        if (dropdown->findText(current) < 0) dropdown->setCurrentIndex(keys.empty() ? -1 : 0);
        dropdown->setCurrentText(current);
    });
    // The list is refreshed when the user reaches for it, by mouse or by Tab, so it reflects the
    // periods offered at that moment.
    f.time_dropdown->installEventFilter(new PressWatcher(f.time_dropdown, [&gui] { refresh_time_period_options(gui); }));

    // Custom Time row.
    auto* custom_row = row(c, "Custom Time:");
    f.custom_time_check = new QCheckBox("Use", c);
    f.custom_time_check->setObjectName("custom_time_checkbutton");
    f.custom_time_check->setToolTip("Use a custom trade duration");
    bind_check(f, gui.custom_time_enabled_var, f.custom_time_check);
    custom_row->addWidget(f.custom_time_check);
    f.custom_time_button = flat_button(c, "custom_time_button", "00:00:00", "Set the custom trade duration");
    f.custom_time_button->setStyleSheet("QPushButton { background: #075985; color: white; border: none; font-family: 'yu gothic ui'; "
                                        "font-weight: 700; font-size: 10pt; padding: 2px 8px; } QPushButton:pressed { background: #0C4A6E; }"
                                        " QPushButton:disabled { color: #94A3B8; }");
    QObject::connect(f.custom_time_button, &QPushButton::clicked, f.custom_time_button, [&gui] { open_custom_time_window(gui); });
    custom_row->addWidget(f.custom_time_button, 1);
    gui.custom_time_button = static_cast<QWidget*>(f.custom_time_button);
    // Traced only after the check box and the button exist, because the function that it calls
    // uses both. It looks the form up again on each call and so does nothing once the form is
    // gone.
    gui.custom_time_enabled_var.trace([&gui](bool) { toggle_custom_time_inputs(gui); });
    for (auto* var : {&gui.custom_time_hours_var, &gui.custom_time_minutes_var, &gui.custom_time_seconds_var}) {
        var->trace([&gui](const std::string&) { update_custom_time_display(gui); });
    }
    // Applies the starting state, since no trace has run yet.
    toggle_custom_time_inputs(gui);
}

void build_confluence(TradingForm& f) {
    TradingGUI& gui = f.gui;
    Card& card = add_card(f, "confluence_settings", "CONFLUENCE SETTINGS", "confluence_frame", "confluence_content_frame");
    QFrame* c = card.content;
    const auto label = [&](const char* key, const char* name, const char* text) {
        auto* layout = row(c, text);
        // The label made by row is its first item. It gets its own name and a place in the map, so
        // that update_confluence_settings_state can dim it.
        auto* l = static_cast<QLabel*>(layout->itemAt(0)->widget());
        l->setObjectName(name);
        f.confluence_labels[key] = l;
        return layout;
    };
    f.auto_check = new QCheckBox("Auto", c);
    f.auto_check->setObjectName("confluence_auto_mode_checkbutton");
    f.auto_check->setToolTip("Automatically choose the Confluence balance profile");
    bind_check(f, gui.confluence_auto_mode_var, f.auto_check);
    // Qt calls slots in the order of their connection. bind_check connected first, so the variable
    // already holds the new state when the update reads it.
    QObject::connect(f.auto_check, &QCheckBox::toggled, f.auto_check, [&gui](bool) { update_confluence_settings_state(gui); });
    label("mode", "confluence_mode_label", "Confluence Mode:")->addWidget(f.auto_check, 1);
    f.confluence_controls["auto"] = f.auto_check;

    auto* preset = new QComboBox(c);
    preset->setObjectName("confluence_balance_preset_dropdown");
    for (const char* name : {"Fast & Picky", "Balanced", "Slow & Lax", "Custom"}) preset->addItem(name);
    preset->setStyleSheet(trading_field_style(f.accent));
    bind_combo(f, gui.confluence_balance_preset_var, preset);
    // This signal comes only from a choice made by the user. A preset name set by code, for
    // instance to follow the spin boxes, does not apply the preset again.
    QObject::connect(preset, &QComboBox::activated, preset, [&gui](int) { apply_confluence_balance_preset(gui); });
    label("preset", "confluence_balance_preset_label", "Balance Profile:")->addWidget(preset, 1);
    f.confluence_controls["preset"] = preset;

    const auto spin = [&](const char* key, const char* name, const char* label_name, const char* text,
                          Observable<std::string>& var, double low, double high, double step) {
        auto* s = new TextSpinBox(c, low, high, step);
        s->setObjectName(name);
        s->setStyleSheet(trading_field_style(f.accent));
        bind_text(f, var, s->findChild<QLineEdit*>());
        label(key, label_name, text)->addWidget(s, 1);
        f.confluence_controls[key] = s;
        // Each change of a value, typed or set by code, lets the profile name be checked against
        // the numbers. Applying a profile passes through here as well, because it changes the same
        // variables.
        var.trace([&gui](const std::string&) { sync_confluence_balance_preset(gui); });
    };
    spin("threshold", "confluence_confidence_threshold_spinbox", "confluence_confidence_threshold_label",
         "Confidence Threshold:", gui.confluence_confidence_threshold_var, 50, 95, 5);
    spin("observation", "confluence_observation_seconds_spinbox", "confluence_observation_seconds_label",
         "Observation (sec):", gui.confluence_observation_seconds_var, 3, 30, 1);
}

// Builds the strategy card. The stack method and the Disable Martingale box are there for each
// plan, while the limit and its action appear only for plans that allow martingale.
void build_strategy_risk(TradingForm& f) {
    TradingGUI& gui = f.gui;
    Card& card = add_card(f, "strategy_risk", "STRATEGY & RISK", "martingale_frame", "martingale_content_frame");
    QFrame* c = card.content;
    // Built editable, so a stored method that is not in the list can still be shown as text.
    f.stack_dropdown = combo_row(f, c, "Stack Method:", "stack_method_dropdown", {"Tolka", "Mart", "Tolka X", "Mart X"},
                                 gui.stack_method_var, true);
    if (martingale_enabled(gui.bot_plan)) {
        auto* layout = row(c, "Martingale Limit:");
        auto* limit = new TextSpinBox(c, 0, 1000, 1);
        limit->setObjectName("martingale_limit_spinbox");
        limit->key_rule = gui.validate_number;
        limit->setStyleSheet(trading_field_style(f.accent));
        bind_text(f, gui.martingale_limit_var, limit->findChild<QLineEdit*>());
        layout->addWidget(limit, 1);
        layout->addSpacing(8);
        auto* action = new QComboBox(c);
        action->setObjectName("martingale_action_dropdown");
        action->addItems({"Stop", "Pause", "Reset"});
        action->setStyleSheet(trading_field_style(f.accent));
        bind_combo(f, gui.martingale_action_var, action);
        // Shown as stored ("STOP") until the user picks one.
        action->setEditable(true);
        // Editable was needed only to show a text that is not an item. Typing is blocked, so the
        // user still has to pick from the list.
        action->lineEdit()->setReadOnly(true);
        // The binding's own first write came while the list was not editable and found no item for
        // a value like "STOP". Now that free text is accepted, the stored value is written again.
        action->setCurrentText(qt_text(gui.martingale_action_var.get()));
        layout->addWidget(action);
    }
    auto* layout = row(c, "Disable Martingale");
    f.disable_martingale_check = new QCheckBox(c);
    f.disable_martingale_check->setObjectName("disable_martingale_checkbutton");
    f.disable_martingale_check->setToolTip("Turn off martingale progression for this strategy");
    bind_check(f, gui.disable_martingale, f.disable_martingale_check);
    // The indicator's colour does not follow the box by itself. This line sets the starting state,
    // and the trace below handles later changes, including those made by code.
    indicator(f.disable_martingale_check, gui.disable_martingale.get());
    QPointer<QCheckBox> box(f.disable_martingale_check);
    gui.disable_martingale.trace([box](bool on) {
        if (box) indicator(box, on);
    });
    layout->addWidget(f.disable_martingale_check, 1);
}

void build_buttons(TradingForm& f) {
    TradingGUI& gui = f.gui;
    f.action_frame = new QFrame(f.content_frame);
    f.action_frame->setObjectName("action_buttons_frame");
    f.action_grid = new QGridLayout(f.action_frame);
    f.action_grid->setContentsMargins(10, 8, 10, 5);
    f.action_grid->setHorizontalSpacing(10);
    f.action_grid->setColumnStretch(0, 1);
    f.action_grid->setColumnStretch(1, 1);
    // The constants used as names here are also what sync_stopping_controls and sync_waiting_start
    // search for, and code elsewhere can find the buttons by them too.
    f.start_button = flat_button(f.action_frame, START_TRADE_BUTTON, "Start Session",
                                 "Start a session using the selected trading strategy");
    f.start_button->setStyleSheet(button_style(SUCCESS, "white", "#166534", 13));
    f.call_button = flat_button(f.action_frame, CALL_BUTTON, "Call", "Start a Call trading session");
    f.call_button->setStyleSheet(button_style(SUCCESS, "white", "#166534", 12));
    f.put_button = flat_button(f.action_frame, PUT_BUTTON, "Put", "Start a Put trading session");
    f.put_button->setStyleSheet(button_style(DANGER, "white", "#991B1B", 12));
    // Start and Call run the same operation. Only Put has one of its own, and the selected style
    // tells the two uses of the first apart.
    QObject::connect(f.start_button, &QPushButton::clicked, f.start_button, [&gui] { run_if_bound(gui, "start_call"); });
    QObject::connect(f.call_button, &QPushButton::clicked, f.call_button, [&gui] { run_if_bound(gui, "start_call"); });
    QObject::connect(f.put_button, &QPushButton::clicked, f.put_button, [&gui] { run_if_bound(gui, "start_put"); });
    f.call_button->hide();
    f.put_button->hide();

    f.control_frame = new QFrame(f.content_frame);
    f.control_frame->setObjectName("control_buttons_frame");
    auto* controls = new QGridLayout(f.control_frame);
    controls->setContentsMargins(10, 5, 10, 5);
    controls->setHorizontalSpacing(5);
    // Stop gets three eighths of the row and Pause five, as Pause may have to show a longer
    // caption.
    controls->setColumnStretch(0, 3);
    controls->setColumnStretch(1, 5);
    auto* stop = flat_button(f.control_frame, STOP_BUTTON, "Stop", "Stop the current trading session");
    stop->setStyleSheet(button_style(WARNING, "#1b1e2b", "#D97706", 12));
    // There is no session to stop or pause yet, so both buttons start disabled.
    stop->setEnabled(false);
    QObject::connect(stop, &QPushButton::clicked, stop, [&gui] { press_stop(gui); });
    auto* pause = flat_button(f.control_frame, PAUSE_RESUME_BUTTON, "Resume", "Pause or resume the current session");
    pause->setStyleSheet(button_style("#D8EAFE", "#1b1e2b", "#BBD7F5", 12));
    pause->setEnabled(false);
    QObject::connect(pause, &QPushButton::clicked, pause, [&gui] { toggle_pause_resume(gui); });
    controls->addWidget(stop, 0, 0);
    controls->addWidget(pause, 0, 1);

    f.tips_frame = new QFrame(f.content_frame);
    f.tips_frame->setObjectName("tips_frame");
    auto* tips = new QVBoxLayout(f.tips_frame);
    tips->setContentsMargins(0, 5, 0, 5);
    tips->setSpacing(4);
    auto* line_frame = new QFrame(f.tips_frame);
    line_frame->setObjectName("usage_tips_frame");
    auto* line = new QHBoxLayout(line_frame);
    line->setContentsMargins(0, 0, 0, 0);
    line->addStretch(1);
    auto* view_text = new QLabel("Need help?", line_frame);
    view_text->setObjectName("view_text");
    view_text->setStyleSheet(qt_text(std::string("color: ") + MUTED + "; font-size: 10pt;"));
    auto* link = new ClickLabel("Usage Tips", line_frame);
    link->setObjectName("tips_link_text");
    // After the press has been handled: the instructions dialog runs a loop of its own.
    link->on_click = [&gui, link] { QTimer::singleShot(0, link, [&gui] { open_help_url(gui); }); };
    link->setCursor(Qt::PointingHandCursor);
    link->setToolTip("Open Varnix usage tips");
    link->setStyleSheet(qt_text("color: " + f.accent + "; font-size: 10pt; font-weight: 600; text-decoration: underline;"));
    line->addWidget(view_text);
    line->addWidget(link);
    line->addStretch(1);
    tips->addWidget(line_frame);
    auto* version = new QLabel(qt_text("Version " + gui.app_version), f.tips_frame);
    version->setObjectName("version_text");
    version->setAlignment(Qt::AlignCenter);
    version->setStyleSheet(qt_text(std::string("color: ") + MUTED + "; font-size: 9pt;"));
    tips->addWidget(version);
}

// Builds the whole form in the controller's window. The order matters: the form is registered and
// its accent set, the header and the cards are built, the starting state is applied, and only then
// is the window measured and fixed in size.
void initialize_gui(TradingGUI& gui) {
    // Taken first because it throws for an unknown plan, at a point where nothing has been created
    // or registered.
    const int provisional = provisional_form_height(gui.bot_plan);
    auto* host = dynamic_cast<QObject*>(&gui.host());
    // The window is reached through the controller's host, which must be a QObject with a widget
    // as its parent. Otherwise there is nothing to build in, and the call throws.
    auto* root = host == nullptr ? nullptr : qobject_cast<QWidget*>(host->parent());
    if (root == nullptr) throw std::logic_error("the trading form needs a Qt window");
    auto* f = new TradingForm(root, gui);
    // Registered before the parts are built, since some builders already call operations that look
    // the form up, for example toggle_custom_time_inputs.
    forms()[&gui] = f;
    f->accent = plan_accent_color(gui.bot_plan);
    std::string title = gui.bot_plan;
    // Turns "sova" into "Sova" for the title. The plan cannot be empty here, because the height
    // lookup above accepts only the known names.
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    root->setWindowTitle(qt_text("Varnix " + title));
    // A provisional size that places the window; the measured one replaces it at the end.
    center_window(root, 390, provisional);
    root->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    root->setObjectName("varnix_trading_window");
    // The form's light label colour stays in the form: the dialogs the window owns keep their own
    // ground and text colours (a light text on the system's light ground was unreadable).
    root->setStyleSheet(qt_text(std::string("#varnix_trading_window { background: ") + PRIMARY + "; border: 1px solid " + BORDER +
                                "; } #content_frame QLabel { color: " + TEXT + "; } QToolTip { color: " + TEXT +
                                "; background: " + CARD + "; }"));

    auto* root_layout = new QVBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSizeConstraint(QLayout::SetDefaultConstraint);
    f->content_frame = new QFrame(root);
    f->content_frame->setObjectName("content_frame");
    f->content_layout = new QVBoxLayout(f->content_frame);
    f->content_layout->setContentsMargins(24, 18, 24, 18);
    f->content_layout->setSpacing(0);
    root_layout->addWidget(f->content_frame);

    build_header(*f);
    // The full view's frames in one column, so the compact view drops their spacing too.
    f->full_area = new QFrame(f->content_frame);
    f->full_area->setObjectName("full_view_frame");
    f->full_layout = new QVBoxLayout(f->full_area);
    f->full_layout->setContentsMargins(0, 0, 0, 0);
    f->full_layout->setSpacing(0);
    f->content_layout->addWidget(f->full_area);
    f->separator = new QFrame(f->content_frame);
    f->separator->setObjectName("separator");
    f->separator->setFixedHeight(2);
    f->separator->setStyleSheet("background: #273A52;");
    auto* separator_row = new QHBoxLayout;
    separator_row->setContentsMargins(30, 0, 30, 9);
    separator_row->addWidget(f->separator);
    f->full_layout->addLayout(separator_row);
    build_radios(*f);
    f->full_layout->addWidget(f->radio_frame);
    build_trade_settings(*f);
    build_confluence(*f);
    build_strategy_risk(*f);
    // Done after the rows exist, since the common width depends on the widest label of each card.
    for (auto& card : f->cards) align_field_labels(card.second.content);
    // One value for each card built above. The loop indexes this array by card, so a further card
    // needs a further entry here.
    const int spacings[] = {6, 6, 8};
    for (std::size_t i = 0; i < f->cards.size(); ++i) {
        f->full_layout->addSpacing(i == 0 ? 5 : 0);
        // The cards were created under the content frame. Adding them to this layout moves them
        // into the full view column, which is hidden as a whole in the compact view.
        f->full_layout->addWidget(f->cards[i].second.frame);
        f->full_layout->addSpacing(spacings[i]);
    }
    build_buttons(*f);
    f->full_layout->addWidget(f->action_frame);
    f->full_layout->addWidget(f->control_frame);
    f->full_layout->addWidget(f->tips_frame);

    // Cards: TRADE SETTINGS open, the others collapsed, no refit yet.
    for (auto& [name, card] : f->cards) {
        const bool collapse = name != "trade_settings";
        card.collapsed = collapse;
        card.content->setVisible(!collapse);
        card.chevron->setText(collapse ? CHEVRON_DOWN : CHEVRON_UP);
        card.title->setStyleSheet(qt_text(std::string("color: ") + (collapse ? MUTED : OPEN_TITLE) +
                                          "; font-family: 'Segoe UI Semibold'; font-size: 8pt; font-weight: 600;"));
    }
    // Starts hidden. action_buttons below ends in the confluence update, which shows the card if
    // its style is the selected one.
    if (auto* confluence = f->card("confluence_settings")) confluence->frame->setVisible(false);
    update_net_gain_loss_display(gui);
    update_session_run_label(gui);
    update_trade_style_radio_indicators(gui);
    action_buttons(gui);
    set_compact_header_appearance(gui, false);
    set_net_gain_loss_layout(gui, false);

    // Comes after the fields have received their stored values, so the target profit is not
    // checked while it is being filled in.
    attach_delayed_validations(gui);
    // Takes up spare height at the bottom, so the header and the cards stay at the top.
    f->content_layout->addStretch(1);
    complete_layout(root);
    // The window grows if the content is wider than 390 pixels but does not become narrower. The
    // width found here is kept by both views.
    const int width = std::max(390, root->sizeHint().width());
    const int height = requested_height(*f);
    center_window(root, width, height);
    root->setFixedSize(width, height);
    f->gui_collapsed = false;
    // Without this, a first collapse would still save the size itself, but other code that reads
    // the full size before that would find none.
    gui._expanded_window_size = {width, height};
    sync_compact_controls(gui);
}

}  // namespace

void open_help_url(TradingGUI& gui) { gui_instruction_message(trading_form_root(gui)); }

// A first guess at the window height in pixels, used until the content can be measured. It is also
// the check on the plan name, as an unknown one throws.
int provisional_form_height(const std::string& plan) {
    if (plan == "sova") return 555;
    if (plan == "kelda") return 580;
    if (plan == "zimra") return 655;
    throw std::invalid_argument("Unknown bot_plan");
}

std::string plan_accent_color(const std::string& plan) {
    if (plan == "sova") return "#3B82F6";
    if (plan == "kelda") return "#9B6DFF";
    // Covers "zimra" and any other name. Unlike the height lookup, this does not reject unknown
    // plans.
    return "#0EA5E9";
}

QLabel* session_run_status_label(TradingGUI& gui) {
    auto* f = form_of(gui);
    // Null without a form, so code that updates the label has to test the result.
    return f == nullptr ? nullptr : f->session_run_label;
}

bool trading_form_collapsed(TradingGUI& gui) {
    auto* f = form_of(gui);
    // Without a form the answer is false, the same as for the full view.
    return f != nullptr && f->gui_collapsed;
}

QWidget* settings_gear_button(TradingGUI& gui) {
    auto* f = form_of(gui);
    return f == nullptr ? nullptr : f->settings_button;
}

QWidget* trading_form_root(TradingGUI& gui) {
    auto* f = form_of(gui);
    // Null before the form is built and after its window is gone. The message functions here pass
    // that on as their parent.
    return f == nullptr ? nullptr : f->root;
}

// Registers the operations under the names by which other modules call them. The strings are the
// interface, so renaming a function here is free, but renaming a string breaks its callers at run
// time and not at compile time.
void bind_trading_form_operations() {
    // Lets the function be called from several places, and from several threads, while the
    // registration runs once.
    static std::once_flag once;
    std::call_once(once, [] {
        // Reads a text argument by position. at() throws if the caller passed too few, so a short
        // call fails instead of reading past the end.
        const auto text_arg = [](GuiArgs& args, std::size_t i) { return gui_detail::any_arg<std::string>(args.at(i), i); };
        TradingGUI::bind_operations({
            {"initialize_gui", gui_operation(&initialize_gui)},
            {"collapse_gui", gui_operation(&collapse_gui)},
            {"expand_gui", gui_operation(&expand_gui)},
            {"toggle_gui_collapse", gui_operation(&toggle_gui_collapse)},
            {"sync_compact_controls", gui_operation(&sync_compact_controls)},
            {"center_compact_controls", gui_operation(&center_compact_controls)},
            {"fit_gui_height_to_content", gui_operation(&fit_gui_height_to_content)},
            {"update_net_gain_loss_display", gui_operation(&update_net_gain_loss_display)},
            {"toggle_compact_net_gain_loss_visibility", gui_operation(&toggle_compact_net_gain_loss_visibility)},
            {"compact_start_or_resume", gui_operation(&compact_start_or_resume)},
            {"compact_pause", gui_operation(&compact_pause)},
            {"_is_trading_in_progress", gui_operation(&is_trading_in_progress)},
            {"update_trade_style_radio_indicators", gui_operation(&update_trade_style_radio_indicators)},
            {"action_buttons", gui_operation(&action_buttons)},
            {"update_confluence_settings_state", gui_operation(&update_confluence_settings_state)},
            {"disable_inputs_during_trade", gui_operation(&disable_inputs_during_trade)},
            {"enable_inputs_after_trade", gui_operation(&enable_inputs_after_trade)},
            {"toggle_custom_time_inputs", gui_operation(&toggle_custom_time_inputs)},
            {"update_custom_time_display", gui_operation(&update_custom_time_display)},
            {"open_custom_time_window", gui_operation(&open_custom_time_window)},
            {"close_custom_time_window", gui_operation(&close_custom_time_window)},
            {"toggle_settings_card", [text_arg](TradingGUI& gui, GuiArgs& args) -> std::any {
                 toggle_settings_card(gui, text_arg(args, 0));
                 return {};
             }},
            {"open_settings_card", [text_arg](TradingGUI& gui, GuiArgs& args) -> std::any {
                 // The resize argument is optional and counts as true when it is left out. The
                 // pointer form of any_cast gives null for another type, so such an argument is
                 // ignored and does not throw.
                 bool resize = true;
                 if (args.size() > 1) {
                     if (auto* flag = std::any_cast<bool>(&args[1])) resize = *flag;
                 }
                 open_settings_card(gui, text_arg(args, 0), resize);
                 return {};
             }},
            {"attach_delayed_validations", gui_operation(&attach_delayed_validations)},
            {"open_help_url", gui_operation(&open_help_url)},
            {"set_compact_header_appearance", [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 // Here the argument is required and must be a real bool: a missing one makes at()
                 // throw, and another type, such as an int, makes the cast throw.
                 set_compact_header_appearance(gui, std::any_cast<bool>(args.at(0)));
                 return {};
             }},
            {"set_net_gain_loss_layout", [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 set_net_gain_loss_layout(gui, std::any_cast<bool>(args.at(0)));
                 return {};
             }},
            {"_show_custom_time_error", [text_arg](TradingGUI& gui, GuiArgs& args) -> std::any {
                 show_custom_time_error(gui, text_arg(args, 0));
                 return {};
             }},
            {"_show_custom_time_warning", [text_arg](TradingGUI& gui, GuiArgs& args) -> std::any {
                 show_custom_time_warning(gui, text_arg(args, 0), text_arg(args, 1), text_arg(args, 2), text_arg(args, 3));
                 return {};
             }},
            {"prompt_custom_time_unavailable_action", [](TradingGUI& gui, GuiArgs& args) -> std::any {
                 // A call without arguments means that no replacement period is known, which
                 // disables the second choice in the prompt.
                 std::optional<std::string> replacement;
                 if (!args.empty()) replacement = gui_detail::any_arg<std::optional<std::string>>(args[0], 0);
                 return prompt_custom_time_unavailable_action(gui, replacement);
             }},
        });
    });
}

}  // namespace varnix
