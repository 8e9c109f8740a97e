#include "app/retention_progress_window.hpp"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/application_run.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/time_text.hpp"
#include "foundation/ui/ui_test_support.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// What the progress window showed at one turn of the UI loop.
struct Sight {
    bool visible = false;
    std::string text;
    int value = -1;
};

QWidget* progress_window() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == RETENTION_PROGRESS_OBJECT_NAME) return widget;
    }
    return nullptr;
}

// Records the progress window at every turn of the UI loop while it exists.
class ProgressWatch {
public:
    ProgressWatch() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* window = progress_window();
            if (window == nullptr) return;
            const auto* label = window->findChild<QLabel*>(RETENTION_PROGRESS_LABEL_NAME);
            const auto* bar = window->findChild<QProgressBar*>();
            sights.push_back({window->isVisible(), label ? label->text().toStdString() : "", bar ? bar->value() : -1});
        });
        timer_.start(0);
    }
    std::vector<Sight> sights;

private:
    QTimer timer_;
};

// "12" of "Please wait...\nTidying the data folder: x\n12 of 38 MB".
int shown_megabytes(const std::string& text) {
    const auto line = text.rfind('\n');
    return line == std::string::npos ? -1 : std::stoi(text.substr(line + 1));
}

// A journal of `lines` lines of about 10 kB each, the first `old_lines` of them older than any
// retention period: a trim is due and must read the whole file.
void write_journal(const std::filesystem::path& path, int lines, int old_lines) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string recent = utc_now_iso();
    const std::string padding(10000, 'x');
    for (int i = 0; i < lines; ++i) {
        out << json_line(json{{"journal_event", "cycle_completed"},
                              {"padding", padding},
                              {"timestamp", i < old_lines ? std::string("2000-01-01T00:00:00+00:00") : recent},
                              {"trade_session_id", "0123456789abcdef0123456789abcdef"}})
            << "\n";
    }
}

std::vector<std::string> event_types() {
    std::vector<std::string> types;
    for (const auto& line : read_json_lines(logs_path({"operational_log.jsonl"}))) {
        types.push_back(line.record.value("event_type", ""));
    }
    return types;
}

// A start-up whose retention must trim a journal above 32 MiB: the window says what it tidies and
// how far, its text and bar advance as the file is read, it is gone when the preparation returns,
// and the start-up's events come in their order.
TEST(RetentionProgressWindow, ShownWhileAStartUpTrimsALargeJournalAndGoneAfter) {
    TempFolder temp;
    ScopedEnv data_root("VARNIX_APP_DATA_DIR", (temp / "Varnix").string());
    ScopedEnv local("LOCALAPPDATA", (temp / "local").string());
    ScopedEnv roaming("APPDATA", (temp / "roaming").string());
    const auto journal = temp / "Varnix" / "Data" / "trade_journal.jsonl";
    write_journal(journal, 4000, 2000);
    const auto size = std::filesystem::file_size(journal);
    ASSERT_GT(size, 32u << 20);

    auto master = std::make_unique<QWidget>();
    std::vector<Sight> sights;
    {
        ProgressWatch watch;
        _prepare_storage(master.get());
        sights = watch.sights;
    }
    EXPECT_EQ(progress_window(), nullptr);  // closed with the preparation

    ASSERT_GE(sights.size(), 4u);
    const std::string total = " of " + std::to_string(std::lround(static_cast<double>(size) / 1048576.0)) + " MB";
    int last_megabytes = -1;
    int last_value = -1;
    for (const Sight& sight : sights) {
        EXPECT_TRUE(sight.visible);
        EXPECT_TRUE(sight.text.starts_with("Please wait...\nTidying the data folder: trade_journal.jsonl\n")) << sight.text;
        EXPECT_TRUE(sight.text.ends_with(total)) << sight.text;
        EXPECT_GE(shown_megabytes(sight.text), last_megabytes) << sight.text;
        EXPECT_GE(sight.value, last_value);
        last_megabytes = shown_megabytes(sight.text);
        last_value = sight.value;
    }
    EXPECT_LE(sights.front().value, 25);
    EXPECT_EQ(sights.back().value, 100);
    EXPECT_LT(shown_megabytes(sights.front().text), shown_megabytes(sights.back().text));

    // The trim itself: the old lines went into an archive, the recent ones stayed.
    EXPECT_EQ(read_json_lines(journal).size(), 2000u);
    const auto retention = testing_support::events_of("developer_data_retention_completed");
    ASSERT_EQ(retention.size(), 1u);
    const json report = retention[0].value("data", json::object());
    EXPECT_EQ(report.value("errors", json(nullptr)), json::array()) << report.dump();
    EXPECT_GE(report.value("archived_files", 0), 1) << report.dump();

    // The start-up's events, each once and in order.
    const std::vector<std::string> expected = {"app_paths_initialized", "developer_data_retention_completed",
                                               "developer_configuration_loaded", "app_environment", "app_main_started"};
    std::vector<std::string> seen;
    for (const std::string& type : event_types()) {
        if (std::find(expected.begin(), expected.end(), type) != expected.end()) seen.push_back(type);
    }
    EXPECT_EQ(seen, expected);
}

// Reads below two passes over 16 MiB open nothing; a window once open follows every later file.
TEST(RetentionProgressWindow, SmallReadsOpenNoWindow) {
    auto master = std::make_unique<QWidget>();
    RetentionProgressWindow progress(master.get());
    progress.update("operational_log.jsonl", 0, (32u << 20) - 1);
    EXPECT_EQ(progress.window(), nullptr);
    EXPECT_EQ(progress_window(), nullptr);
    progress.update("trade_journal.jsonl", 0, 64u << 20);
    ASSERT_NE(progress.window(), nullptr);
    progress.update("operational_log.jsonl", 2u << 20, 4u << 20);
    const auto* label = progress.window()->findChild<QLabel*>(RETENTION_PROGRESS_LABEL_NAME);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "Please wait...\nTidying the data folder: operational_log.jsonl\n1 of 2 MB");
    EXPECT_EQ(progress.window()->findChild<QProgressBar*>()->value(), 50);
}

}  // namespace
}  // namespace varnix
