/*
 * Opens dialogs and keeps track of the ones still alive. present() looks a request up by scope and
 * key, then either focuses the window it finds or builds, registers and prepares a new one.
 * prepare_popup() settles owner, place and modality before show(), and focus() brings the window
 * forward with delayed repeats. The window's destroyed signal leads to release(), so registry
 * entries follow the lifetime of the windows. Blocking prompts are tracked in a separate set under
 * the same mutex. Positions come from free functions that work on plain sizes and rectangles,
 * apart from the windows.
 */
#include "foundation/ui/popup_coordinator.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

#include "foundation/ui/window_metrics.hpp"
#include "foundation/ui/window_utils.hpp"

namespace varnix {
namespace {

// Plain integer division rounds toward zero, which would shift a dialog larger than its reference
// area differently from a smaller one. Here -3 gives -((3 + 1) / 2) = -2, where -3 / 2 would give
// -1.
int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

// The dialog's current size, or the size its content asks for while it has none of its own yet.
QSize dialog_size(QWidget* popup) {
    complete_layout(popup);
    QSize size = popup->size();
    // A widget that was neither resized explicitly nor shown still reports Qt's default size, so
    // that size is discarded and both dimensions fall through to the requested size below.
    if (!popup->testAttribute(Qt::WA_Resized) && !popup->isVisible()) {
        size = QSize(0, 0);
    }
    const QSize requested = requested_size(popup);
    if (size.width() <= 0) {
        size.setWidth(requested.width());
    }
    if (size.height() <= 0) {
        size.setHeight(requested.height());
    }
    return size;
}

void keep_topmost(QWidget* popup) { set_window_stays_on_top(popup, true); }

// What takes the keys once the dialog is in front: while it is the active window, the child the
// user gave the focus; else its default button (so Return answers it, never the window behind it);
// else the child that had the focus, or the dialog.
QWidget* key_receiver(QWidget* popup) {
    QWidget* inner = popup->focusWidget();
    // focusWidget() may name the dialog itself or a hidden child; neither counts as a choice the
    // user made.
    const bool child_focused = inner != nullptr && inner != popup && inner->isVisible();
    if (child_focused && popup->isActiveWindow()) return inner;
    // The property is looked at before the isDefault() search, so a button named there wins over
    // other default buttons, provided it can be seen and used.
    if (auto* named = qobject_cast<QWidget*>(popup->property(DIALOG_DEFAULT_BUTTON_PROPERTY).value<QObject*>());
        named != nullptr && named->isVisible() && named->isEnabled()) {
        return named;
    }
    for (QPushButton* button : popup->findChildren<QPushButton*>()) {
        if (button->isDefault() && button->isVisible() && button->isEnabled()) return button;
    }
    return child_focused ? inner : popup;
}

// Restoring comes first because a minimized window can't take the keys, and the receiver is chosen
// last because the choice depends on visibility and on whether the window is active.
void raise_and_focus(QWidget* popup) {
    if (popup->isMinimized()) {
        popup->showNormal();
    }
    popup->raise();
    popup->activateWindow();
    key_receiver(popup)->setFocus(Qt::ActiveWindowFocusReason);
}

void focus_now(QWidget* popup) {
    keep_topmost(popup);
    raise_and_focus(popup);
}

}  // namespace

PopupKey make_popup_key(const std::optional<std::string>& kind, const std::optional<std::string>& title,
                        const std::optional<std::string>& message) {
    return {kind && !kind->empty() ? *kind : "dialog", title.value_or(""), message.value_or("")};
}

// A dialog larger than the screen gives a negative half, which becomes 0 so that its top left
// corner stays visible.
QPoint popup_screen_center(QSize dialog, QSize screen) {
    return {std::max(0, floor_half(screen.width() - dialog.width())),
            std::max(0, floor_half(screen.height() - dialog.height()))};
}

// Starts from the screen centre and switches to the owner's centre when the owner counts. A
// 460x220 dialog over an 800x600 owner at (100, 50) gets x = 100 + 340 / 2 = 270 and y = 50 + 380
// / 2 = 240.
QPoint popup_over_parent_position(QSize dialog, QSize screen, std::optional<QRect> owner, bool owner_mapped) {
    int x = floor_half(screen.width() - dialog.width());
    int y = floor_half(screen.height() - dialog.height());
    // A just-created owner reports 0,0 and a size of 1 before it is mapped: that is no position.
    if (owner && owner_mapped && owner->width() > 1 && owner->height() > 1) {
        x = owner->left() + floor_half(owner->width() - dialog.width());
        y = owner->top() + floor_half(owner->height() - dialog.height());
    }
    // The inner max keeps the upper bound from falling below 0 for an oversized dialog; std::clamp
    // is undefined when its bounds are reversed.
    x = std::clamp(x, 0, std::max(0, screen.width() - dialog.width()));
    y = std::clamp(y, 0, std::max(0, screen.height() - dialog.height()));
    return {x, y};
}

QPoint popup_beside_owner_position(QSize dialog, QRect screen, QRect owner, int gap) {
    // The last x and y at which the dialog still lies wholly on the screen.
    const int last_x = screen.right() + 1 - dialog.width();
    const int last_y = screen.bottom() + 1 - dialog.height();
    const auto on_screen_x = [&](int x) {
        return std::clamp(x, screen.left(), std::max(screen.left(), last_x));
    };
    const auto on_screen_y = [&](int y) {
        return std::clamp(y, screen.top(), std::max(screen.top(), last_y));
    };
    // QRect::right() is left + width - 1, hence the + 1. An owner at x 680, 560 wide, has right()
    // 1239, so a gap of 12 puts the dialog at 1252.
    const int right = owner.right() + 1 + gap;
    const int left = owner.left() - gap - dialog.width();
    const int below = owner.bottom() + 1 + gap;
    const int above = owner.top() - gap - dialog.height();
    if (right <= last_x) return {right, on_screen_y(owner.top())};
    if (left >= screen.left()) return {left, on_screen_y(owner.top())};
    if (below <= last_y) return {on_screen_x(owner.left()), below};
    if (above >= screen.top()) return {on_screen_x(owner.left()), above};
    // No side fits, so the free strips left and right are compared and a tie goes right. An owner
    // from 300 to 1799 on a 1920 wide screen leaves 120 on the right and 300 on the left, so the
    // left is taken and clamped to the edge.
    const bool more_room_right = screen.right() - owner.right() >= owner.left() - screen.left();
    return {on_screen_x(more_room_right ? right : left), on_screen_y(owner.top())};
}

PopupCoordinator::Scope PopupCoordinator::scope_of(QObject* parent) {
    if (parent == nullptr) {
        return nullptr;
    }
    if (parent->isWidgetType()) {
        // Every window of the application belongs to its one window tree.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            return app;
        }
    }
    return parent;
}

// Lookup, creation and registration happen under one lock, so two threads asking for the same key
// can't both build a dialog. Showing the new window comes after the lock is released.
PopupRegistration PopupCoordinator::present(QObject* parent, const std::optional<std::string>& kind,
                                            const std::optional<std::string>& title,
                                            const std::optional<std::string>& message,
                                            const std::function<QWidget*()>& create, bool modal,
                                            bool center_over_parent, bool center_on_screen) {
    const PopupKey key = make_popup_key(kind, title, message);
    const Scope scope = scope_of(parent);
    QWidget* popup = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (auto s = registry_.find(scope); s != registry_.end()) {
            // An entry whose QPointer has gone null counts as absent, and the request goes on to
            // build a replacement.
            if (auto e = s->second.find(key); e != s->second.end() && e->second.popup) {
                QWidget* open = e->second.popup;
                focus(open);
                return {open, false, key};
            }
        }
        popup = create();
        if (popup == nullptr) {
            throw std::invalid_argument("The dialog builder returned no window.");
        }
        // Written only after create() has returned a window, so a throw or a null result leaves no
        // empty scope behind.
        registry_[scope][key] = Entry{popup, popup};  // replaces a registration whose window is gone
    }
    // Connected before the window is shown, so its destruction is noticed from then on. The direct
    // connection runs release() inside the destructor of the dialog, where the pointer serves for
    // comparison only and must not be used as a widget.
    QObject::connect(
        popup, &QObject::destroyed, &context_,
        [this, scope, key](QObject* destroyed) { release(scope, key, destroyed); }, Qt::DirectConnection);
    prepare_popup(popup, parent, modal, center_over_parent, center_on_screen);
    return {popup, true, key};
}

QWidget* PopupCoordinator::active_popup(QObject* parent, const std::optional<std::string>& kind,
                                        const std::optional<std::string>& title,
                                        const std::optional<std::string>& message) {
    const PopupKey key = make_popup_key(kind, title, message);
    std::lock_guard lock(mutex_);
    auto s = registry_.find(scope_of(parent));
    if (s == registry_.end()) {
        return nullptr;
    }
    auto e = s->second.find(key);
    if (e == s->second.end()) {
        return nullptr;
    }
    if (e->second.popup) {
        return e->second.popup;
    }
    // Dropping the emptied scope as well keeps scope_count() equal to the number of scopes that
    // hold an entry.
    s->second.erase(e);
    if (s->second.empty()) {
        registry_.erase(s);
    }
    return nullptr;
}

void PopupCoordinator::release(Scope scope, const PopupKey& key, const QObject* destroyed) {
    std::lock_guard lock(mutex_);
    auto s = registry_.find(scope);
    if (s == registry_.end()) {
        return;
    }
    auto e = s->second.find(key);
    // Only while the registration still names this very dialog (a later one may have replaced it).
    if (e != s->second.end() && e->second.identity == destroyed) {
        s->second.erase(e);
        if (s->second.empty()) {
            registry_.erase(s);
        }
    }
}

// The set insert is both test and claim: false means an equal entry is already running. The lock
// ends here, so the prompt itself runs without it and a nested or concurrent request can be turned
// down rather than blocked.
bool PopupCoordinator::begin_native(const NativeEntry& entry) {
    std::lock_guard lock(mutex_);
    return native_.insert(entry).second;
}

// Called from a destructor in ask_once(), so the entry also goes away when the prompt throws.
void PopupCoordinator::end_native(const NativeEntry& entry) {
    std::lock_guard lock(mutex_);
    native_.erase(entry);
}

std::size_t PopupCoordinator::scope_count() const {
    std::lock_guard lock(mutex_);
    return registry_.size();
}

void PopupCoordinator::focus(QWidget* popup) {
    if (popup == nullptr) {
        return;
    }
    if (QThread::currentThread() != popup->thread()) {
        // Window operations belong to the thread that owns the window.
        QPointer<QWidget> guard(popup);
        // Queued rather than blocking, because present() may call this with the mutex held, and
        // waiting for the window's thread could then deadlock. The guard covers a dialog destroyed
        // before the call is delivered.
        QMetaObject::invokeMethod(
            popup,
            [this, guard] {
                if (guard) {
                    focus(guard);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    focus_now(popup);
    QPointer<QWidget> guard(popup);
    auto reinforce = [guard] {
        if (guard) {
            focus_now(guard);
        }
    };
    // With the popup as context object, pending repeats are dropped when it is destroyed.
    QTimer::singleShot(0, popup, reinforce);
    QTimer::singleShot(75, popup, reinforce);
    QTimer::singleShot(250, popup, reinforce);
}

// An owner that is null or no widget leaves owner_rect empty, which centres the dialog on the
// screen.
void PopupCoordinator::center_over_parent(QWidget* popup, QObject* parent) {
    auto* owner = qobject_cast<QWidget*>(parent);
    if (owner) {
        complete_layout(owner);
    }
    const QSize size = dialog_size(popup);
    const QSize screen = window_screen_size(popup);
    if (screen.isEmpty()) {
        return;
    }
    std::optional<QRect> owner_rect;
    bool mapped = true;
    if (owner) {
        QSize owner_size = owner->size();
        // expandedTo() takes the larger value in each dimension, so a usable width survives when
        // only the height is missing.
        if (owner_size.width() <= 0 || owner_size.height() <= 0) {
            owner_size = owner_size.expandedTo(requested_size(owner));
        }
        owner_rect = QRect(owner->mapToGlobal(QPoint(0, 0)), owner_size);
        mapped = owner->isVisible();
    }
    popup->move(popup_over_parent_position(size, screen, owner_rect, mapped));
}

// The order matters: setParent() hides a window and changes its flags, so it precedes show(), as
// do placement and modality. Screen centring wins when both placement flags are set, which is the
// default in present().
void PopupCoordinator::prepare_popup(QWidget* popup, QObject* parent, bool modal, bool center_over_parent,
                                     bool center_on_screen) {
    set_varnix_window_icon(popup);
    auto* owner = qobject_cast<QWidget*>(parent);
    if (owner && popup->parentWidget() != owner) {
        // An owned window stays above its owner.
        popup->setParent(owner, popup->windowFlags() | Qt::Window);
    }
    if (center_on_screen) {
        const QSize screen = window_screen_size(popup);
        if (!screen.isEmpty()) {
            popup->move(popup_screen_center(dialog_size(popup), screen));
        }
    } else if (center_over_parent) {
        this->center_over_parent(popup, parent);
        if (owner) {
            QPointer<QWidget> guard(popup);
            QPointer<QWidget> owner_guard(owner);
            // Repeated because the sizes of owner and dialog may still change once the event loop
            // has handled their first layout and show events.
            auto recenter = [this, guard, owner_guard] {
                if (guard) {
                    this->center_over_parent(guard, owner_guard.data());
                }
            };
            QTimer::singleShot(0, popup, recenter);
            QTimer::singleShot(75, popup, recenter);
        }
    }
    if (modal && popup->windowModality() != Qt::ApplicationModal) {
        const bool was_visible = popup->isVisible();
        if (was_visible) {
            popup->hide();  // modality takes effect when a window is shown
        }
        popup->setWindowModality(Qt::ApplicationModal);
    }
    keep_topmost(popup);
    popup->show();
    focus(popup);
}

// The function-local static is built on first call, so its construction doesn't depend on the
// initialisation order of other files. The reference below is bound during static initialisation.
PopupCoordinator& process_popup_coordinator() {
    static PopupCoordinator instance;
    return instance;
}

PopupCoordinator& popup_coordinator = process_popup_coordinator();

// Hiding or closing the popup doesn't end the wait unless that also destroys it. Events are still
// handled meanwhile, so other code can run before this returns.
void wait_until_destroyed(const QPointer<QWidget>& popup) {
    if (!popup) return;
    QEventLoop loop;
    QObject::connect(popup, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace varnix
