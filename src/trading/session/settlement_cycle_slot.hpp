// A window slot that holds one cycle record or none: the window's pending trade reconciliation
// cycle and its pending broker settlement cycle. It reads as a std::optional<SettlementCycle>.
//
// Thread safety: the trading worker sets and clears the slot while the UI thread's queued callbacks
// (the reconciliation pause alert's check) read it, so each read and write takes the slot's own
// mutex. A read hands out a handle copy: the record it names stays alive and keeps its own lock
// (settlement_cycle.hpp), whatever the slot holds next. A test-then-read pair is two operations; the
// worker is the slot's one writer, so on the worker it sees what it wrote.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "trading/session/settlement_cycle.hpp"

namespace varnix {

class SettlementCycleSlot {
public:
    // A handle copy that -> reaches, for `slot->get(...)` and `slot->is(...)`.
    class Held {
    public:
        explicit Held(SettlementCycle cycle) : cycle_(std::move(cycle)) {}
        SettlementCycle* operator->() { return &cycle_; }

    private:
        SettlementCycle cycle_;
    };

    SettlementCycleSlot() = default;
    SettlementCycleSlot(const SettlementCycleSlot& other) : cycle_(other.load()) {}
    SettlementCycleSlot& operator=(const SettlementCycleSlot& other) {
        if (this != &other) store(other.load());
        return *this;
    }
    SettlementCycleSlot& operator=(const SettlementCycle& cycle) {
        store(cycle);
        return *this;
    }

    std::optional<SettlementCycle> load() const {
        std::lock_guard guard(mutex_);
        return cycle_;
    }
    void store(std::optional<SettlementCycle> cycle) {
        std::lock_guard guard(mutex_);
        cycle_ = std::move(cycle);
    }
    void reset() { store(std::nullopt); }

    bool has_value() const {
        std::lock_guard guard(mutex_);
        return cycle_.has_value();
    }
    explicit operator bool() const { return has_value(); }
    operator std::optional<SettlementCycle>() const { return load(); }
    // The held cycle; std::bad_optional_access when the slot is empty.
    SettlementCycle operator*() const { return load().value(); }
    Held operator->() const { return Held(**this); }

private:
    mutable std::mutex mutex_;
    std::optional<SettlementCycle> cycle_;
};

}  // namespace varnix
