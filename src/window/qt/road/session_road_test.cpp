// Whole trade sessions on the real trading window: the Qt window and its form (offscreen, or on a
// real X display for the console's picture), the binary's one headless Chromium on the fake
// platform with 3-second orders, and the real journal, historical store and operational log under a
// fresh storage root. Start and Stop are pressed as a person presses them; what the session's end
// left is read back from the files and the console the program wrote.
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtTest/QTest>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include "analysis/daybrief/market_session_report.hpp"
#include "analysis/daybrief/session_report_step.hpp"
#include "analysis/marketarchive/historical_store.hpp"
#include "analysis/marketgauge/market_performance_analyzer.hpp"
#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/qt_test_application.hpp"
#include "foundation/ui/screenshot_support.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "journal/journal_store.hpp"
#include "page/page_components.hpp"
#include "page/trade_configuration.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/session/session_console.hpp"
#include "window/page_recovery_dependencies.hpp"
#include "window/trading_page_components.hpp"
#include "trading/session/payout_choice.hpp"
#include "window/qt/payout_dialogs.hpp"
#include "window/qt/payout_gate_operations.hpp"
#include "window/qt/session_popups.hpp"
#include "window/qt/trading_window.hpp"
#include "window/recovery_view.hpp"
#include "window/session_lifecycle.hpp"
#include "window/bound_operation.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trade_time_controls.hpp"
#include "window/trading_gui.hpp"
#include "window/trading_window_host.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::events_of;

VARNIX_QT_TEST_APPLICATION("varnix_session_road");

// One standard stream (by descriptor) into a file while it lives. finish() ends the capture and
// writes what it caught to the stream itself, so the test's output still shows it.
class CapturedStream {
public:
    CapturedStream(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {
        flush_all();
        saved_ = ::dup(fd_);
        const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, fd_);
        ::close(out);
    }
    ~CapturedStream() { restore(); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    std::string finish() {
        restore();
        std::ifstream in(file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string caught = text.str();
        std::fwrite(caught.data(), 1, caught.size(), fd_ == STDOUT_FILENO ? stdout : stderr);
        std::fflush(nullptr);
        return caught;
    }

private:
    static void flush_all() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }
    void restore() {
        if (saved_ < 0) return;
        flush_all();
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_;
    std::filesystem::path file_;
    int saved_ = -1;
};

// The session console's lines (without their prefix) in the captured standard output.
std::vector<std::string> console_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    const std::string prefix = CONSOLE_PREFIX;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

std::vector<Json> journal_of(const std::filesystem::path& file, const std::string& session, const char* event) {
    std::vector<Json> found;
    for (auto& record : read_trade_journal_entries(session, std::nullopt, file)) {
        if (record.value("journal_event", "") == event) found.push_back(std::move(record));
    }
    return found;
}

// The historical store's condition rows of one session: (session timestamp, stability score).
std::vector<std::pair<double, std::optional<double>>> condition_rows(const std::filesystem::path& database,
                                                                      const std::string& session) {
    std::vector<std::pair<double, std::optional<double>>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << database;
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT session_timestamp, stability_score FROM historical_market_conditions "
                       "WHERE trade_session_id = ?1 ORDER BY session_timestamp",
                       -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::optional<double> score;
        if (sqlite3_column_type(statement, 1) != SQLITE_NULL) score = sqlite3_column_double(statement, 1);
        rows.emplace_back(sqlite3_column_double(statement, 0), score);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// What one whole session left behind.
struct FinishedSession {
    std::string session_id;
    std::string output;  // standard output while it ran
    std::string errors;  // standard error while it ran
    std::vector<FakeOrder> ledger;
    std::vector<Json> histories;      // what the stability-history seam answered, in call order
    std::optional<Json> confluence_history;  // the window's confluence history when the session's values were reset
};

struct SessionPlan {
    int orders = 3;
    std::vector<std::string> outcomes;  // forced, order by order
    int style_option = 0;               // the style radio pressed before Start
    bool journal_read_fails = false;    // the lifecycle's journal seam raises
    int seconds = 90;                   // Stop is pressed at the latest then
};

class SessionRoad : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        register_trading_page_components();
        ConnectionRecoveryDependencies recovery = page_connection_recovery_dependencies();
        // The fake platform is local: the internet check answers yes.
        recovery.check_internet_connection = [](bool) { return true; };
        configure_connection_recovery_dependencies(recovery);
        configure_connection_recovery_dependencies(trading_window_recovery_dependencies());
        bind_connection_recovery_onto_trading_gui();
        compose_payout_gate_operations();
        set_first_direction_source([] { return true; });
        server_->account().set_balance(100.0);
        const Json frames = Json::array({Json{{"label", "S3"}, {"seconds", 3}}, Json{{"label", "S30"}, {"seconds", 30}}});
        reset(Json{{"feed", "paused"},
                   {"keepAccount", true},
                   {"pair", "EURUSD"},
                   {"assetRows", Json::array({Json{{"symbol", "EURUSD"},
                                                   {"label", "EUR/USD"},
                                                   {"payout", 92},
                                                   {"timeframes", frames}}})}});
    }
    void TearDown() override {
        if (gui_ != nullptr) {
            stop_trading(*gui_);
            ui_test::pump_until([this] { return loop_finished_.load(); }, 30000);
        }
        ui_test::pump(50);
        master_.reset();
        ui_test::pump(50);
        if (original_) configure_lifecycle_dependencies(*original_);
        reset_settings_switches();
        call("stopFeed");
        register_page_components(PageComponents{});
    }

    // Prices only: a payout moved between its capture and the press leaves a loss's Closed card
    // unattributable (its rate differs), which pauses the session; these cases are not about that.
    void start_feed(double drift, double volatility) {
        call("startFeed", Json::array({Json{{"seed", 11}, {"intervalMs", 100}, {"drift", drift}, {"volatility", volatility},
                                            {"market", false}}}));
    }

    // The page's pairs with their payouts in percent, EUR/USD then GBP/USD, the first one active,
    // each offering 3-second orders only.
    void offer_pairs(int eurusd_payout, std::optional<int> gbpusd_payout = std::nullopt) {
        const Json frames = Json::array({Json{{"label", "S3"}, {"seconds", 3}}});
        Json rows = Json::array({Json{{"symbol", "EURUSD"}, {"label", "EUR/USD"}, {"payout", eurusd_payout}, {"timeframes", frames}}});
        if (gbpusd_payout) {
            rows.push_back(Json{{"symbol", "GBPUSD"}, {"label", "GBP/USD"}, {"payout", *gbpusd_payout}, {"timeframes", frames}});
        }
        reset(Json{{"feed", "paused"}, {"keepAccount", true}, {"pair", "EURUSD"}, {"assetRows", rows}});
    }

    // The trading window of `plan` on the page, shown, its form as the program fills it.
    TradingGUI& show_window(const std::string& plan) {
        master_ = std::make_unique<QWidget>();
        auto* launcher = new QWidget(master_.get(), Qt::Window);
        window_ = new QWidget(master_.get(), Qt::Window);
        TradingGUI& gui = create_trading_gui(window_, std::shared_ptr<BrowserSession>(&browser(), [](BrowserSession*) {}),
                                             plan, launcher);
        gui.demo_target = TargetSite(server_->trade_url(), server_->trade_url());
        window_->move(20, 20);
        window_->show();
        return gui;
    }

    // The trading window of a Kelda session, shown, with its style chosen and its form filled as a
    // user fills them.
    TradingGUI& open_window(int style_option, const std::string& plan = "kelda") {
        gui_ = &show_window(plan);
        // The Trade Time options come from the page once the window has settled.
        ui_test::pump(600);
        if (style_option == 2) {
            auto* radio = window_->findChild<QRadioButton*>("confluence_radio");
            EXPECT_NE(radio, nullptr) << "no Confluence style in the form";
            if (radio != nullptr) radio->click();
            gui_->confluence_auto_mode_var.set(false);
            gui_->confluence_confidence_threshold_var.set("50");
        }
        if (plan == "sova") {
            // As shipped: no capital field, the plan's target, the default threshold.
            gui_->target_profit_var.set("1");
            gui_->payout_alert_threshold_var.set("92");
        } else {
            gui_->trade_capital_var.set("50");
            gui_->target_profit_var.set("10");
            gui_->payout_alert_threshold_var.set("80");
        }
        gui_->time_period_var.set("S3");
        return *gui_;
    }

    // The lifecycle's seams as the program set them, observed: the stability history the report
    // step takes, the window's confluence history when the session's values are reset, the loop's
    // end; with `journal_read_fails` the journal seam raises.
    void observe_lifecycle(bool journal_read_fails) {
        FinishedSession& done = done_;
        original_ = lifecycle_dependencies();
        LifecycleDependencies d = *original_;
        d.get_market_stability_history = [this, &done, real = original_->get_market_stability_history](TradingGUI& g) {
            Json history = real(g);
            std::lock_guard guard(mutex_);
            done.histories.push_back(history);
            return history;
        };
        d.event_logger = [this, &done, real = original_->event_logger](TradingGUI& g, std::string_view type,
                                                                       std::string_view phase, const Json& data,
                                                                       std::string_view level, const Json& identity) {
            if (type == "trade_session_values_reset") {
                std::lock_guard guard(mutex_);
                done.confluence_history = g.technical_confluence_history;
            }
            real(g, type, phase, data, level, identity);
            if (type == "trade_loop_finished") loop_finished_ = true;
        };
        if (journal_read_fails) {
            d.read_trade_journal_entries = [](const std::optional<std::string>&, const RecordVisitor&) {
                throw std::runtime_error("the journal could not be read");
            };
        }
        configure_lifecycle_dependencies(std::move(d));
    }

    QPushButton* button(const char* name) { return window_->findChild<QPushButton*>(name); }

    // Start pressed; each order's outcome forced as it arrives; Stop pressed once the last order is
    // placed (or the time is up); back when the worker has finished the session.
    const FinishedSession& run_session(const SessionPlan& plan) {
        FinishedSession& done = done_;
        open_window(plan.style_option);
        observe_lifecycle(plan.journal_read_fails);
        if (!plan.outcomes.empty()) server_->account().force_next_outcome(plan.outcomes[0]);
        {
            CapturedStream out(STDOUT_FILENO, data_ / "stdout.txt");
            CapturedStream err(STDERR_FILENO, data_ / "stderr.txt");
            button(START_TRADE_BUTTON)->click();
            if (gui_->trade_session_id) done.session_id = *gui_->trade_session_id;
            const bool started = !done.session_id.empty();
            std::size_t settled = 0;
            bool stop_pressed = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(plan.seconds);
            ui_test::pump_until(
                [&] {
                    // The forced outcome is the next settlement's: set once the order before settled.
                    const auto ledger = server_->account().ledger();
                    const auto now_settled = static_cast<std::size_t>(std::count_if(
                        ledger.begin(), ledger.end(), [](const FakeOrder& order) { return order.outcome.has_value(); }));
                    if (now_settled > settled) {
                        settled = now_settled;
                        if (settled < plan.outcomes.size()) server_->account().force_next_outcome(plan.outcomes[settled]);
                    }
                    if (!stop_pressed && (static_cast<int>(ledger.size()) >= plan.orders ||
                                          std::chrono::steady_clock::now() > deadline)) {
                        stop_pressed = true;
                        QPushButton* stop = button(STOP_BUTTON);
                        EXPECT_TRUE(stop->isEnabled()) << "Stop is not offered during the session";
                        stop->click();
                    }
                    return loop_finished_.load();
                },
                started ? (plan.seconds + 60) * 1000 : 0);
            // The window's restoration after the session.
            ui_test::pump(300);
            done.errors = err.finish();
            done.output = out.finish();
        }
        done.ledger = server_->account().ledger();
        EXPECT_TRUE(loop_finished_) << "the session did not finish";
        EXPECT_FALSE(done.session_id.empty()) << "Start opened no session";
        return done;
    }

    TempFolder folder_;
    std::filesystem::path data_ = folder_.path();
    ScopedEnv data_root_{"VARNIX_APP_DATA_DIR", data_.string()};
    ScopedEnv bot_type_{"BOT_TYPE", std::nullopt};
    std::unique_ptr<QWidget> master_;
    QWidget* window_ = nullptr;
    TradingGUI* gui_ = nullptr;
    std::optional<LifecycleDependencies> original_;
    FinishedSession done_;  // filled by the observed seams on the worker, read after it ended
    std::atomic<bool> loop_finished_{false};
    std::mutex mutex_;
};

// The market report's 24 lines in the console output, from its first line on.
std::vector<std::string> report_block(const std::vector<std::string>& console) {
    const auto first = std::find(console.begin(), console.end(), "MARKET STABILITY AND PERFORMANCE ANALYSIS");
    if (first == console.end()) return {};
    const auto end = console.end() - first >= 24 ? first + 24 : console.end();
    return {first, end};
}

// The trades with an outcome in a journal file, counted as the analysis identifies them (the trade
// id, else the session and cycle index; a record with neither counts alone), read line by line.
std::size_t distinct_trades_with_outcome(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::set<std::string> keys;
    std::size_t unkeyed = 0;
    for (std::string line; std::getline(in, line);) {
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        const Json outcome = record.value("outcome", Json(nullptr));
        if (outcome != "win" && outcome != "loss" && outcome != "draw") continue;
        const Json id = record.value("trade_id", Json(nullptr));
        if (id.is_string() && !id.get<std::string>().empty()) {
            keys.insert(id.get<std::string>());
        } else if (record.contains("trade_session_id") && record.contains("cycle_index")) {
            keys.insert(record["trade_session_id"].dump() + ":" + record["cycle_index"].dump());
        } else {
            ++unkeyed;
        }
    }
    return keys.size() + unkeyed;
}

// On a real X display: the trading window after the session and, beside it, the session console's
// text as the terminal that started the program shows it; the screen saved as a PNG.
void picture_console(QWidget* window, const std::vector<std::string>& console, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    QPlainTextEdit terminal;
    terminal.setObjectName("session_console");
    terminal.setWindowTitle("Session console (standard output)");
    terminal.setReadOnly(true);
    terminal.setLineWrapMode(QPlainTextEdit::NoWrap);
    terminal.setStyleSheet("QPlainTextEdit { background: #101010; color: #E8E8E8; "
                           "font-family: 'DejaVu Sans Mono'; font-size: 9pt; }");
    QString text;
    for (const auto& line : console) text += QString::fromStdString(CONSOLE_PREFIX + line) + "\n";
    terminal.setPlainText(text);
    // Below the trading window (which places itself), across the screen.
    const QRect frame = window->frameGeometry();
    const QRect screen = window->screen()->geometry();
    const int top = std::min(frame.bottom() + 30, screen.height() - 460);
    terminal.setGeometry(20, top, screen.width() - 40, std::min(520, screen.height() - top - 20));
    terminal.show();
    screenshot::settle(800);
    const QImage shot = window->screen()->grabWindow(0).toImage();
    const auto file = folder / "session_report_console.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
    std::cout << "saved " << file.string() << std::endl;
    const QPoint corner = terminal.geometry().topLeft() + QPoint(terminal.width() - 30, terminal.height() - 30);
    EXPECT_TRUE(screenshot::near(shot.pixelColor(corner), "#101010")) << "the console is not on the screen";
}

// Sova at its default threshold while every pair of the list pays less: the top-pair search finds
// no 92 % row, the session ends before any order, and the window's error dialog says why, with the
// payout the page shows and the threshold.
TEST_F(SessionRoad, ASovaSessionBelowItsThresholdEndsAtOnceAndTellsTheUserWhy) {
    offer_pairs(90, 91);
    open_window(0, "sova");
    observe_lifecycle(false);
    queue_next_answers(window_, {"ok"});  // the capital question: the account balance
    std::optional<std::string> title;
    std::optional<std::string> text;
    bool pictured = false;
    // The dialog runs its own wait on the UI thread: a timer answers it from inside that wait, as
    // a person does.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, &answerer, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() != "varnix_message_popup" || !widget->isVisible() || title) continue;
            title = widget->windowTitle().toStdString();
            text = widget->findChild<QLabel*>("message_label")->text().toStdString();
            QPointer<QWidget> popup(widget);
            QTimer::singleShot(600, widget, [popup, &pictured] {
                if (!popup) return;
                if (const char* folder = std::getenv("VARNIX_SCREENSHOT_DIR"); folder && QGuiApplication::platformName() == "xcb") {
                    std::filesystem::create_directories(folder);
                    const auto file = std::filesystem::path(folder) / "sova_no_qualifying_pair.png";
                    pictured = popup->screen()->grabWindow(0).save(QString::fromStdString(file.string()), "PNG");
                    std::cout << "saved " << file.string() << std::endl;
                }
                popup->findChild<QPushButton*>("ok_button")->click();
            });
        }
    });
    answerer.start(20);
    button(START_TRADE_BUTTON)->click();
    ASSERT_TRUE(gui_->trade_session_id.has_value());
    const std::string session = *gui_->trade_session_id;
    ui_test::pump_until([&] { return loop_finished_.load(); }, 120000);
    answerer.stop();
    ui_test::pump(300);
    ASSERT_TRUE(loop_finished_) << "the session did not end";
    ASSERT_TRUE(title) << "the user was told nothing";
    EXPECT_EQ(*title, "No Qualifying Pair Found");
    EXPECT_EQ(*text,
              "None of the first 10 currency pairs pays your payout threshold (92%). The active pair (EUR/USD) pays 90%."
              "\n\nThe session has ended without an order. Start again when a pair pays 92%, or lower the Payout "
              "Threshold.");
    if (std::getenv("VARNIX_SCREENSHOT_DIR") && QGuiApplication::platformName() == "xcb") {
        EXPECT_TRUE(pictured);
    }
    EXPECT_TRUE(server_->account().ledger().empty());
    const auto journal = read_trade_journal_entries(session);
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().value("stop_reason", ""), "interrupted");
    // Start is offered again for the next try.
    EXPECT_TRUE(button(START_TRADE_BUTTON)->isEnabled());
}

// What the user saw of one dialog: its title (or header) and its text.
struct SeenDialog {
    std::string title;
    std::string text;
};

// The question nobody answers: once its time-out chose, the terminal and the window say what it
// chose (here the pair switch, to the pair that pays), and the session goes on with that choice.
TEST_F(SessionRoad, ThePayoutQuestionsTimeOutSaysWhatItChoseOnTheTerminalAndTheWindow) {
    offer_pairs(70, 92);
    forget_percentage_choices();
    // The question's 60 s pass in 0.2 s; every other time-out keeps its own.
    const PayoutDialogClock saved = payout_dialog_clock();
    payout_dialog_clock().arm = [arm = saved.arm](int ms, std::function<void()> fire) {
        return arm(ms == PAYOUT_DIALOG_TIMEOUT_MS ? 200 : ms, std::move(fire));
    };
    open_window(0);
    observe_lifecycle(false);
    std::optional<std::string> announced;
    std::optional<SeenDialog> notice;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, &watcher, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) continue;
            if (widget->objectName() == "varnix_percentage_dialog" && !announced) {
                if (auto* label = widget->findChild<QLabel*>("percentage_timeout")) announced = label->text().toStdString();
            }
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->windowTitle() == PERCENTAGE_TIMEOUT_NOTICE_TITLE && !notice) {
                notice = SeenDialog{box->windowTitle().toStdString(), box->text().toStdString()};
                box->close();
            }
        }
    });
    watcher.start(20);
    std::string output;
    {
        CapturedStream out(STDOUT_FILENO, data_ / "stdout.txt");
        button(START_TRADE_BUTTON)->click();
        // Stop once the chosen switch has led to an order, so the Stop never cuts the choice short.
        ui_test::pump_until(
            [&] { return (notice.has_value() && !server_->account().ledger().empty()) || loop_finished_.load(); },
            60000);
        button(STOP_BUTTON)->click();
        ui_test::pump_until([&] { return loop_finished_.load(); }, 60000);
        ui_test::pump(300);
        output = out.finish();
    }
    watcher.stop();
    payout_dialog_clock() = saved;
    forget_percentage_choices();
    ASSERT_TRUE(loop_finished_) << "the session did not end";
    EXPECT_FALSE(server_->account().ledger().empty()) << "no order after the switch the time-out chose";
    const std::string said =
        "\"Percentage Changed\" had no answer within 60 seconds: Varnix chose \"Switch to another currency pair\" by "
        "itself.";
    EXPECT_EQ(announced, "Without an answer within 60 seconds, Varnix chooses \"Switch to another currency pair\" by "
                         "itself.");
    ASSERT_TRUE(notice) << "the window said nothing of the time-out's choice";
    EXPECT_EQ(notice->text, said);
    EXPECT_NE(output.find(std::string(CONSOLE_PREFIX) + "PAYOUT QUESTION | " + said + "\n"), std::string::npos) << output;
    const auto switched = events_of("payout_decision_selected");
    EXPECT_TRUE(std::any_of(switched.begin(), switched.end(), [](const Json& event) {
        return event["data"].value("source", "") == "timeout";
    })) << "the time-out's choice was not the session's";
}

// "Wait until it returns" and then the Waiting dialog's Cancel: the session ends before its first
// order, and its end says the wait was cancelled, not that the question was closed.
TEST_F(SessionRoad, ACancelledPayoutWaitEndsTheSessionAndSaysTheWaitWasCancelled) {
    offer_pairs(70);
    forget_percentage_choices();
    open_window(0);
    observe_lifecycle(false);
    bool waited = false;
    std::optional<SeenDialog> ended;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, &answerer, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) continue;
            if (widget->objectName() == "varnix_percentage_dialog") {
                widget->findChild<QRadioButton*>("percentage_option_2")->click();
                widget->findChild<QPushButton*>("percentage_submit")->click();
                return;
            }
            if (widget->objectName() == "varnix_wait_dialog") {
                waited = true;
                widget->findChild<QPushButton*>("wait_cancel")->click();
                return;
            }
            if (widget->objectName() == STATUS_WINDOW_OBJECT_NAME && !ended) {
                ended = SeenDialog{widget->findChild<QLabel*>("status_header")->text().toStdString(),
                                   widget->findChild<QLabel*>("status_body")->text().toStdString()};
            }
        }
    });
    answerer.start(20);
    std::string output;
    {
        CapturedStream out(STDOUT_FILENO, data_ / "stdout.txt");
        button(START_TRADE_BUTTON)->click();
        ui_test::pump_until([&] { return loop_finished_.load() && ended.has_value(); }, 60000);
        ui_test::pump(300);
        output = out.finish();
    }
    answerer.stop();
    forget_percentage_choices();
    ASSERT_TRUE(loop_finished_) << "the session did not end";
    EXPECT_TRUE(waited) << "the Waiting dialog never showed";
    EXPECT_TRUE(server_->account().ledger().empty());
    const std::string why =
        "The wait for the payout to return to your threshold was cancelled (Cancel in \"Waiting\"). No order was placed.";
    EXPECT_NE(output.find(std::string(CONSOLE_PREFIX) + "NO ORDER | " + why), std::string::npos) << output;
    EXPECT_NE(output.find("(payout wait cancelled)"), std::string::npos) << output;
    EXPECT_EQ(output.find("payout question closed"), std::string::npos) << output;
    ASSERT_TRUE(ended) << "the window said nothing of the session's end";
    EXPECT_EQ(ended->title, "Session Ended");
    EXPECT_EQ(ended->text, why);
}

// Sova's default trade time (S3) is not offered by the pair: once the page's frames are read
// after the window opens, the form shows the frame Start will use, and Start keeps it unannounced;
// a page that gives its frames only later is read again until it does.
TEST_F(SessionRoad, TheFormShowsTheTradeTimeStartWillUseOnceThePageIsRead) {
    const Json frames = Json::array({Json{{"label", "S30"}, {"seconds", 30}}, Json{{"label", "M1"}, {"seconds", 60}}});
    const std::vector<std::string> offered = {"S30", "M1"};
    for (const bool frames_late : {false, true}) {
        SCOPED_TRACE(frames_late ? "the frames come after the first read" : "the frames are there at once");
        reset(Json{{"feed", "paused"},
                   {"keepAccount", true},
                   {"pair", "EURUSD"},
                   {"assetRows", Json::array({Json{{"symbol", "EURUSD"}, {"label", "EUR/USD"}, {"payout", 92}, {"timeframes", frames}}})}});
        if (frames_late) call("setMissing", Json::array({"timeframe_option", true}));
        TradingGUI& gui = show_window("sova");
        auto* dropdown = window_->findChild<QComboBox*>("time_period_dropdown");
        ASSERT_NE(dropdown, nullptr);
        EXPECT_EQ(gui.time_period_var.get(), "S3");
        const auto items = [dropdown] {
            std::vector<std::string> texts;
            for (int i = 0; i < dropdown->count(); ++i) texts.push_back(dropdown->itemText(i).toStdString());
            return texts;
        };
        if (frames_late) {
            // The first read found no frames: every frame stays choosable meanwhile.
            ui_test::pump_until([&] { return dropdown->count() == 10; }, 30000);
            ASSERT_EQ(dropdown->count(), 10);
            EXPECT_EQ(dropdown->currentText(), "S3");
            call("setMissing", Json::array({"timeframe_option", false}));
        }
        ui_test::pump_until([&] { return items() == offered; }, 30000);
        ASSERT_EQ(items(), offered) << "the page's frames never reached the form";
        EXPECT_EQ(dropdown->currentText(), "S30");
        EXPECT_EQ(gui.time_period_var.get(), "S30");

        std::vector<std::string> notices;
        test::BoundOperation notice("_show_custom_time_warning", [&notices](TradingGUI&, GuiArgs& args) -> std::any {
            notices.push_back(std::any_cast<std::string>(args.at(0)));
            return {};
        });
        // Start's own read and rule, as its checks run them.
        refresh_time_period_options(gui, true);
        EXPECT_EQ(gui.time_period_var.get(), "S30");
        EXPECT_EQ(dropdown->currentText(), "S30");
        EXPECT_TRUE(notices.empty());
        master_.reset();
        ui_test::pump(50);
    }
}

// Presses `button` as a person does: through the window system, where a modal dialog stops it.
void press_as_a_person(QPushButton* button) {
    QWidget* top = button->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      button->mapTo(top, button->rect().center()));
}

// The trading page goes away mid-session and does not come back: "Trading Page Unavailable" says
// so beside the window, which stays on top and whose Pause and Stop a person's clicks reach while
// it shows; Stop ends the session and the warning goes with it; the window is still on top after.
TEST_F(SessionRoad, ThePageUnavailableWarningLeavesPauseAndStopToTheUserAndGoesWithTheSession) {
    start_feed(0.00002, 0.0002);
    open_window(0);
    observe_lifecycle(false);
    server_->account().force_next_outcome("win");
    const auto on_top = [this] {
        return window_->windowFlags().testFlag(Qt::WindowStaysOnTopHint) &&
               window_->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint);
    };
    const auto warning = [] {
        QWidget* shown = ui_test::shown_window("varnix_linked_warning");
        return shown != nullptr && shown->windowTitle() == PAGE_UNAVAILABLE_NOTICE_TITLE ? shown : nullptr;
    };
    // The pause's own popup is read and closed, as a person does.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, &answerer, [] {
        if (QWidget* popup = ui_test::shown_window("varnix_pause_popup")) ui_test::click(popup, "pause_ok");
    });
    answerer.start(20);
    button(START_TRADE_BUTTON)->click();
    ASSERT_TRUE(gui_->trade_session_id.has_value()) << "Start opened no session";
    const std::string session = *gui_->trade_session_id;
    // Paused once the first order settled, so no order is open when the page goes; Resume then
    // meets the page gone.
    ASSERT_TRUE(ui_test::pump_until(
        [&] {
            const auto ledger = server_->account().ledger();
            return !ledger.empty() && ledger.front().outcome.has_value();
        },
        90000))
        << "no order settled";
    button(PAUSE_RESUME_BUTTON)->click();
    ASSERT_TRUE(ui_test::pump_until([&] { return gui_->is_paused.load(); }, 60000)) << "Pause did not pause";
    server_->make_trade_page_unavailable(std::chrono::minutes(30));
    // The page back once the case ends, however it ends: the fixture's end talks to it.
    struct PageBack {
        std::function<void()> bring;
        ~PageBack() { bring(); }
    } page_back{[this] {
        server_->make_trade_page_unavailable(std::chrono::milliseconds(0));
        load_fake_platform(*tab_, server_->trade_url());
    }};
    ui_test::pump(1000);
    const std::size_t orders_before = server_->account().ledger().size();
    button(PAUSE_RESUME_BUTTON)->click();
    ASSERT_TRUE(ui_test::pump_until([&] { return warning() != nullptr || loop_finished_.load(); }, 240000))
        << "no \"Trading Page Unavailable\" warning";
    QPointer<QWidget> shown = warning();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(on_top()) << "the window left the top layer for the warning";
    // The buttons of the view the window shows (the session may have folded it to its compact view).
    const auto shown_button = [this](const char* full, const char* compact) {
        QPushButton* found = button(full);
        return found->isVisible() ? found : button(compact);
    };
    ASSERT_TRUE(shown_button(PAUSE_RESUME_BUTTON, "compact_pause_button")->isEnabled());
    ASSERT_TRUE(shown_button(STOP_BUTTON, "compact_stop_button")->isEnabled());
    press_as_a_person(shown_button(PAUSE_RESUME_BUTTON, "compact_pause_button"));
    EXPECT_TRUE(ui_test::pump_until([&] { return gui_->is_hold_pause.load() || gui_->is_paused.load(); }))
        << "Pause did not reach the window while the warning shows";
    EXPECT_TRUE(shown) << "Pause closed the warning";
    EXPECT_TRUE(on_top());
    ASSERT_TRUE(shown_button(STOP_BUTTON, "compact_stop_button")->isEnabled());
    press_as_a_person(shown_button(STOP_BUTTON, "compact_stop_button"));
    EXPECT_TRUE(ui_test::pump_until([&] { return loop_finished_.load() && shown.isNull(); }, 60000))
        << "the session or its warning did not end after Stop";
    answerer.stop();
    EXPECT_TRUE(shown.isNull()) << "the warning outlived the session";
    EXPECT_TRUE(on_top()) << "the window is no longer on top after the warning";
    EXPECT_EQ(server_->account().ledger().size(), orders_before) << "an order while the page was gone";
    std::vector<Json> ended;
    for (auto& record : read_trade_journal_entries(session)) {
        if (record.value("journal_event", "") == "session_ended") ended.push_back(std::move(record));
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["stop_reason"], "interrupted");
}

TEST_F(SessionRoad, AShortSessionEndsWithItsMarketReport) {
    start_feed(0.00002, 0.0002);
    const FinishedSession& done = run_session({3, {"win", "loss", "win"}});
    ASSERT_EQ(done.ledger.size(), 3u);
    const std::vector<std::string> console = console_lines(done.output);

    // The 24 lines, once, as the report of this session's journal and stability history reads.
    EXPECT_EQ(std::count(console.begin(), console.end(), "MARKET STABILITY AND PERFORMANCE ANALYSIS"), 1);
    const std::vector<std::string> block = report_block(console);
    ASSERT_EQ(block.size(), 24u) << done.output;
    ASSERT_EQ(done.histories.size(), 1u);
    const Json history = done.histories[0];
    Json records = Json::array();
    for (auto& record : read_trade_journal_entries(done.session_id)) records.push_back(std::move(record));
    const Json report =
        build_market_stability_performance_report(history, MarketConditionPerformanceAnalyzer().analyze_records(records));
    EXPECT_EQ(block, format_market_stability_performance_report(report));
    EXPECT_NE(std::find(block.begin(), block.end(),
                        "  Trades: 3 | wins: 2 | losses: 1 | draws: 0 | win rate: 66.7%."),
              block.end());
    EXPECT_EQ(block.back(),
              "  The relationship values above are observed associations. They do not show that market stability "
              "caused wins or losses.");
    // After the session's end line, before anything of a next session.
    const auto ended = std::find_if(console.begin(), console.end(),
                                    [](const std::string& line) { return line.starts_with("SESSION ENDED | "); });
    ASSERT_NE(ended, console.end());
    EXPECT_EQ(*(ended + 1), block.front());

    // The operational event with its four sections.
    const auto events = events_of(MARKET_REPORT_EVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "trade_stop");
    EXPECT_EQ(events[0]["trade_session_id"], done.session_id);
    const Json& data = events[0]["data"];
    for (const char* key : {"market_conditions", "trading_performance", "condition_band_performance",
                            "net_gain_loss_by_stability_range"}) {
        EXPECT_TRUE(data.contains(key) && data[key].is_object()) << key;
    }
    EXPECT_EQ(data["trading_performance"].value("total_trades", Json()), 3);
    EXPECT_EQ(nlohmann::json::parse(data["market_conditions"].dump()),
              nlohmann::json::parse(report["market_conditions"].dump()));

    // The session's history rows in the historical store's file, one per stamped snapshot.
    ASSERT_TRUE(history.is_array());
    EXPECT_FALSE(history.empty()) << "the session observed no market";
    std::vector<double> stamps;
    for (const auto& entry : history) {
        if (entry.is_object() && entry.value("timestamp", Json(nullptr)).is_number()) {
            stamps.push_back(entry["timestamp"].get<double>());
        }
    }
    std::sort(stamps.begin(), stamps.end());
    const auto rows = condition_rows(HistoricalMarketPerformanceStore().path, done.session_id);
    ASSERT_EQ(rows.size(), stamps.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_DOUBLE_EQ(rows[i].first, stamps[i]) << i;

    if (const char* folder = std::getenv("VARNIX_SCREENSHOT_DIR")) picture_console(window_, console, folder);
}

TEST_F(SessionRoad, TheAnalysisOfTheJournalTheSessionWrote) {
    start_feed(0.00002, 0.0002);
    const FinishedSession& done = run_session({3, {"loss", "win", "win"}});
    ASSERT_EQ(done.ledger.size(), 3u);
    const std::filesystem::path journal = trade_journal_path();
    const MarketConditionPerformanceAnalyzer analyzer;
    const Json analysis = analyzer.analyze_jsonl(journal);
    EXPECT_EQ(analysis["completed_trade_count"], distinct_trades_with_outcome(journal));
    EXPECT_EQ(analysis["completed_trade_count"], 3);
    EXPECT_EQ(analysis["overall_performance"]["win_rate"], 0.666667);

    // A copy with a blank line inside and a torn last line reads the same.
    const std::filesystem::path copy = data_ / "torn_journal.jsonl";
    {
        std::ifstream in(journal);
        std::ofstream out(copy);
        std::string line;
        for (int n = 0; std::getline(in, line); ++n) {
            out << line << "\n";
            if (n == 1) out << "\n";
        }
        out << R"({"journal_event": "cycle_completed", "outcome": "win", "trade_id": "torn)";
    }
    EXPECT_EQ(analyzer.analyze_jsonl(copy), analysis);
}

TEST_F(SessionRoad, AJournalThatCannotBeReadEndsOnlyTheReportStep) {
    start_feed(0.00002, 0.0002);
    const FinishedSession& done = run_session({1, {"win"}, 0, true});
    ASSERT_EQ(done.ledger.size(), 1u);
    EXPECT_NE(done.errors.find("Could not build market stability/performance session report: the journal could "
                               "not be read"),
              std::string::npos)
        << done.errors;
    EXPECT_TRUE(events_of(MARKET_REPORT_EVENT).empty());
    const auto console = console_lines(done.output);
    EXPECT_EQ(std::count(console.begin(), console.end(), "MARKET STABILITY AND PERFORMANCE ANALYSIS"), 0);
    // The session still ended: its end record, its summary and its end line.
    const auto ended = journal_of(trade_journal_path(), done.session_id, "session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["stop_reason"], "interrupted");
    const auto summaries = events_of("trade_session_summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["data"]["completed_trades"], 1);
    EXPECT_NE(std::find_if(console.begin(), console.end(),
                           [](const std::string& line) { return line.starts_with("SESSION ENDED | "); }),
              console.end());
    EXPECT_FALSE(gui_->trade_session_id);
}

TEST_F(SessionRoad, AConfluenceSessionRecordsBothProfilesAndKeepsItsHistory) {
    // The Confluence style switched on through the switch table, for this session only.
    DeveloperSwitches switches;
    switches.CONFLUENCE_TRADE_STYLE_ENABLED = true;
    configure_settings_switches([switches] { return confluence_trade_style_enabled(switches); },
                                [switches](const std::string& name) { return direction_strategy_enabled(name, switches); },
                                [switches] { return market_meter_direction_enabled(switches); },
                                [switches](const std::string& name) { return trade_style_enabled(name, switches); });
    // A steady rise; every trade the gate lets through wins, so no settled trade adds a profile and
    // the history holds the setup profiles alone.
    start_feed(0.00008, 0.00001);
    const FinishedSession& done = run_session({2, {"win", "win"}, 2, false, 30});

    // Each entry evaluation's cycle record: the setup and the context profile, the threshold and
    // what the gates made of them.
    const auto cycles = journal_of(trade_journal_path(), done.session_id, "cycle_completed");
    ASSERT_FALSE(cycles.empty()) << [] {
        std::string trail;
        for (const auto& line : read_json_lines(logs_path({"operational_log.jsonl"}))) {
            trail += line.record.value("event_type", "?") + " " + line.record.value("data", Json()).dump().substr(0, 300) + "\n";
        }
        return trail;
    }();
    std::vector<Json> evaluated;
    for (const Json& cycle : cycles) {
        const auto field = [&cycle](const char* key) { return cycle.value(key, Json()); };
        EXPECT_EQ(field("confluence_mode"), "manual");
        EXPECT_EQ(field("confluence_confidence_threshold"), 0.5);
        for (const char* key : {"technical_confluence_score", "technical_confluence_confidence",
                                "confluence_context_score", "confluence_context_confidence",
                                "confluence_supporting_categories", "confluence_opposing_categories",
                                "confluence_context_window_seconds", "confluence_context_observed_seconds"}) {
            EXPECT_TRUE(field(key).is_number()) << key << " in cycle " << field("cycle_index");
        }
        EXPECT_TRUE(field("technical_confluence_regime").is_string());
        EXPECT_TRUE(field("entry_gate_signal").is_string());
        EXPECT_TRUE(field("action") == "continue" || field("action") == "skip") << field("action");
        evaluated.push_back(Json{{"score", field("technical_confluence_score")},
                                 {"confidence", field("technical_confluence_confidence")},
                                 {"regime", field("technical_confluence_regime")}});
    }
    // One history entry per evaluation's setup profile, the last eight kept, in order.
    if (evaluated.size() > 8) evaluated.erase(evaluated.begin(), evaluated.end() - 8);
    ASSERT_TRUE(done.confluence_history && done.confluence_history->is_array());
    const Json& history = *done.confluence_history;
    ASSERT_EQ(history.size(), evaluated.size());
    for (std::size_t i = 0; i < evaluated.size(); ++i) {
        const Json& entry = history[i];
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"score", "confidence", "direction", "regime", "sample_count"}));
        EXPECT_EQ(entry.value("score", Json()), evaluated[i]["score"]) << i;
        EXPECT_EQ(entry.value("confidence", Json()), evaluated[i]["confidence"]) << i;
        EXPECT_EQ(entry.value("regime", Json()), evaluated[i]["regime"]) << i;
        EXPECT_GE(entry.value("sample_count", 0), 3) << i;
    }
    for (const FakeOrder& order : done.ledger) EXPECT_EQ(order.outcome, std::optional<std::string>("win"));
}

}  // namespace
}  // namespace varnix::test
