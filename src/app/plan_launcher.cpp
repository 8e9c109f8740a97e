/*
 * Builds the launcher's windows and turns a click on a plan into a start-up. The launcher gets one
 * button for each entry of PLAN_SPECS; a click stores the lower-case key in BOT_PLAN and then has
 * launch_bot create a controller, which goes to the installed starter or, without one, to start().
 * The hover effect takes its resting colour from the button's "varnix_bg" property, so that has to
 * be set before the effect is added. The starter is shared by the whole process and unguarded,
 * hence the one-thread rule.
 */
#include "app/plan_launcher.hpp"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "app/single_instance_popup.hpp"
#include "app/startup_controller.hpp"
#include "app/startup_phases.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/ui/window_utils.hpp"
#include "platform/environment_edit.hpp"

namespace varnix {

namespace {

constexpr int LAUNCHER_WIDTH = 330;
constexpr int LAUNCHER_HEIGHT = 265;
constexpr const char* BACKGROUND = "#272A37";
constexpr const char* PLAN_BORDER = "#8E9BB6";

// The pointer over a plan button: the hover colour and a pointing hand; leaving it gives back the
// colour the button had when the effect was added.
class HoverEffect : public QObject {
public:
    // Parented to the button, so Qt deletes the filter together with it and button_ does not
    // outlive its target.
    HoverEffect(QPushButton* button, QString remembered) : QObject(button), button_(button), remembered_(std::move(remembered)) {
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == button_) {
            if (event->type() == QEvent::Enter) {
                // This replaces the button's whole style sheet, so the pressed rule has to be part
                // of every sheet plan_button_style returns.
                button_->setStyleSheet(QString::fromStdString(plan_button_style(PLAN_HOVER_BG)));
                button_->setCursor(Qt::PointingHandCursor);
            } else if (event->type() == QEvent::Leave) {
                button_->setStyleSheet(QString::fromStdString(plan_button_style(remembered_.toStdString())));
                button_->setCursor(Qt::ArrowCursor);
            }
        }
        // The base filter returns false, so the button still receives the event and does its own
        // enter and leave handling.
        return QObject::eventFilter(watched, event);
    }

private:
    QPushButton* button_;
    QString remembered_;
};

// Constructed on first use, so it is ready even for a caller that runs during static
// initialisation. It is empty until a starter is set.
StartupStarter& starter() {
    static StartupStarter installed;
    return installed;
}

}  // namespace

// Setting an empty function brings back the default start in launch_bot.
void set_startup_starter(StartupStarter given) { starter() = std::move(given); }

std::string plan_key(std::string_view plan) {
    std::string key(plan);
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char may hold. "Kelda" becomes "kelda".
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key;
}

// The colour goes into the sheet as given, without a check. The second rule applies only while the
// button is held down and then overrides the first one's background.
std::string plan_button_style(std::string_view bg) {
    return "QPushButton { background-color: " + std::string(bg) +
           "; color: white; border: none; outline: none; padding: 4px; }"
           "QPushButton:pressed { background-color: " +
           PLAN_PRESSED_BG + "; }";
}

// Needs "varnix_bg" on the button beforehand: without it the remembered colour is an empty string
// and leaving writes a sheet with no colour. Each call installs a further filter, so call it once
// per button.
void create_hover_effects(QPushButton* button) {
    // The colour at this moment is what leaving restores.
    new HoverEffect(button, button->property("varnix_bg").toString());
}

QWidget* create_status_window(QWidget* master, const std::string& title, const std::string& header) {
    // Qt::Window makes this child a top-level window of its own, while `master` still owns it and
    // deletes it.
    auto* window = new QWidget(master, Qt::Window | Qt::WindowStaysOnTopHint);
    window->setObjectName("varnix_launcher");
    set_varnix_window_icon(window);
    window->setWindowTitle(QString::fromStdString(title));
    // The object name in the selector keeps the colour on this widget; a bare rule would spread to
    // every child.
    window->setStyleSheet(QString("QWidget#varnix_launcher { background-color: %1; }").arg(BACKGROUND));
    window->setFixedSize(LAUNCHER_WIDTH, LAUNCHER_HEIGHT);
    center_window(window, LAUNCHER_WIDTH, LAUNCHER_HEIGHT);

    register_exit_handler(window, nullptr, nullptr, nullptr, LAUNCHER_EXIT_TITLE, LAUNCHER_EXIT_MESSAGE);

    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(window);
    frame->setObjectName("launcher_frame");
    frame->setStyleSheet(QString("QFrame#launcher_frame { background-color: %1; }").arg(BACKGROUND));
    outer->addWidget(frame);

    // The picture lies under the whole frame, behind the header and the buttons.
    const auto image_path = application_resource_path({"varnix_images", "image_bg.png"});
    QPixmap image(QString::fromStdString(image_path.string()));
    // A picture that cannot be loaded is only logged; the launcher then opens with its plain
    // background.
    if (image.isNull()) {
        startup_diagnostic("debug", "Unable to load launcher background image: " + image_path.string());
    } else {
        auto* background = new QLabel(frame);
        background->setObjectName("launcher_background");
        background->setStyleSheet("background-color: #525561;");
        background->setPixmap(image);
        background->setScaledContents(true);
        // The label is in no layout. The frame fills the fixed-size window, as the outer margins
        // are zero, so a rectangle of 330 by 265 from the origin covers it.
        background->setGeometry(0, 0, LAUNCHER_WIDTH, LAUNCHER_HEIGHT);
        background->lower();
    }

    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 25, 0, 0);
    layout->setSpacing(0);
    auto* heading = new QLabel(QString::fromStdString(header), frame);
    heading->setObjectName("launcher_header");
    heading->setFont(QFont("Yu Gothic UI", 12, QFont::Bold));
    heading->setStyleSheet(QString("color: white; background-color: %1;").arg(BACKGROUND));
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    layout->addSpacing(10);

    auto* buttons = new QWidget(frame);
    buttons->setObjectName("launcher_buttons");
    buttons->setStyleSheet(QString("QWidget#launcher_buttons { background-color: %1; }").arg(BACKGROUND));
    auto* column = new QVBoxLayout(buttons);
    column->setContentsMargins(0, 5, 0, 5);
    column->setSpacing(8);
    // Guarded pointers, copied into each click handler: they turn null when the window or the
    // master is destroyed, where raw pointers would dangle.
    QPointer<QWidget> launcher(window);
    QPointer<QWidget> owner(master);
    for (const PlanSpec& spec : PLAN_SPECS) {
        auto* border = new QFrame(buttons);
        border->setObjectName(QString::fromStdString("plan_border_" + plan_key(spec.plan)));
        border->setStyleSheet(QString("QFrame#%1 { background-color: %2; }").arg(border->objectName(), PLAN_BORDER));
        auto* border_layout = new QVBoxLayout(border);
        // The two-pixel margin leaves a strip of the frame uncovered round the button, and that
        // strip is the visible border.
        border_layout->setContentsMargins(2, 2, 2, 2);
        // A string_view need not end in a zero byte, so its length is passed along.
        auto* button = new QPushButton(QString::fromUtf8(spec.label.data(), static_cast<int>(spec.label.size())), border);
        button->setObjectName(QString::fromStdString("plan_" + plan_key(spec.plan)));
        button->setProperty("varnix_bg", QString::fromUtf8(spec.bg.data(), static_cast<int>(spec.bg.size())));
        button->setFont(QFont("Segoe UI", 11));
        button->setFlat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(QString::fromStdString(plan_button_style(spec.bg)));
        // Wide enough for twenty zeros in the button's font plus 8 pixels: a zero 9 pixels wide
        // gives 20 * 9 + 8 = 188. The font must be set first, or the default font would be
        // measured.
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(QString(20, QChar('0'))) + 8);
        border_layout->addWidget(button);
        column->addWidget(border, 0, Qt::AlignHCenter);
        create_hover_effects(button);
        const std::string plan(spec.plan);
        // With `window` as the context object, Qt drops the connection when the launcher is
        // destroyed.
        QObject::connect(button, &QPushButton::clicked, window, [plan, launcher, owner] {
            if (!launcher) return;
            // Set before launch_bot, so the start-up it begins already finds the chosen key in the
            // environment.
            set_environment_variable("BOT_PLAN", plan_key(plan).c_str());
            launch_bot(plan, launcher, owner);
        });
    }
    layout->addWidget(buttons, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// The click handler discards the returned pointer, so from then on the controller lives only as
// long as something in the start-up holds a reference to it.
std::shared_ptr<StartupController> launch_bot(const std::string& bot_plan, QWidget* launcher_root, QWidget* master_root) {
    log_app_event("launcher_plan_selected", "launcher", {{"bot_plan", bot_plan}});
    auto controller = StartupController::create(bot_plan, launcher_root, master_root);
    // An installed starter replaces the default start and does not run in addition to it.
    if (starter()) {
        starter()(controller);
    } else {
        start(*controller);
    }
    return controller;
}

// Showing a window only queues its painting, hence the event round at the end. That round delivers
// other pending events too, so handlers may run before this returns.
QWidget* create_launcher_setup_window(QWidget* master) {
    auto* window = new QWidget(master, Qt::Window | Qt::WindowStaysOnTopHint);
    window->setObjectName("varnix_launcher_setup");
    set_varnix_window_icon(window);
    window->setWindowTitle(SETUP_WINDOW_TITLE);
    // No selector here, so the label inherits the background as well.
    window->setStyleSheet(QString("background-color: %1;").arg(BACKGROUND));
    window->setFixedSize(360, 150);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 10, 0, 10);
    auto* label = new QLabel("Please wait...\nSetting up the Varnix Launcher...", window);
    label->setObjectName("launcher_setup_label");
    label->setFont(QFont("Segoe UI", 11));
    label->setStyleSheet("color: white;");
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 1);
    center_window(window, 360, 150);
    window->show();
    window->raise();
    window->activateWindow();
    // Painted before the caller's blocking work begins.
    QApplication::processEvents();
    return window;
}

}  // namespace varnix
