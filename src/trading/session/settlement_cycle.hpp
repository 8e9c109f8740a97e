// The record of one trade cycle: one submission attempt of one order, from the trade decision to
// its accounting.
//
// A `SettlementCycle` behaves as a string-keyed mapping of JSON values, but every settlement value
// has exactly one owner: it is stored once, in one of the three owner stores (observations,
// assessments, recovery) of the cycle's `TradeSettlementState`, at its address (section, key after
// the alias table). The cycle and its four nested sections (`settlement_controller`,
// `settlement_freshness`, `post_placement_balance_collection`, `page_liveness`) are write-through
// views on those stores; the five closed-card keys shared by the controller and the cycle are one
// value seen through both. Keys no table lists for a section (trade_id, timings, price_trace, ...)
// live in that view alone.
//
// Handles: `SettlementCycle`, `SettlementRecord` and `TradeSettlementState` are references to a
// shared object, as a record is in the program's other components: copying a handle never copies
// the record. `snapshot()` gives a plain JSON copy; `SettlementCycle::clone()` the deep, detached
// copy. Reading a section key of a cycle through `at`/`get` gives the section's plain content;
// `section()` gives the live section record.
//
// A section record attached to a cycle stays live until it is retired (its key replaced or
// deleted); then it keeps its values as detached evidence on a private state of its own.
//
// Thread safety: every record carries one mutex, shared by the cycle, its state and every section
// record it ever created (retired ones included), held for each single operation: a read, a write,
// an update, a snapshot. So the UI thread's reconciliation-pause alert may write
// `reconciliation_pause_gui_state` and `reconciliation_pause_notification_state` into the cycle the
// worker is using; each operation sees the record whole. A sequence of operations is not atomic:
// the worker remains the one writer of everything else. The mutex is re-entrant only within one
// operation's own internals; never call into a record from code that holds another record's lock.
//
// In-place access: `view` and `edit` hand a callback the stored value itself, under the record's
// lock, for one call: nothing is copied in or out. The reference is good only inside the callback
// and must not be kept. The callback must not call into the cycle or any of its sections (such a
// call throws std::logic_error: it could move or drop the very value being looked at), nor into
// another record (lock order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

class SubmittedTradeIdentity;

namespace settlement_detail {
struct RecordNode;
struct StateData;
}  // namespace settlement_detail

// A callback lent to one in-place access: it refers to the caller's callable, which outlives the
// call; nothing allocated, nothing kept.
template <class Arg>
class InPlaceCall {
public:
    template <class Callable>
        requires std::is_invocable_v<Callable&, Arg> && (!std::is_same_v<std::remove_cvref_t<Callable>, InPlaceCall>)
    InPlaceCall(Callable&& callable)  // NOLINT(google-explicit-constructor): taken as a lambda
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Arg arg) { (*static_cast<std::remove_reference_t<Callable>*>(object))(arg); }) {}
    void operator()(Arg arg) const { call_(object_, arg); }

private:
    void* object_;
    void (*call_)(void*, Arg);
};

// A missing key (the message is the key), and "popitem(): dictionary is empty".
class SettlementKeyError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// A live section record offered where only a plain mapping may go.
class SettlementTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class SettlementOwner { observations, assessments, recovery };

// "observations", "assessments" or "recovery".
std::string_view settlement_owner_name(SettlementOwner owner);

// Where an owned value is stored: its section and key after the alias table. Both views point
// into the static key tables, so an address stays valid for the whole run.
struct SettlementAddress {
    std::string_view section;
    std::string_view key;
    friend bool operator==(const SettlementAddress&, const SettlementAddress&) = default;
};

// One section's keys, each with its owner, in table order (observations, assessments, recovery).
class SettlementKeyTable {
public:
    // Built from three whitespace-separated key lists, one per owner. A key listed twice throws
    // std::invalid_argument "Duplicate settlement owner: {key}".
    SettlementKeyTable(std::string_view observations, std::string_view assessments, std::string_view recovery);
    SettlementKeyTable(const SettlementKeyTable&) = delete;
    SettlementKeyTable& operator=(const SettlementKeyTable&) = delete;
    SettlementKeyTable(SettlementKeyTable&&) noexcept = default;
    SettlementKeyTable& operator=(SettlementKeyTable&&) noexcept = default;

    std::optional<SettlementOwner> owner(std::string_view key) const;
    std::optional<std::size_t> index(std::string_view key) const;
    bool contains(std::string_view key) const { return index(key).has_value(); }
    std::size_t size() const { return keys_.size(); }
    // In table order; the texts live as long as the table.
    const std::vector<std::string>& keys() const { return keys_; }
    SettlementOwner owner_at(std::size_t index) const { return owners_[index]; }

private:
    std::vector<std::string> keys_;
    std::vector<SettlementOwner> owners_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The one builder of a key table (the constructor above).
SettlementKeyTable build_settlement_fields(std::string_view observations, std::string_view assessments,
                                           std::string_view recovery);

// The five key tables, built when the program loads; a duplicate stops the load. Not for use by
// other objects' static initialisation.
extern const SettlementKeyTable CYCLE_FIELDS;       // 113 keys
extern const SettlementKeyTable CONTROLLER_FIELDS;  // 53 keys
extern const SettlementKeyTable FRESHNESS_FIELDS;   // 23 keys
extern const SettlementKeyTable COLLECTION_FIELDS;  // 8 keys
extern const SettlementKeyTable LIVENESS_FIELDS;    // 10 keys

// The section names, the cycle's own first.
inline constexpr std::string_view SETTLEMENT_CYCLE_SECTION = "cycle";
inline constexpr std::array<std::string_view, 5> SETTLEMENT_SECTION_NAMES = {
    "cycle", "settlement_controller", "settlement_freshness", "post_placement_balance_collection", "page_liveness"};

// The section table: a section's key table, or null for a name that is no section.
const SettlementKeyTable* settlement_section_fields(std::string_view section);

// The alias table: the cycle address of (`settlement_controller`, key) for the five closed-card
// keys; nothing for every other pair.
std::optional<SettlementAddress> settlement_alias(std::string_view section, std::string_view key);

// The projection table: every (section, key) view of an address (two for an alias, else one);
// empty for a pair that is no address.
const std::vector<SettlementAddress>& settlement_projections(SettlementAddress address);

// A read-only view of one owner store, keyed by address. Each call takes the record's lock.
class SettlementStoreView {
public:
    SettlementOwner owner() const { return owner_; }
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    bool contains(SettlementAddress address) const;
    // A copy of the stored value, or nothing.
    std::optional<nlohmann::ordered_json> find(SettlementAddress address) const;
    // The stored addresses, in table order.
    std::vector<SettlementAddress> addresses() const;

private:
    friend class TradeSettlementState;
    SettlementStoreView(std::shared_ptr<settlement_detail::StateData> state, SettlementOwner owner)
        : state_(std::move(state)), owner_(owner) {}
    std::shared_ptr<settlement_detail::StateData> state_;
    SettlementOwner owner_;
};

// The owner stores of one cycle and the registry of the section records that show them.
class TradeSettlementState {
public:
    struct Location {
        SettlementOwner owner;
        SettlementAddress address;
    };

    // The owner and address of (section, key) after the alias table; nothing for an unowned key.
    std::optional<Location> location(std::string_view section, std::string_view key) const;
    // The stored value; nothing when the key is unowned or not stored.
    std::optional<nlohmann::ordered_json> read(std::string_view section, std::string_view key) const;
    nlohmann::ordered_json read(std::string_view section, std::string_view key,
                                const nlohmann::ordered_json& fallback) const;
    // Owned key: stores the value and shows it in every registered view of its address; true.
    // Unowned key: nothing; false.
    bool write(std::string_view section, std::string_view key, nlohmann::ordered_json value);
    // Owned key: drops the value from its store and from every view of its address; true.
    bool remove(std::string_view section, std::string_view key);

    SettlementStoreView observations() const { return {data_, SettlementOwner::observations}; }
    SettlementStoreView assessments() const { return {data_, SettlementOwner::assessments}; }
    SettlementStoreView recovery() const { return {data_, SettlementOwner::recovery}; }

    // True when both handles name the same state.
    bool is(const TradeSettlementState& other) const { return data_ == other.data_; }

private:
    friend class SettlementRecord;
    friend struct settlement_detail::RecordNode;
    explicit TradeSettlementState(std::shared_ptr<settlement_detail::StateData> data) : data_(std::move(data)) {}
    std::shared_ptr<settlement_detail::StateData> data_;
};

// A section record: a string-keyed mapping bound to one state and one section. Values are JSON.
class SettlementRecord {
public:
    std::string_view section() const;
    // The state this record currently shows (a retired record's private one).
    TradeSettlementState settlement() const;

    // Read by key: the stored value of an owned key, else the record's own value; throws
    // SettlementKeyError when absent. On a cycle, a section key gives the section's plain content
    // and an identity its `as_dict`.
    nlohmann::ordered_json at(std::string_view key) const;
    nlohmann::ordered_json get(std::string_view key, const nlohmann::ordered_json& fallback = nullptr) const;
    // Read by key, nothing when absent: one locked step where `contains` then `at` would be two.
    std::optional<nlohmann::ordered_json> find(std::string_view key) const;
    // As `find`, but a mapping (a section's content included) comes cut to those of `fields` it
    // holds, the rest never copied; any other value comes whole. No fields: the value whole.
    std::optional<nlohmann::ordered_json> find_fields(std::string_view key, std::span<const std::string_view> fields) const;
    // The value under `key` read in place (see In-place access): `read` is called once with it and
    // true returned; false, `read` not called, when absent. A section and an identity pass what a
    // read by key gives (a section's content as a copy: a section is no single stored value).
    bool view(std::string_view key, InPlaceCall<const nlohmann::ordered_json&> read) const;
    // The value under `key` changed in place (see In-place access): `change` is called once with
    // it, every view of its address showing the result, and true returned; false, `change` not
    // called, when absent. A cycle's section key and an identity hold no plain value: they throw
    // SettlementTypeError (a section is changed through its own record). A change that throws
    // leaves the value as far as it got.
    bool edit(std::string_view key, InPlaceCall<nlohmann::ordered_json&> change);
    // Write by key: an owned key goes to its store and every view of its address; an unowned key
    // stays in this record. On a cycle a section key attaches a copy of a mapping as a live section
    // (retiring the one it replaces) and keeps any other value as it is.
    void set(std::string_view key, nlohmann::ordered_json value);
    // Delete by key; throws SettlementKeyError when absent. A cycle's section key retires the section.
    void erase(std::string_view key);
    bool contains(std::string_view key) const;
    // Keys in insertion order.
    std::vector<std::string> keys() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Each key of a JSON object written by key, in order (std::invalid_argument for a non-object).
    // A mapping handed over (a temporary) gives up its values instead of having them copied.
    void update(const nlohmann::ordered_json& mapping);
    void update(nlohmann::ordered_json&& mapping);
    void update(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& pairs);
    // Merge-assign: update, then the record.
    SettlementRecord& operator|=(const nlohmann::ordered_json& mapping);
    // Writes the fallback when absent, then reads the key back.
    nlohmann::ordered_json setdefault(std::string_view key, const nlohmann::ordered_json& fallback = nullptr);
    // Removes and returns the value; without a fallback a missing key throws SettlementKeyError.
    nlohmann::ordered_json pop(std::string_view key);
    nlohmann::ordered_json pop(std::string_view key, const nlohmann::ordered_json& fallback);
    // Removes and returns the last key and value; throws SettlementKeyError
    // "popitem(): dictionary is empty" on an empty record.
    std::pair<std::string, nlohmann::ordered_json> popitem();
    // Deletes every key by the delete rule.
    void clear();

    // The record copied into a plain mapping, keys in insertion order: nested sections as plain
    // objects, an identity as its `as_dict`. A deep copy; never live.
    nlohmann::ordered_json snapshot() const;

    // True when both handles name the same record object.
    bool is(const SettlementRecord& other) const { return node_ == other.node_; }

protected:
    explicit SettlementRecord(std::shared_ptr<settlement_detail::RecordNode> node) : node_(std::move(node)) {}
    std::shared_ptr<settlement_detail::RecordNode> node_;

private:
    friend struct settlement_detail::RecordNode;
    friend class SettlementCycle;
};

// The record of one trade cycle: the section record of section `cycle`, owning a fresh state.
class SettlementCycle : public SettlementRecord {
public:
    // An empty cycle.
    SettlementCycle();
    // A cycle holding the initial mapping's keys, each written by key in order (section keys
    // included). std::invalid_argument for a non-object.
    explicit SettlementCycle(const nlohmann::ordered_json& initial);

    using SettlementRecord::set;
    // Attaching a section record: the very object already held under the key is a no-op; any other
    // (live on any cycle, or retired) throws SettlementTypeError, the cycle unchanged.
    void set(std::string_view key, const SettlementRecord& record);
    // Holds an identity as a value under `key` (normally `submitted_trade_identity`).
    void set(std::string_view key, const SubmittedTradeIdentity& identity);

    // The live section record under a section key; nothing when the key is absent or holds no
    // section (null, say).
    std::optional<SettlementRecord> section(std::string_view key) const;
    // setdefault for a section key: attaches a copy of `fallback` when the key is absent, then the
    // live section record; nothing when the key holds something else.
    std::optional<SettlementRecord> setdefault_section(std::string_view key,
                                                       const nlohmann::ordered_json& fallback =
                                                           nlohmann::ordered_json::object());

    // The identity held under `submitted_trade_identity`, or null.
    std::shared_ptr<const SubmittedTradeIdentity> submitted_trade_identity() const;

    // The deep copy: a new cycle whose sections are live on its own state, every owned value
    // stored there, the identity carried as a value; shares nothing with this one.
    SettlementCycle clone() const;

    // True when `key` is one of the four keys a section attaches under.
    static bool is_section_key(std::string_view key);

private:
    explicit SettlementCycle(std::shared_ptr<settlement_detail::RecordNode> node) : SettlementRecord(std::move(node)) {}
};

}  // namespace varnix
