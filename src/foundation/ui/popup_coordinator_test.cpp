/*
 * Checks the placement arithmetic with fixed rectangles, then the coordinator with real widgets.
 * The Coordinator fixture gives each test its own coordinator and owner, and its builder counts
 * the dialogs it makes, so a test can tell a reused dialog from a new one. The later tests follow
 * registration, release on destruction, failing builders, nested prompts, placement flags and
 * modality. They need a running QApplication, since widgets share its scope.
 */
#include "foundation/ui/popup_coordinator.hpp"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/ui/ui_test_support.hpp"
#include "foundation/ui/window_metrics.hpp"

namespace varnix {
namespace {

using ui_test::pump;

TEST(PopupPlacement, OverParentAndOnScreen) {
    const QSize dialog(460, 220);
    const QSize screen(1920, 1080);
    const QRect owner(100, 50, 800, 600);
    EXPECT_EQ(popup_over_parent_position(dialog, screen, owner, true), QPoint(270, 240));
    // An owner that isn't mapped, is 1 pixel wide or is absent falls back to the screen centre:
    // (1920 - 460) / 2 = 730 and (1080 - 220) / 2 = 430.
    EXPECT_EQ(popup_over_parent_position(dialog, screen, owner, false), QPoint(730, 430));  // not mapped
    EXPECT_EQ(popup_over_parent_position(dialog, screen, QRect(100, 50, 1, 600), true), QPoint(730, 430));
    EXPECT_EQ(popup_over_parent_position(dialog, screen, std::nullopt, true), QPoint(730, 430));
    // An owner near the edge: the dialog is clamped onto the screen.
    EXPECT_EQ(popup_over_parent_position(dialog, screen, QRect(1800, 1000, 300, 100), true), QPoint(1460, 860));
    // The dialog is 80 pixels wider than the screen, so the clamp range shrinks to 0 alone.
    EXPECT_EQ(popup_over_parent_position(QSize(2000, 220), screen, owner, true).x(), 0);
    EXPECT_EQ(popup_screen_center(dialog, screen), QPoint(730, 430));
    EXPECT_EQ(popup_screen_center(QSize(2000, 2000), screen), QPoint(0, 0));
}

// Beside the owner, 12 pixels off it and level with its top: right, else left, else below, else
// above; with no room on any side, on the side with more room, on the screen.
TEST(PopupPlacement, BesideTheOwner) {
    const QSize dialog(435, 190);
    const QRect screen(0, 0, 1920, 1080);
    struct Case {
        const char* name;
        QRect screen;
        QRect owner;
        QPoint expected;
    };
    // With a 435x190 dialog the last fitting position on the first screen is x = 1920 - 435 = 1485
    // and y = 1080 - 190 = 890. The second case would need x = 1932 on the right, so it goes left
    // to 1360 - 12 - 435 = 913. The fifth fits on the right, but its top of 1000 is pulled up to
    // 890. In the sixth both sides have no room, and the tie goes right.
    const std::vector<Case> cases = {
        {"centred: on its right", screen, QRect(680, 330, 560, 420), QPoint(1252, 330)},
        {"at the right edge: on its left", screen, QRect(1360, 330, 560, 420), QPoint(913, 330)},
        {"as wide as the screen: below it", screen, QRect(100, 100, 1700, 300), QPoint(100, 412)},
        {"wide and low: above it", screen, QRect(100, 780, 1700, 300), QPoint(100, 578)},
        {"near the bottom: level with it, kept on the screen", screen, QRect(100, 1000, 300, 80), QPoint(412, 890)},
        {"filling the screen: on the screen's right", screen, QRect(0, 0, 1920, 1080), QPoint(1485, 0)},
        {"filling the screen, more room on its left", screen, QRect(300, 0, 1500, 1080), QPoint(0, 0)},
        {"on a second screen", QRect(1920, 0, 1280, 1024), QRect(2000, 100, 400, 300), QPoint(2412, 100)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(popup_beside_owner_position(dialog, c.screen, c.owner, 12), c.expected) << c.name;
    }
}

// Both spellings must give equal keys, or the same dialog could be open twice.
TEST(PopupKeys, EmptyAndAbsentKindAreDialog) {
    EXPECT_EQ(make_popup_key(std::nullopt, "t", "m"), make_popup_key("", "t", "m"));
    EXPECT_EQ(make_popup_key(std::nullopt, std::nullopt, std::nullopt), (PopupKey{"dialog", "", ""}));
}

class Coordinator : public ::testing::Test {
protected:
    // Runs while the coordinator member is still alive, so the destroyed signals reach it.
    // Deleting through QPointer is harmless for dialogs a test has already deleted, since the
    // guard is then null.
    void TearDown() override {
        for (QPointer<QWidget>& w : made) {
            delete w.data();
        }
        owner.reset();
    }

    // The explicit resize makes 300x120 the size used for placement, which PlacementFlags relies
    // on. The name is captured as a pointer, so it must outlive the returned function; a string
    // literal does.
    std::function<QWidget*()> builder(const char* name = "popup") {
        return [this, name] {
            auto* w = new QWidget(nullptr, Qt::Dialog);
            w->setObjectName(name);
            w->resize(300, 120);
            ++created;
            made.emplace_back(w);
            return w;
        };
    }

    // Leaves both centring flags at their defaults and is non-modal unless asked, unlike the
    // coordinator's own present().
    PopupRegistration present(QObject* parent, std::optional<std::string> kind, std::string title,
                              std::string message, bool modal = false) {
        return coordinator.present(parent, kind, title, message, builder(), modal);
    }

    PopupCoordinator coordinator;
    std::unique_ptr<QWidget> owner = std::make_unique<QWidget>();
    std::vector<QPointer<QWidget>> made;
    int created = 0;
};

TEST_F(Coordinator, DuplicateInSameScopeFocusesTheOpenDialog) {
    auto other_owner = std::make_unique<QWidget>();  // same application: same scope
    const PopupRegistration first = present(owner.get(), "message", "Title", "Body");
    const PopupRegistration second = present(other_owner.get(), "message", "Title", "Body");
    EXPECT_TRUE(first.created);
    EXPECT_FALSE(second.created);
    EXPECT_EQ(first.popup, second.popup);
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(second.popup->isVisible());
    EXPECT_TRUE(second.popup->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(coordinator.active_popup(owner.get(), "message", "Title", "Body"), first.popup.data());
}

// Two keys share the application's scope and the third dialog sits in the null scope, hence three
// dialogs but two scopes.
TEST_F(Coordinator, DifferentMessageOrScopeOpensAnother) {
    const PopupRegistration a = present(owner.get(), "message", "Title", "Body");
    const PopupRegistration b = present(owner.get(), "message", "Title", "Other body");
    const PopupRegistration c = present(nullptr, "message", "Title", "Body");  // the parentless scope
    EXPECT_TRUE(a.created && b.created && c.created);
    EXPECT_EQ(created, 3);
    EXPECT_EQ(coordinator.scope_count(), 2u);
}

// The kind is given as absent, empty and "dialog" in turn, which all lead to the same entry.
TEST_F(Coordinator, DestroyReleasesAndTheNextRequestCreatesAgain) {
    const PopupRegistration first = present(owner.get(), std::nullopt, "Title", "Body");
    // A child widget's destruction is not the dialog's.
    delete new QLabel("child", first.popup);
    EXPECT_EQ(coordinator.active_popup(owner.get(), "", "Title", "Body"), first.popup.data());

    delete first.popup.data();
    // Deleting the last dialog of a scope removes the scope too, without a lookup having to clear
    // it.
    EXPECT_EQ(coordinator.scope_count(), 0u);
    EXPECT_EQ(coordinator.active_popup(owner.get(), std::nullopt, "Title", "Body"), nullptr);
    const PopupRegistration again = present(owner.get(), "dialog", "Title", "Body");
    EXPECT_TRUE(again.created);
    EXPECT_EQ(created, 2);
}

// The exception leaves present() before the registry is written, so the same key can be used right
// afterwards.
TEST_F(Coordinator, FailingCreateRegistersNothing) {
    EXPECT_THROW(coordinator.present(owner.get(), "k", "t", "m", []() -> QWidget* { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(coordinator.scope_count(), 0u);
    EXPECT_TRUE(present(owner.get(), "k", "t", "m").created);
}

// The builder runs while present() holds the mutex, so a non-recursive lock would hang here. The
// lookup gives null because the dialog is registered only after the builder returns.
TEST_F(Coordinator, CreateMayUseTheCoordinatorOnTheSameThread) {
    const PopupRegistration outer = coordinator.present(nullptr, "outer", "t", "m", [this] {
        EXPECT_EQ(coordinator.active_popup(nullptr, "outer", "t", "m"), nullptr);  // re-entrant lock
        return builder()();
    });
    EXPECT_TRUE(outer.created);
}

// The inner call has the same scope and key as the one still running, so its function is skipped
// and bool's default value, false, comes back. The last line asks again to show that the entry was
// removed when the outer prompt ended.
TEST_F(Coordinator, AskOnceRefusesTheSamePromptWhileItRuns) {
    int asked = 0;
    std::optional<bool> inner;
    const bool answer = coordinator.ask_once<bool>(owner.get(), "question", "Exit?", "Sure?", [&] {
        ++asked;
        inner = coordinator.ask_once<bool>(owner.get(), "question", "Exit?", "Sure?", [&] {
            ++asked;
            return true;
        });
        return true;
    });
    EXPECT_TRUE(answer);
    EXPECT_EQ(inner, false);  // the duplicate result
    EXPECT_EQ(asked, 1);
    // A distinct duplicate result of -1 shows that 7 came from the prompt itself.
    EXPECT_EQ(coordinator.ask_once<int>(nullptr, "q", "t", "m", [] { return 7; }, -1), 7);
    EXPECT_EQ(coordinator.ask_once<bool>(owner.get(), "question", "Exit?", "Sure?", [] { return true; }), true);
}

// Stack unwinding runs the guard in ask_once(), which frees the key; otherwise the second call
// would return false.
TEST_F(Coordinator, FailingAskIsForgotten) {
    EXPECT_THROW(coordinator.ask_once<bool>(nullptr, "q", "t", "m", []() -> bool { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_TRUE(coordinator.ask_once<bool>(nullptr, "q", "t", "m", [] { return true; }));
}

TEST_F(Coordinator, PlacementFlags) {
    const QSize screen = window_screen_size(owner.get());
    // Default: centred on the screen even with centre-over-parent set.
    const PopupRegistration centred = coordinator.present(owner.get(), "a", "t", "m", builder(), false);
    EXPECT_EQ(centred.popup->pos(), popup_screen_center(QSize(300, 120), screen));

    // Both off: left where it was.
    auto keep_place = [this] {
        QWidget* w = builder()();
        w->move(3, 4);
        return w;
    };
    // With both placement flags off, prepare_popup() makes no move, so the builder's own position
    // must survive reparenting and showing.
    const PopupRegistration kept = coordinator.present(owner.get(), "b", "t", "m", keep_place, false, false, false);
    EXPECT_EQ(kept.popup->pos(), QPoint(3, 4));

    // Over a mapped owner.
    owner->setGeometry(40, 30, 500, 400);
    owner->show();
    pump(20);
    // Screen centring must be switched off explicitly here, as it would take precedence over the
    // owner.
    const PopupRegistration over = coordinator.present(owner.get(), "c", "t", "m", builder(), false, true, false);
    pump(100);  // after the re-centring repetitions
    const QPoint owner_origin = owner->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(over.popup->pos(),
              popup_over_parent_position(QSize(300, 120), screen, QRect(owner_origin, owner->size()), true));
    EXPECT_EQ(over.popup->parentWidget(), owner.get());  // owned by its owner
}

// The null parent shows that application modality doesn't depend on having an owner.
TEST_F(Coordinator, ModalDialogIsApplicationModal) {
    const PopupRegistration modal = present(nullptr, "m", "t", "m", true);
    EXPECT_EQ(modal.popup->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(QApplication::activeModalWidget(), modal.popup.data());
}

}  // namespace
}  // namespace varnix
