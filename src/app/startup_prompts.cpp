#include "app/startup_prompts.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/background_work.hpp"
#include "app/connectivity_check.hpp"
#include "app/instructions_gate.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "app/startup_controller.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "page/session.hpp"

namespace varnix {

namespace {

constexpr const char* INSTRUCTIONS_TEXT =
    "Before Varnix starts:\n\n"
    "1. Varnix opens the trading page in a browser window of its own.\n"
    "2. Complete any access check and sign in there; Varnix waits until the trading page is shown.\n"
    "3. Varnix trades only on the Demo Account.\n"
    "4. Keep that browser window open and visible, and do not use it while Varnix is running.\n\n"
    "Press OK to continue, or Cancel to return to the Varnix Launcher.";

constexpr const char* SIGNIN_TEXT =
    "Please sign in to Varnix in the browser window opened by Varnix.\n\n"
    "This message closes by itself once you are signed in.";

// A window whose close box runs a handler; WA_DeleteOnClose ends it.
class PromptWindow : public QWidget {
public:
    explicit PromptWindow(QWidget* owner) : QWidget(owner, Qt::Window | Qt::WindowStaysOnTopHint) {
        setAttribute(Qt::WA_DeleteOnClose);
        setStyleSheet("background-color: #272A37; color: white;");
    }
    std::function<void()> on_close_box;

protected:
    void closeEvent(QCloseEvent* event) override {
        auto handler = std::exchange(on_close_box, nullptr);
        QWidget::closeEvent(event);
        deleteLater();
        if (handler) handler();
    }
};

void store_do_not_show_again(bool value) {
    const auto path = existing_user_file(INSTRUCTION_CONFIG_FILENAME);
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    {
        std::ifstream in(path);
        if (in) {
            auto existing = nlohmann::ordered_json::parse(in, nullptr, false);
            if (existing.is_object()) config = std::move(existing);
        }
    }
    config["do_not_show_again"] = value;
    write_json_atomic(path, config);
}

QPushButton* styled_button(const char* text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(QFont("Segoe UI", 10));
    button->setStyleSheet("QPushButton { background-color: #075985; color: white; border: none; padding: 5px 20px; }");
    return button;
}

}  // namespace

void gui_instruction_message(QWidget* parent, const std::function<void()>& on_cancel) {
    bool created_here = false;
    const PopupRegistration registration = popup_coordinator.present(
        parent, "starting_instructions", INSTRUCTIONS_TITLE, INSTRUCTIONS_TEXT,
        [&]() -> QWidget* {
            created_here = true;
            auto* window = new PromptWindow(parent);
            window->setObjectName("varnix_starting_instructions");
            window->setWindowTitle(INSTRUCTIONS_TITLE);
            window->setFixedSize(INSTRUCTIONS_WIDTH, INSTRUCTIONS_HEIGHT);
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(24, 20, 24, 16);
            auto* text = new QLabel(INSTRUCTIONS_TEXT, window);
            text->setObjectName("instructions_text");
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            text->setFont(QFont("Segoe UI", 11));
            text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            layout->addWidget(text, 1);
            auto* box = new QCheckBox("Do not show this message again", window);
            box->setObjectName("instructions_do_not_show");
            layout->addWidget(box);
            auto* buttons = new QHBoxLayout;
            buttons->addStretch(1);
            auto* cancel = styled_button("Cancel", "instructions_cancel", window);
            auto* ok = styled_button("OK", "instructions_ok", window);
            buttons->addWidget(cancel);
            buttons->addWidget(ok);
            layout->addLayout(buttons);

            window->on_close_box = on_cancel;
            QObject::connect(ok, &QPushButton::clicked, window, [window, box] {
                try {
                    store_do_not_show_again(box->isChecked());
                } catch (const std::exception& e) {
                    // The start-up goes on; the dialog just shows again next time.
                    startup_diagnostic("warning", std::string("Unable to store the instructions choice: ") + e.what());
                }
                window->on_close_box = nullptr;
                window->close();
            });
            QObject::connect(cancel, &QPushButton::clicked, window, [window] { window->close(); });
            return window;
        },
        true, false, true);
    if (!created_here) return;  // the open one was focused
    wait_until_destroyed(registration.popup);
}

QWidget* show_signin_prompt(LoginPageCheck login_page_shown, const std::string& plan, QWidget* parent) {
    (void)plan;
    const PopupRegistration registration = popup_coordinator.present(
        parent, "signin_prompt", SIGNIN_TITLE, SIGNIN_TEXT,
        [&]() -> QWidget* {
            auto* window = new PromptWindow(parent);
            window->setObjectName("varnix_signin_prompt");
            window->setWindowTitle(SIGNIN_TITLE);
            window->setFixedSize(SIGNIN_WIDTH, SIGNIN_HEIGHT);
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(20, 20, 20, 10);
            auto* text = new QLabel(SIGNIN_TEXT, window);
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            text->setFont(QFont("Segoe UI", 10));
            layout->addWidget(text, 1);
            auto* ok = styled_button("OK", "signin_ok", window);
            layout->addWidget(ok, 0, Qt::AlignHCenter);
            QObject::connect(ok, &QPushButton::clicked, window, [window] { window->close(); });

            // The check reads the page on a background worker, one read at a time; the answer
            // comes back to the UI thread, where a prompt already gone takes no notice of it.
            auto* timer = new QTimer(window);
            timer->setInterval(SIGNIN_CHECK_MS);
            auto check = std::make_shared<LoginPageCheck>(std::move(login_page_shown));
            auto in_flight = std::make_shared<std::atomic<bool>>(false);
            QObject::connect(timer, &QTimer::timeout, window, [window, check, in_flight] {
                if (in_flight->exchange(true)) return;
                QPointer<QWidget> prompt(window);
                start_background_worker([prompt, check, in_flight] {
                    bool still_shown = true;
                    try {
                        still_shown = (*check)();
                    } catch (const std::exception& e) {
                        // The start-up's own poll reports a lost browser; the prompt keeps asking.
                        startup_diagnostic("debug", std::string("Sign-in prompt check failed: ") + e.what());
                    }
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [prompt, in_flight, still_shown] {
                            in_flight->store(false);
                            if (!still_shown && prompt) prompt->close();
                        },
                        Qt::QueuedConnection);
                });
            });
            timer->start();
            return window;
        },
        true, false, true);
    return registration.popup.data();
}

bool check_internet_connection_keeping_ui_responsive(QWidget* parent, const ConnectivityProbes& probes) {
    const QPointer<QWidget> owner(parent);
    QObject* ui = QApplication::instance();
    // The dialogs are shown on the UI thread, which stays in the loop below until the worker ends.
    auto notify = [owner, ui](std::string_view title, std::string_view message) {
        const std::string t(title);
        const std::string m(message);
        QMetaObject::invokeMethod(
            ui,
            [owner, t, m] {
                MessageOptions options;
                options.error_type = "error";
                options.parent = owner.data();
                show_message(t, m, options);
            },
            Qt::BlockingQueuedConnection);
    };
    QEventLoop loop;
    std::atomic<bool> done{false};
    bool answer = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            answer = check_internet_connection(notify, probes);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done) loop.exec();
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return answer;
}

void signin_varnix_prompt(std::shared_ptr<BrowserSession> driver, const std::string& plan, QWidget* parent) {
    std::weak_ptr<BrowserSession> weak = driver;
    show_signin_prompt(
        [weak]() {
            const auto session = weak.lock();
            // A session already handed back or closed: nothing to wait for.
            return session != nullptr && is_login_page(*session);
        },
        plan, parent);
}

}  // namespace varnix
