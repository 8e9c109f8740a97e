#include "window/qt/trading_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/ui/message_dialogs.hpp"

namespace varnix {

namespace {

constexpr const char* HOST_PROPERTY = "_varnix_trading_gui";

// Lives as a child of the trading window and owns its controller; watches the window's close box.
class QtTradingWindowHost : public QObject, public TradingWindowHost {
public:
    QtTradingWindowHost(QWidget* root, QWidget* launcher_root) : QObject(root), root_(root), launcher_(launcher_root) {
        root->installEventFilter(this);
    }

    void adopt(std::unique_ptr<TradingGUI> gui) { gui_ = std::move(gui); }
    TradingGUI* gui() const { return gui_.get(); }

    bool ask_confirmation(std::string_view title, std::string_view message) override {
        const std::string t(title);
        const std::string m(message);
        return ask_native_confirmation(root_.data(), t, m);
    }

    bool show_launcher() override {
        QWidget* launcher = launcher_.data();
        if (launcher == nullptr) return false;
        launcher->show();
        launcher->raise();
        launcher->activateWindow();
        return true;
    }

    void destroy_window() override {
        if (QWidget* root = root_.data()) {
            root->hide();
            root->deleteLater();
        }
    }

    void quit_ui_loop() override { QCoreApplication::quit(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == root_.data() && event->type() == QEvent::Close) {
            event->ignore();
            // After the close event: the close may destroy the window.
            QTimer::singleShot(0, this, [this] {
                if (gui_) gui_->close_window();
            });
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> root_;
    QPointer<QWidget> launcher_;
    std::unique_ptr<TradingGUI> gui_;
};

}  // namespace

TradingGUI& create_trading_gui(QWidget* root, std::shared_ptr<BrowserSession> driver, const std::string& bot_plan,
                               QWidget* launcher_root) {
    auto* host = new QtTradingWindowHost(root, launcher_root);
    host->setObjectName("varnix_trading_host");
    host->adopt(std::make_unique<TradingGUI>(*host, std::move(driver), bot_plan));
    TradingGUI& gui = *host->gui();
    root->setProperty(HOST_PROPERTY, QVariant::fromValue(static_cast<QObject*>(host)));

    root->setObjectName("varnix_trading_window");
    root->setWindowTitle(QString::fromStdString("Varnix - " + bot_plan));
    root->setStyleSheet("background-color: #272A37;");
    auto* layout = new QVBoxLayout(root);
    auto* title = new QLabel(QString::fromStdString("Varnix " + bot_plan), root);
    title->setObjectName("trading_plan_label");
    title->setStyleSheet("color: white; font-size: 16pt;");
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    const auto [width, height] = gui._expanded_window_size;
    root->resize(width, height);
    return gui;
}

TradingGUI* trading_gui_of(QWidget* root) {
    if (root == nullptr) return nullptr;
    auto* host = dynamic_cast<QtTradingWindowHost*>(root->property(HOST_PROPERTY).value<QObject*>());
    return host == nullptr ? nullptr : host->gui();
}

}  // namespace varnix
