// The one process-wide dialog coordinator. Every dialog of the program opens through it:
//  - at most one live dialog per owner scope and key (kind, title, message); a repeated request
//    raises and focuses the open one instead of opening a copy;
//  - each custom dialog is prepared alike: program icon, owned by its owner, placed, modal when
//    asked, forced to the foreground and reinforced when idle and after 75 and 250 ms (a browser
//    starting at the same moment can take the foreground while the dialog maps);
//  - a blocking native prompt with the same key never runs twice at once (ask_once).
//
// Owner scope: no owner is the one parentless scope; every owner widget inside the application
// shares the application's scope (all its windows belong to one tree); any other owner object is
// its own scope. Scopes are compared by identity only.
//
// Thread-safety: one re-entrant lock guards the registry and the running prompts; `create` and the
// focusing of a found dialog run under it (so a `create` may use the coordinator again on the same
// thread). Window operations run on the thread that owns the window: a request from another thread
// delivers them to that thread's event loop. The coordinator owns no window; it forgets a dialog
// when its destroyed() signal fires.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace varnix {

struct PopupKey {
    std::string kind;  // "dialog" when absent or empty
    std::string title;
    std::string message;
    auto operator<=>(const PopupKey&) const = default;
};

PopupKey make_popup_key(const std::optional<std::string>& kind, const std::optional<std::string>& title,
                        const std::optional<std::string>& message);

struct PopupRegistration {
    QPointer<QWidget> popup;
    bool created = false;  // false when an open dialog was found and focused
    PopupKey key;
};

// Placement arithmetic (pure). Sizes are (width, height); halves round toward minus infinity.
QPoint popup_screen_center(QSize dialog, QSize screen);
// The owner rectangle counts only when mapped and larger than 1 pixel each way; the result is
// clamped to the screen.
QPoint popup_over_parent_position(QSize dialog, QSize screen, std::optional<QRect> owner, bool owner_mapped);
// Beside the owner, `gap` pixels off its frame and level with its top, so none of the owner is
// covered: right of it, else left, else below, else above; with room on no side, on the side with
// the most room, clamped to the screen (`screen` is its available area, in global coordinates).
QPoint popup_beside_owner_position(QSize dialog, QRect screen, QRect owner, int gap);

class PopupCoordinator {
public:
    PopupCoordinator() = default;
    PopupCoordinator(const PopupCoordinator&) = delete;
    PopupCoordinator& operator=(const PopupCoordinator&) = delete;

    // The registered live dialog, or the one `create` builds (shown, prepared, registered).
    // A throwing `create` registers nothing and propagates.
    PopupRegistration present(QObject* parent, const std::optional<std::string>& kind,
                              const std::optional<std::string>& title, const std::optional<std::string>& message,
                              const std::function<QWidget*()>& create, bool modal = true,
                              bool center_over_parent = true, bool center_on_screen = true);

    // The live dialog under that key, or null (a dead registration is dropped).
    QWidget* active_popup(QObject* parent, const std::optional<std::string>& kind,
                          const std::optional<std::string>& title, const std::optional<std::string>& message);

    // Runs `ask` (a blocking native prompt) unless the same prompt is running; then returns
    // `duplicate_result` without asking.
    template <class Result>
    Result ask_once(QObject* parent, const std::optional<std::string>& kind, const std::optional<std::string>& title,
                    const std::optional<std::string>& message, const std::function<Result()>& ask,
                    Result duplicate_result = Result{}) {
        const NativeEntry entry{scope_of(parent), make_popup_key(kind, title, message)};
        if (!begin_native(entry)) {
            return duplicate_result;
        }
        struct End {
            PopupCoordinator* self;
            const NativeEntry& entry;
            ~End() { self->end_native(entry); }
        } end{this, entry};
        if (auto* owner = qobject_cast<QWidget*>(parent)) {
            focus(owner);
        }
        return ask();
    }

    // Icon, owner, placement, modality, then shown and brought to the foreground; no registration.
    void prepare_popup(QWidget* popup, QObject* parent, bool modal, bool center_over_parent,
                       bool center_on_screen = true);

    // Brings a shown dialog to the foreground, with the idle / 75 ms / 250 ms reinforcements.
    void focus(QWidget* popup);

    // Number of scopes holding at least one registration (for checks of the release rule).
    std::size_t scope_count() const;

private:
    using Scope = const void*;
    using NativeEntry = std::pair<Scope, PopupKey>;
    struct Entry {
        QPointer<QWidget> popup;
        const QWidget* identity = nullptr;  // compared on release, when the guard is already cleared
    };

    static Scope scope_of(QObject* parent);
    bool begin_native(const NativeEntry& entry);
    void end_native(const NativeEntry& entry);
    void release(Scope scope, const PopupKey& key, const QObject* destroyed);
    void center_over_parent(QWidget* popup, QObject* parent);

    // Receiver of the release connections, so they end with the coordinator.
    QObject context_;
    mutable std::recursive_mutex mutex_;
    std::map<Scope, std::map<PopupKey, Entry>> registry_;
    std::set<NativeEntry> native_;
};

// The process-wide coordinator.
extern PopupCoordinator& popup_coordinator;

// Runs the event loop until `popup` is gone; at once when it already is. The modal dialogs that
// answer through the coordinator wait with it.
void wait_until_destroyed(const QPointer<QWidget>& popup);

}  // namespace varnix
