/*
 * Holds the settlement facts of a trade cycle once each and shows them through dictionary-like
 * records, one for the cycle and one for each section attached to it. Static key tables give a
 * listed key a fixed address and an owner; a few controller keys share the cycle key's address, so
 * a write through either record appears in both. Records keep unlisted keys themselves. Calls that
 * touch stored values take the group's lock and pass to the record node, which writes listed keys
 * through the shared state. Replacing or erasing a section detaches its record with a private copy
 * of the content.
 */
#include "trading/session/settlement_cycle.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "foundation/record_fields.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Key tables

namespace {

// Cuts the text at runs of whitespace, so the tables below can be laid out over several indented
// lines. Blanks at either end give no empty word: for "a  b " the words are a and b, and the last
// pass finds end equal to at and adds nothing.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        // isspace is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char.
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        std::size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        if (end > at) {
            words.emplace_back(text.substr(at, end - at));
        }
        at = end;
    }
    return words;
}

}  // namespace

std::string_view settlement_owner_name(SettlementOwner owner) {
    switch (owner) {
        case SettlementOwner::observations:
            return "observations";
        case SettlementOwner::assessments:
            return "assessments";
        case SettlementOwner::recovery:
            return "recovery";
    }
    // Reached only by a value outside the enumerators handled above.
    return "recovery";
}

// Joins the three lists into one, in the order observations, assessments, recovery. keys_ and
// owners_ stay parallel, so a key's position also finds its owner. A key may appear once across
// the three lists; a repeat throws, and for the static tables below that would end the program at
// start-up.
SettlementKeyTable::SettlementKeyTable(std::string_view observations, std::string_view assessments,
                                       std::string_view recovery) {
    const std::pair<std::string_view, SettlementOwner> lists[] = {{observations, SettlementOwner::observations},
                                                                  {assessments, SettlementOwner::assessments},
                                                                  {recovery, SettlementOwner::recovery}};
    for (const auto& [list, owner] : lists) {
        for (auto& word : split_words(list)) {
            if (std::find(keys_.begin(), keys_.end(), word) != keys_.end()) {
                throw std::invalid_argument("Duplicate settlement owner: " + word);
            }
            keys_.push_back(std::move(word));
            owners_.push_back(owner);
        }
    }
    // Views into keys_, whose buffer never moves again.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        index_.emplace(keys_[i], i);
    }
}

std::optional<SettlementOwner> SettlementKeyTable::owner(std::string_view key) const {
    const auto found = index(key);
    return found ? std::optional(owners_[*found]) : std::nullopt;
}

// The position returned here also indexes a section's slot_address and a record's shown stamps, so
// one number links a key's name, owner, address and place in the insertion order.
std::optional<std::size_t> SettlementKeyTable::index(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? std::nullopt : std::optional(it->second);
}

// The table is constructed directly in the caller's object, with no copy or move, so the views in
// index_ keep pointing into that same object's keys_.
SettlementKeyTable build_settlement_fields(std::string_view observations, std::string_view assessments,
                                           std::string_view recovery) {
    return SettlementKeyTable(observations, assessments, recovery);
}

// The list a key stands in decides its owner, and its place decides its index. A key that is in no
// list can still be set on the cycle, but then the record keeps it by itself: it has no address,
// and the state and the owner stores do not see it. For the keys in kAliasKeys the owner given
// here also holds for the controller's spelling.
const SettlementKeyTable CYCLE_FIELDS = build_settlement_fields(
    R"(active_configuration_before active_configuration_after recovered_active_configuration
       pre_submission_page_liveness_snapshot click_evidence order_acknowledgement submission_intent
       logical_trade_id previous_submission_attempt_id pre_trade_balance_read_count
       pre_trade_balance_readings pre_trade_balance_source payout_percentage_captured_at
       payout_percentage_source history_baseline history_baseline_source actual_post_placement_balance
       post_placement_balance_read_count post_placement_balance_readings post_placement_balance_sampled_at
       placement_deduction_evidence placement_deduction_observed_at latest_valid_balance
       latest_valid_balance_at balance_observations balance_reconciliation_observations last_balance_read
       last_balance_read_at settlement_balance_observation closed_card_evidence closed_card_post_balance
       broker_balance actual_final_balance post_accounting_balance_candidate chain_endpoint_balance
       chain_endpoint_reestablished_at)",
    R"(pre_trade_balance_status post_placement_balance_status post_placement_balance_evidence
       post_placement_balance_stabilization placement_deduction_observed trade_submission_confirmation
       balance_evidence_state submission_state last_balance_read_status acceptance_status outcome_status
       settlement_validation candidate_outcome historical_settlement_candidate closed_card_attribution
       closed_card_confirmed_outcome settlement_identity_conflict history_confirmed_outcome
       history_confirmed_trade_id trade_integrity trade_integrity_state trade_integrity_reason trade_result
       outcome result_verified result_source result_verification payout profit trade_result_payout
       trade_result_profit price_trace_outcome final_balance_status final_balance_trusted
       final_reconciliation_state expected_broker_balance broker_balance_delta broker_net_session_result
       post_accounting_expected_balance precomputed_config precomputed_outcomes precomputed_verified
       precomputed_verification selected_outcome_state balance_chain_endpoint)",
    R"(action phase lifecycle_phase expected_expiry_reached_at post_expiry_started_monotonic
       closed_card_acquisition closed_history_recovery_required platform_recovery recovery_epoch
       recovery_exit_reason recovery_status submission_recovery page_unavailable_recovery
       broker_balance_reconciliation broker_balance_reconciliation_wait_started_at reconciliation_wait_reason
       reconciliation_pause_gui_state reconciliation_pause_notification_state
       settlement_requires_confirmation manual_reconciliation_attempt accounting_applied
       balance_chain_advanced balance_chain_invalidated chain_endpoint_reestablishment_required
       _last_trade_balance_log_monotonic _last_trade_balance_poll_monotonic deferred_post_submission_events
       submission_attempt submission_attempt_limit submission_attempt_journaled submission_retry_status
       submission_retry_preparation)");

// Repeats the keys of kAliasKeys so that the controller record shows them. For those the entry
// here supplies only a name and a position; address and owner come from CYCLE_FIELDS.
const SettlementKeyTable CONTROLLER_FIELDS = build_settlement_fields(
    R"(closed_card_evidence closed_card_fingerprint closed_card_post_balance history_latest
       history_latest_fingerprint)",
    R"(closed_card_attribution closed_card_confirmed_outcome closed_card_trade_id
       closed_card_validated_monotonic verified_at verified_source history_verification)",
    R"(state attempts last_checked_at last_evidence last_settlement_validation closed_card_acquisition
       closed_card_acquisition_attempts closed_card_resolution_attempts closed_card_attempt_history
       closed_card_blocker closed_card_context_recovery_attempted closed_card_invalidation_reason closed_card_win_check
       closed_card_last_acquired_signature closed_card_last_failure_signature
       closed_card_last_rejected_signature closed_card_no_progress_attempts closed_card_post_balance_signature
       closed_card_recovery_exhausted closed_card_recovery_limit closed_card_reuse_logged
       closed_card_seen_evidence closed_recovery_started_monotonic last_closed_card_recovery_monotonic
       last_closed_card_refresh_monotonic closed_card_refresh_attempts closed_validation_active
       closed_validation_purpose closed_validation_status closed_validation_exhausted_logged
       closed_validation_page_unavailable_interruptions closed_recovery_active_elapsed_seconds
       closed_recovery_active_started_monotonic closed_recovery_remaining_seconds closed_recovery_suspended
       closed_recovery_suspended_at_monotonic closed_recovery_suspension_reason
       closed_recovery_last_suspension last_closed_card_recovery_active_seconds
       last_closed_card_refresh_active_seconds closed_trades_resting_view_ready
       closed_view_failure_signature)");

// closed_card_fingerprint and closed_card_validated_monotonic also stand in the controller table,
// but an equal name shares nothing by itself. They are not in kAliasKeys, so the two sections hold
// separate values for them.
const SettlementKeyTable FRESHNESS_FIELDS = build_settlement_fields(
    R"(balance_epoch balance_freshness_provenance balance_observed_at balance_observed_monotonic
       balance_read_context balance_signal_epoch balance_signal_monotonic balance_source_generation
       balance_source_reacquired_at balance_source_reacquired_monotonic balance_trade_id
       latest_proven_live_at latest_proven_live_monotonic closed_card_fingerprint stale_detected_at)",
    R"(balance_evidence_invalidated current_epoch_stale post_expiry_confirmed post_expiry_epoch
       closed_card_attributed closed_card_validated_monotonic)",
    R"(epoch context_invalidation_reason)");

// Indexes run on across the lists: readings is 0, started_monotonic is 2, stable is 3 and mode is
// 5.
const SettlementKeyTable COLLECTION_FIELDS =
    build_settlement_fields("readings sampled_at started_monotonic", "stable stabilization",
                            "mode awaiting_evidence_logged integrity_validated");

// The word recovery in the third list is an ordinary key of this section. It belongs to the
// recovery owner because of the list it stands in, not because of its name.
const SettlementKeyTable LIVENESS_FIELDS = build_settlement_fields(
    "before_snapshot after_snapshot stale_snapshot fresh_snapshot confirmation_checks",
    "status initial_comparison", "recovery recovery_attempts retry_count");

namespace settlement_detail {
namespace {

constexpr std::size_t kSectionCount = SETTLEMENT_SECTION_NAMES.size();
// These positions have to agree with the order of SETTLEMENT_SECTION_NAMES and with the fields
// array filled in Tables; a reordering in one place must be made in the others.
constexpr std::size_t kCycle = 0;
constexpr std::size_t kController = 1;
// One past the last section, so a plain less-than test against the section count rejects an
// unknown name.
constexpr std::size_t kNoSection = kSectionCount;

// Controller keys that are a second spelling of the cycle key of the same name. Each one must be
// listed in both CYCLE_FIELDS and CONTROLLER_FIELDS: the Tables constructor dereferences the cycle
// lookup without a check.
constexpr std::array<std::string_view, 5> kAliasKeys = {"closed_card_acquisition", "closed_card_evidence",
                                                        "closed_card_attribution",
                                                        "closed_card_confirmed_outcome", "closed_card_post_balance"};

std::size_t section_id(std::string_view section) {
    for (std::size_t i = 0; i < kSectionCount; ++i) {
        if (SETTLEMENT_SECTION_NAMES[i] == section) {
            return i;
        }
    }
    return kNoSection;
}

// One place where an address can be seen: a section, and the key's position in that section's
// table.
struct View {
    std::size_t section;
    std::size_t index;
};

// What is known of one stored value. address is its canonical spelling, which for an aliased key
// is the cycle's. views and projections describe the same places in the same order, as positions
// for fast updates and as names for callers. A plain key has one entry in each;
// closed_card_evidence has two, the cycle's before the controller's.
struct AddressInfo {
    SettlementAddress address;
    SettlementOwner owner;
    std::vector<View> views;
    std::vector<SettlementAddress> projections;
};

// The alias and projection tables, and for each section key the id of its address.
struct Tables {
    std::array<const SettlementKeyTable*, kSectionCount> fields{};
    std::vector<AddressInfo> addresses;
    // Indexed by section and then by key position; the result indexes addresses and the values of
    // a StateData.
    std::array<std::vector<std::size_t>, kSectionCount> slot_address;

    // Works in three passes that must keep this order: give each key that is not an alias a new
    // address, point the alias slots at the cycle's addresses, then collect for each address the
    // places that show it.
    Tables() {
        fields = {&CYCLE_FIELDS, &CONTROLLER_FIELDS, &FRESHNESS_FIELDS, &COLLECTION_FIELDS, &LIVENESS_FIELDS};
        for (std::size_t s = 0; s < kSectionCount; ++s) {
            const auto& table = *fields[s];
            slot_address[s].resize(table.size());
            for (std::size_t i = 0; i < table.size(); ++i) {
                const std::string_view key = table.keys()[i];
                if (s == kController && is_alias(key)) {
                    continue;  // takes the cycle key's address below
                }
                slot_address[s][i] = addresses.size();
                addresses.push_back({{SETTLEMENT_SECTION_NAMES[s], key}, table.owner_at(i), {}, {}});
            }
        }
        // Until this pass an alias slot still holds the 0 from resize, which is the address of the
        // first cycle key. Building the views earlier would tie the aliases to that wrong value.
        for (std::size_t i = 0; i < fields[kController]->size(); ++i) {
            const std::string_view key = fields[kController]->keys()[i];
            if (is_alias(key)) {
                slot_address[kController][i] = slot_address[kCycle][*CYCLE_FIELDS.index(key)];
            }
        }
        // Sections are walked in ascending order, so the cycle's view of an aliased address is
        // listed ahead of the controller's.
        for (std::size_t s = 0; s < kSectionCount; ++s) {
            for (std::size_t i = 0; i < fields[s]->size(); ++i) {
                auto& info = addresses[slot_address[s][i]];
                info.views.push_back({s, i});
                info.projections.push_back({SETTLEMENT_SECTION_NAMES[s], fields[s]->keys()[i]});
            }
        }
    }

    static bool is_alias(std::string_view key) {
        return std::find(kAliasKeys.begin(), kAliasKeys.end(), key) != kAliasKeys.end();
    }

    // The address id of (section, key), or nothing for an unowned key.
    std::optional<std::size_t> address_of(std::size_t section, std::string_view key) const {
        // Catches kNoSection, so callers can pass the result of section_id on without testing it
        // first.
        if (section >= kSectionCount) {
            return std::nullopt;
        }
        const auto index = fields[section]->index(key);
        return index ? std::optional(slot_address[section][*index]) : std::nullopt;
    }
};

// Must stay below the key tables. Objects in one translation unit are initialized in the order of
// their definitions, and the constructor reads those tables.
const Tables kTables;

}  // namespace

// The record group's lock, with the mark of an in-place access under way: the one thread that
// holds the lock then may not enter the group again (the value it is looking at could move).
struct RecordMutex {
    // Recursive because calls nest on one thread: setdefault_section calls section while it holds
    // the lock, and a section node destroyed during a write locks again in its destructor.
    std::recursive_mutex mutex;
    bool in_place = false;  // guarded by `mutex`

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
};
using Mutex = RecordMutex;

// Every operation's lock: refuses to enter a group whose value is being accessed in place.
class Lock {
public:
    // Another thread waits at lock() until the access is over, so a thread that gets past it and
    // still finds in_place set must be the one running the callback. That call is refused with a
    // logic_error, because a write could replace the very value the callback holds by reference.
    explicit Lock(RecordMutex& lock) : lock_(lock) {
        lock_.lock();
        if (lock_.in_place) {
            // The destructor does not run for an object whose constructor throws, so the lock
            // taken above has to be released by hand.
            lock_.unlock();
            throw std::logic_error("a settlement record was entered during an in-place access of its own cycle");
        }
    }
    ~Lock() { lock_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    RecordMutex& lock_;
};

// Held for the callback of one in-place access (inside a Lock): marks the group and clears the
// mark before the lock is let go, also when the callback throws.
class InPlaceMark {
public:
    // Construct this after the Lock in the same scope. Locals are destroyed in reverse order, so
    // the mark is cleared while the mutex is still held and no other thread can see it set.
    explicit InPlaceMark(RecordMutex& lock) : lock_(lock) { lock_.in_place = true; }
    ~InPlaceMark() { lock_.in_place = false; }
    InPlaceMark(const InPlaceMark&) = delete;
    InPlaceMark& operator=(const InPlaceMark&) = delete;

private:
    RecordMutex& lock_;
};

// An unowned value of a record: a JSON value, a section record held under a cycle's section key,
// or an identity.
struct Entry {
    // Only one of the three forms counts at a time: section if set, else identity if set, else
    // value. The setters reset the other pointers when they store a new form. The stamp gives the
    // key its place in the insertion order and is kept when the value is replaced.
    std::uint64_t stamp = 0;
    Json value;
    std::shared_ptr<RecordNode> section;
    std::shared_ptr<const SubmittedTradeIdentity> identity;
};

// Together with std::equal_to<> this lets the map be searched with a string_view, without building
// a std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The shared values of one cycle and its attached sections, or the private ones of a detached
// section. Each state has room for the full set of addresses, whichever sections are attached.
struct StateData {
    explicit StateData(std::shared_ptr<Mutex> lock) : mutex(std::move(lock)), values(kTables.addresses.size()) {}

    std::shared_ptr<Mutex> mutex;
    // An empty optional means absent. A stored JSON null is a present value, so it is counted,
    // listed and shown.
    std::vector<std::optional<Json>> values;             // by address id
    // Raw pointers that own nothing. Nodes hold the state by shared_ptr, so owning pointers here
    // would keep both alive forever; a node takes itself out in its destructor.
    std::array<RecordNode*, kSectionCount> views{};      // the live record of each section

    bool write(std::size_t address, Json value);
    bool remove(std::size_t address);
};

// The working part behind the record handles. Its methods take no lock of their own, apart from
// the destructor, so callers hold the group lock. That is also what lets view and edit use them
// while the group is marked in place, when a new Lock would throw.
struct RecordNode {
    // Does not register the node with the state. Until attach_to has run, writes made through
    // other records do not reach its shown stamps.
    RecordNode(std::shared_ptr<Mutex> lock, std::shared_ptr<StateData> data, std::size_t section_id)
        : mutex(std::move(lock)), state(std::move(data)), section(section_id),
          shown(kTables.fields[section_id]->size(), 0) {}
    ~RecordNode() {
        // A plain lock: a destructor does not throw.
        const std::lock_guard<Mutex> lock(*mutex);
        // Clears the entry only if it is this node's own, so that a later write does not go
        // through a dangling pointer and another node registered for the section is left alone.
        if (state && state->views[section] == this) {
            state->views[section] = nullptr;
        }
    }
    RecordNode(const RecordNode&) = delete;
    RecordNode& operator=(const RecordNode&) = delete;

    std::shared_ptr<Mutex> mutex;     // fixed for the node's life
    std::shared_ptr<StateData> state;  // a retired node gets a private one
    std::size_t section;
    std::vector<std::uint64_t> shown;  // per key of the section's table: its insertion stamp, 0 = absent
    std::size_t shown_count = 0;
    // Entries for keys outside the section's table. The setters test for an owned key first, so an
    // owned key never gets an entry here.
    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> own;
    // Starts at 1 because 0 in shown means absent.
    std::uint64_t next_stamp = 1;

    bool is_cycle() const { return section == kCycle; }

    // A key that is already shown keeps its stamp, so overwriting does not move it. After a hide
    // it gets a fresh one: with a at 1 and b at 2, hiding a and showing it again gives a the stamp
    // 3, and the order becomes b, a.
    void show(std::size_t index) {
        if (shown[index] == 0) {
            shown[index] = next_stamp++;
            ++shown_count;
        }
    }
    // Does nothing for a key that is already hidden. erase relies on this, since removing the
    // value has usually hidden the key before.
    void hide(std::size_t index) {
        if (shown[index] != 0) {
            shown[index] = 0;
            --shown_count;
        }
    }

    // Creates the live record of `section_id` on `data`: registered, loaded with what the state
    // holds for the section, then given the initial values by the write rule.
    static std::shared_ptr<RecordNode> create(const std::shared_ptr<Mutex>& lock,
                                              const std::shared_ptr<StateData>& data, std::size_t section_id,
                                              Json initial) {
        auto node = std::make_shared<RecordNode>(lock, data, section_id);
        // Registered before loading, so that each write finds this node among the views and stamps
        // the key at once, in the order of the initial record. Attaching afterwards would stamp
        // the keys in table order instead.
        node->attach_to(data);
        node->load(std::move(initial));
        return node;
    }

    // Shows what the state already holds for this section. A new controller record therefore
    // starts with the aliased values the cycle has, before its own initial values are written.
    // Stamps are given in table order here, as the state keeps no insertion order.
    void attach_to(const std::shared_ptr<StateData>& data) {
        state = data;
        state->views[section] = this;
        const auto& slots = kTables.slot_address[section];
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (state->values[slots[i]]) {
                show(i);
            }
        }
    }

    // Goes through set for each member, so sections, aliases and unowned keys are treated as in a
    // single write. Anything but an object is ignored and leaves the record as it was.
    void load(Json initial) {
        if (initial.is_object()) {
            for (auto& [key, value] : initial.items()) {
                set(key, std::move(value));
            }
        }
    }

    std::optional<std::size_t> owned_index(std::string_view key) const {
        return kTables.fields[section]->index(key);
    }

    // Reads an owned key from the shared state, whichever record wrote it. An owned key without a
    // value falls through to own, finds nothing there and gives nullopt. The result is a copy, so
    // it stays valid after the lock is released.
    std::optional<Json> find(std::string_view key) const {
        if (const auto index = owned_index(key)) {
            const auto& stored = state->values[kTables.slot_address[section][*index]];
            if (stored) {
                return *stored;
            }
        }
        const auto it = own.find(key);
        if (it == own.end()) {
            return std::nullopt;
        }
        return entry_json(it->second);
    }

    // Like find, but copies only the named members of an object. The result follows the order of
    // fields, not that of the record, and leaves out members that are missing. A value that is not
    // an object comes back whole, and an empty field list means the full value.
    std::optional<Json> find_fields(std::string_view key, std::span<const std::string_view> fields) const {
        if (fields.empty()) {
            return find(key);
        }
        // The cut gets its room first: an ordered record that outgrows its room copies what it holds.
        const auto cut = [fields](const Json& value) {
            if (!value.is_object()) {
                return value;
            }
            Json out = object_with_room(fields.size());
            for (const std::string_view field : fields) {
                if (const auto found = value.find(field); found != value.end()) {
                    out[std::string(field)] = *found;
                }
            }
            return out;
        };
        if (const auto index = owned_index(key)) {
            const auto& stored = state->values[kTables.slot_address[section][*index]];
            if (stored) {
                return cut(*stored);
            }
        }
        const auto it = own.find(key);
        if (it == own.end()) {
            return std::nullopt;
        }
        const Entry& entry = it->second;
        // Reads the wanted fields one by one from the section, which avoids a snapshot of the
        // whole record just to cut it down.
        if (entry.section) {
            Json out = object_with_room(fields.size());
            for (const std::string_view field : fields) {
                if (auto value = entry.section->find(field)) {
                    out[std::string(field)] = std::move(*value);
                }
            }
            return out;
        }
        if (entry.identity) {
            return cut(entry.identity->as_dict());
        }
        return cut(entry.value);
    }

    // Called with the group marked in place (see InPlaceMark).
    bool view(std::string_view key, InPlaceCall<const Json&> read) const {
        if (const auto index = owned_index(key)) {
            const auto& stored = state->values[kTables.slot_address[section][*index]];
            if (stored) {
                read(*stored);
                return true;
            }
        }
        const auto it = own.find(key);
        if (it == own.end()) {
            return false;
        }
        const Entry& entry = it->second;
        if (entry.section) {
            // A section has no single JSON value to refer to, so the callback gets a temporary
            // snapshot. A reference to it must not be kept after the callback returns.
            const Json content = entry.section->snapshot();
            read(content);
        } else if (entry.identity) {
            read(entry.identity->as_dict());
        } else {
            read(entry.value);
        }
        return true;
    }

    // Called with the group marked in place. An owned value changes in its store, which every view
    // of its address shows: they already show it, as it is stored.
    bool edit(std::string_view key, InPlaceCall<Json&> change) {
        if (const auto index = owned_index(key)) {
            auto& stored = state->values[kTables.slot_address[section][*index]];
            if (stored) {
                // No call to StateData::write is needed: a stored value already has its stamp in
                // the registered views, and changing it in place alters neither presence nor
                // order.
                change(*stored);
                return true;
            }
        }
        const auto it = own.find(key);
        if (it == own.end()) {
            return false;
        }
        Entry& entry = it->second;
        // A section key's plain value would turn into a section only through a write.
        if (entry.section || entry.identity || (is_cycle() && SettlementCycle::is_section_key(key))) {
            throw SettlementTypeError("Cannot change " + std::string(key) +
                                      " in place: it holds a live settlement namespace or a frozen identity");
        }
        change(entry.value);
        return true;
    }

    static Json entry_json(const Entry& entry) {
        if (entry.section) {
            return entry.section->snapshot();
        }
        if (entry.identity) {
            return entry.identity->as_dict();
        }
        return entry.value;
    }

    // Asks the stamps and not the value, so a key that holds JSON null is still contained.
    bool contains(std::string_view key) const {
        if (const auto index = owned_index(key); index && shown[*index] != 0) {
            return true;
        }
        return own.find(key) != own.end();
    }

    // Finds the entry or makes one, and stamps only a new one. Replacing a section or an identity
    // under an existing key therefore keeps the key's position.
    Entry& own_slot(std::string_view key) {
        auto it = own.find(key);
        if (it == own.end()) {
            it = own.emplace(std::string(key), Entry{}).first;
            it->second.stamp = next_stamp++;
        }
        return it->second;
    }

    // Chooses the place for a value. A listed key goes to the shared state, a section key on the
    // cycle becomes a live section record, and any other key is kept in this record. Only the last
    // case has to clear the old section and identity here, as attach_section does that for the
    // second.
    void set(std::string_view key, Json value) {
        if (const auto index = owned_index(key)) {
            state->write(kTables.slot_address[section][*index], std::move(value));
            return;
        }
        if (is_cycle() && SettlementCycle::is_section_key(key)) {
            attach_section(key, std::move(value));
            return;
        }
        Entry& slot = own_slot(key);
        slot.value = std::move(value);
        slot.section.reset();
        slot.identity.reset();
    }

    void set_identity(std::string_view key, std::shared_ptr<const SubmittedTradeIdentity> identity) {
        if (owned_index(key)) {
            // An owned key holds plain values only; the identity goes in as its record.
            set(key, identity->as_dict());
            return;
        }
        // An identity may replace a section. The section has to be detached first, or its values
        // would stay in the cycle's state with no record showing them.
        if (is_cycle() && SettlementCycle::is_section_key(key)) {
            retire(key);
        }
        Entry& slot = own_slot(key);
        slot.value = nullptr;
        slot.section.reset();
        slot.identity = std::move(identity);
    }

    // The cycle's write of a section key (the caller's mapping is already a copy).
    void attach_section(std::string_view key, Json value) {
        // Must come before create. Retiring afterwards would remove the new section's values from
        // the shared state, since the old and the new record use the same addresses.
        retire(key);
        Entry& slot = own_slot(key);
        slot.identity.reset();
        if (value.is_object()) {
            // The new node shares the cycle's mutex and state, which is what makes aliased keys
            // visible in both. A value that is not an object makes no section and is kept as a
            // plain value under the key.
            slot.section = create(mutex, state, section_id(key), std::move(value));
            slot.value = nullptr;
        } else {
            slot.section.reset();
            slot.value = std::move(value);
        }
    }

    // Retires the section record held under `key`, if any: the record keeps its content on a
    // private state; the cycle keeps only the aliased values.
    void retire(std::string_view key) {
        const auto it = own.find(key);
        if (it == own.end() || !it->second.section) {
            return;
        }
        // This copy of the pointer keeps the node alive after the entry lets go of it, even when
        // no handle outside refers to it.
        const std::shared_ptr<RecordNode> old = it->second.section;
        it->second.section.reset();
        // Taken before anything is removed, because the owned values live in the state that the
        // loop below empties.
        Json content = old->snapshot();
        for (const auto& [name, value] : content.items()) {
            // Suppose the controller holds attempts 2 and an aliased closed_card_evidence.
            // attempts is removed from the cycle's state, the evidence stays because the cycle
            // shows it too, and the detached record gets both back on its private state.
            if (!settlement_alias(SETTLEMENT_SECTION_NAMES[old->section], name)) {
                if (const auto address = kTables.address_of(old->section, name)) {
                    state->remove(*address);
                }
            }
        }
        if (state->views[old->section] == old.get()) {
            state->views[old->section] = nullptr;
        }
        // The stamps and own entries are rebuilt by load, in the order of the snapshot. The
        // private state starts empty, so attach_to shows nothing and that order is kept.
        std::fill(old->shown.begin(), old->shown.end(), 0);
        old->shown_count = 0;
        old->own.clear();
        // The private state uses the same mutex. A node's mutex never changes, so handles on the
        // old record go on locking the right one.
        old->attach_to(std::make_shared<StateData>(mutex));
        old->load(std::move(content));
    }

    // Removes a key or throws if it is absent. An owned key that is not shown falls through to the
    // throw, as own never holds one. Erasing an aliased key takes it out of both the cycle and the
    // controller.
    void erase(std::string_view key) {
        if (const auto index = owned_index(key); index && shown[*index] != 0) {
            state->remove(kTables.slot_address[section][*index]);
            hide(*index);  // in case this record is not the registered view
            return;
        }
        const auto it = own.find(key);
        if (it == own.end()) {
            throw SettlementKeyError(std::string(key));
        }
        // Detach before the entry goes, so that a handle on the section keeps its content and the
        // cycle's state does not keep the section's own values.
        if (it->second.section) {
            retire(key);
        }
        own.erase(it);
    }

    // Keys with their stamps, in insertion order.
    std::vector<std::pair<std::uint64_t, std::string_view>> ordered_keys() const {
        std::vector<std::pair<std::uint64_t, std::string_view>> keys;
        keys.reserve(shown_count + own.size());
        const auto& names = kTables.fields[section]->keys();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i] != 0) {
                keys.emplace_back(shown[i], names[i]);
            }
        }
        for (const auto& [name, entry] : own) {
            keys.emplace_back(entry.stamp, name);
        }
        // Stamps are unique within a record, so the names never decide the order. The names are
        // views into the static tables or into the keys of own, and are valid only until the entry
        // in own is removed.
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // Gives JSON null for an absent key, so a caller that must tell absent from null checks
    // contains first.
    Json value_of_shown(std::string_view key) const {
        auto found = find(key);
        return found ? std::move(*found) : Json();
    }

    // Plain JSON in insertion order, with nested sections turned into objects by way of
    // entry_json. It shares nothing with the live record, so later writes do not show up in it.
    Json snapshot() const {
        Json out = Json::object();
        const auto keys = ordered_keys();
        // Keys are unique: appended directly, without the per-key search of operator[].
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(keys.size());
        for (const auto& [stamp, key] : keys) {
            members.emplace_back(std::string(key), value_of_shown(key));
        }
        return out;
    }
};

// Stores the value before showing it, then stamps the key in each registered record that has it.
// Writing closed_card_evidence through the controller thus makes it a key of the cycle as well.
// Views without a live record are skipped and pick the value up in attach_to.
bool StateData::write(std::size_t address, Json value) {
    values[address] = std::move(value);
    for (const View& view : kTables.addresses[address].views) {
        if (RecordNode* node = views[view.section]) {
            node->show(view.index);
        }
    }
    return true;
}

// Clears the value and hides the key in each registered view. Removing an address that holds
// nothing has no effect and still returns true.
bool StateData::remove(std::size_t address) {
    values[address].reset();
    for (const View& view : kTables.addresses[address].views) {
        if (RecordNode* node = views[view.section]) {
            node->hide(view.index);
        }
    }
    return true;
}

}  // namespace settlement_detail

using settlement_detail::kTables;
using settlement_detail::RecordNode;
using settlement_detail::StateData;
using settlement_detail::InPlaceMark;
using settlement_detail::Lock;

// ---------------------------------------------------------------------------------------------
// Section, alias and projection tables

const SettlementKeyTable* settlement_section_fields(std::string_view section) {
    const auto id = settlement_detail::section_id(section);
    return id < kTables.fields.size() ? kTables.fields[id] : nullptr;
}

// Works in one direction: a controller spelling gives the cycle's address, while the cycle's own
// spelling gives nullopt, as it is no alias. retire uses this to tell which values the cycle must
// keep.
std::optional<SettlementAddress> settlement_alias(std::string_view section, std::string_view key) {
    if (section == SETTLEMENT_SECTION_NAMES[settlement_detail::kController] &&
        settlement_detail::Tables::is_alias(key)) {
        const auto address = kTables.address_of(settlement_detail::kCycle, key);
        return kTables.addresses[*address].address;
    }
    return std::nullopt;
}

const std::vector<SettlementAddress>& settlement_projections(SettlementAddress address) {
    static const std::vector<SettlementAddress> none;
    const auto id = kTables.address_of(settlement_detail::section_id(address.section), address.key);
    // Accepts canonical addresses only. The controller's closed_card_evidence resolves to the
    // cycle's address, does not equal it, and so gets the empty list, while the cycle's spelling
    // lists both places.
    if (!id || !(kTables.addresses[*id].address == address)) {
        return none;
    }
    return kTables.addresses[*id].projections;
}

// ---------------------------------------------------------------------------------------------
// Stores and state

namespace {

// Turns a canonical address into its id. Unknown keys and alias spellings give nullopt, so a value
// can be looked up in a store under one address alone.
std::optional<std::size_t> store_address(SettlementAddress address) {
    const auto id = kTables.address_of(settlement_detail::section_id(address.section), address.key);
    if (!id || !(kTables.addresses[*id].address == address)) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

// Counted anew on each call, since the three owners share one array of values and no count per
// owner is kept.
std::size_t SettlementStoreView::size() const {
    const Lock lock(*state_->mutex);
    std::size_t count = 0;
    for (std::size_t id = 0; id < kTables.addresses.size(); ++id) {
        count += state_->values[id] && kTables.addresses[id].owner == owner_ ? 1 : 0;
    }
    return count;
}

bool SettlementStoreView::contains(SettlementAddress address) const {
    return find(address).has_value();
}

std::optional<Json> SettlementStoreView::find(SettlementAddress address) const {
    const auto id = store_address(address);
    // An address that belongs to another owner is reported as absent, even when the state holds a
    // value for it. The tables do not change after start-up, so this needs no lock.
    if (!id || kTables.addresses[*id].owner != owner_) {
        return std::nullopt;
    }
    const Lock lock(*state_->mutex);
    return state_->values[*id];
}

// The order is that of the key tables, not the order in which the values were written.
std::vector<SettlementAddress> SettlementStoreView::addresses() const {
    const Lock lock(*state_->mutex);
    std::vector<SettlementAddress> out;
    for (std::size_t id = 0; id < kTables.addresses.size(); ++id) {
        if (state_->values[id] && kTables.addresses[id].owner == owner_) {
            out.push_back(kTables.addresses[id].address);
        }
    }
    return out;
}

// Answers from the tables alone: it tells who owns a key and where it is stored, also when no
// value is present. For an alias the address returned is the cycle's.
std::optional<TradeSettlementState::Location> TradeSettlementState::location(std::string_view section,
                                                                             std::string_view key) const {
    const auto id = kTables.address_of(settlement_detail::section_id(section), key);
    if (!id) {
        return std::nullopt;
    }
    const auto& info = kTables.addresses[*id];
    return Location{info.owner, info.address};
}

// nullopt stands both for a key the tables do not list and for a listed key without a value.
// location tells the two apart.
std::optional<Json> TradeSettlementState::read(std::string_view section, std::string_view key) const {
    const auto id = kTables.address_of(settlement_detail::section_id(section), key);
    if (!id) {
        return std::nullopt;
    }
    const Lock lock(*data_->mutex);
    return data_->values[*id];
}

Json TradeSettlementState::read(std::string_view section, std::string_view key, const Json& fallback) const {
    auto value = read(section, key);
    return value ? std::move(*value) : fallback;
}

// False means that the section or key is not listed and nothing was stored; unlike a record, the
// state has no place for unlisted keys. A successful write also updates the live records.
bool TradeSettlementState::write(std::string_view section, std::string_view key, Json value) {
    const auto id = kTables.address_of(settlement_detail::section_id(section), key);
    if (!id) {
        return false;
    }
    const Lock lock(*data_->mutex);
    return data_->write(*id, std::move(value));
}

// True means the key is listed, not that it held a value.
bool TradeSettlementState::remove(std::string_view section, std::string_view key) {
    const auto id = kTables.address_of(settlement_detail::section_id(section), key);
    if (!id) {
        return false;
    }
    const Lock lock(*data_->mutex);
    return data_->remove(*id);
}

// ---------------------------------------------------------------------------------------------
// Section records

std::string_view SettlementRecord::section() const { return SETTLEMENT_SECTION_NAMES[node_->section]; }

TradeSettlementState SettlementRecord::settlement() const {
    // Locked because retire replaces the node's state. Asked before a detachment this gives the
    // cycle's state, and afterwards the private one.
    const Lock lock(*node_->mutex);
    return TradeSettlementState(node_->state);
}

Json SettlementRecord::at(std::string_view key) const {
    auto value = find(key);
    if (!value) {
        throw SettlementKeyError(std::string(key));
    }
    return std::move(*value);
}

Json SettlementRecord::get(std::string_view key, const Json& fallback) const {
    auto value = find(key);
    return value ? std::move(*value) : fallback;
}

std::optional<Json> SettlementRecord::find(std::string_view key) const {
    const Lock lock(*node_->mutex);
    return node_->find(key);
}

std::optional<Json> SettlementRecord::find_fields(std::string_view key, std::span<const std::string_view> fields) const {
    const Lock lock(*node_->mutex);
    return node_->find_fields(key, fields);
}

bool SettlementRecord::view(std::string_view key, InPlaceCall<const Json&> read) const {
    const Lock lock(*node_->mutex);
    // Comes after the Lock, which would throw if the mark were already set. The callback must not
    // call back into this cycle or its sections, not even to read.
    const InPlaceMark mark(*node_->mutex);
    return node_->view(key, read);
}

// Returns false without calling change when the key is absent, so it cannot create a value.
// Section keys and identities make it throw, as described at the node's edit.
bool SettlementRecord::edit(std::string_view key, InPlaceCall<Json&> change) {
    const Lock lock(*node_->mutex);
    const InPlaceMark mark(*node_->mutex);
    return node_->edit(key, change);
}

void SettlementRecord::set(std::string_view key, Json value) {
    const Lock lock(*node_->mutex);
    node_->set(key, std::move(value));
}

void SettlementRecord::erase(std::string_view key) {
    const Lock lock(*node_->mutex);
    node_->erase(key);
}

bool SettlementRecord::contains(std::string_view key) const {
    const Lock lock(*node_->mutex);
    return node_->contains(key);
}

// Copies the names while the lock is held, as the views from ordered_keys may point into entries
// that another thread could erase.
std::vector<std::string> SettlementRecord::keys() const {
    const Lock lock(*node_->mutex);
    std::vector<std::string> out;
    for (const auto& [stamp, key] : node_->ordered_keys()) {
        out.emplace_back(key);
    }
    return out;
}

std::size_t SettlementRecord::size() const {
    const Lock lock(*node_->mutex);
    return node_->shown_count + node_->own.size();
}

// The whole mapping is written under one lock, so other threads see none or the complete update.
// Keys that are already present keep their position, and new ones follow in the order of the
// mapping.
void SettlementRecord::update(const Json& mapping) {
    if (!mapping.is_object()) {
        throw std::invalid_argument("update needs a record");
    }
    const Lock lock(*node_->mutex);
    // Each value copied as it is written: the mapping is not copied whole first.
    for (const auto& [key, value] : mapping.items()) {
        node_->set(key, value);
    }
}

void SettlementRecord::update(Json&& mapping) {
    if (!mapping.is_object()) {
        throw std::invalid_argument("update needs a record");
    }
    const Lock lock(*node_->mutex);
    node_->load(std::move(mapping));
}

// A key may occur more than once in the pairs. The last value wins, at the position the first
// occurrence gave it.
void SettlementRecord::update(const std::vector<std::pair<std::string, Json>>& pairs) {
    const Lock lock(*node_->mutex);
    for (const auto& [key, value] : pairs) {
        node_->set(key, value);
    }
}

SettlementRecord& SettlementRecord::operator|=(const Json& mapping) {
    update(mapping);
    return *this;
}

// Test and write happen under one lock, so two threads cannot both find the key missing. A key
// holding null counts as present and is not replaced. For a section key the result is a snapshot;
// setdefault_section gives the live record.
Json SettlementRecord::setdefault(std::string_view key, const Json& fallback) {
    const Lock lock(*node_->mutex);
    if (!node_->contains(key)) {
        node_->set(key, fallback);
    }
    return node_->value_of_shown(key);
}

Json SettlementRecord::pop(std::string_view key) {
    const Lock lock(*node_->mutex);
    if (!node_->contains(key)) {
        throw SettlementKeyError(std::string(key));
    }
    // Copied before the erase, which destroys the entry. A section comes back as plain JSON, while
    // handles to it keep the detached record.
    Json value = node_->value_of_shown(key);
    node_->erase(key);
    return value;
}

Json SettlementRecord::pop(std::string_view key, const Json& fallback) {
    const Lock lock(*node_->mutex);
    if (!node_->contains(key)) {
        return fallback;
    }
    Json value = node_->value_of_shown(key);
    node_->erase(key);
    return value;
}

// Takes the key with the highest stamp, the one most recently added; overwriting an older key does
// not make it the last. On an empty record it throws.
std::pair<std::string, Json> SettlementRecord::popitem() {
    const Lock lock(*node_->mutex);
    const auto keys = node_->ordered_keys();
    if (keys.empty()) {
        throw SettlementKeyError("popitem(): dictionary is empty");
    }
    // A copy, because the view may point at the key inside own, which erase destroys while it is
    // still using the name.
    std::string key(keys.back().second);
    Json value = node_->value_of_shown(key);
    node_->erase(key);
    return {std::move(key), std::move(value)};
}

// Collects the names first, since erasing while walking own would invalidate the iteration. On the
// cycle this also detaches the sections, and aliased values disappear from the controller record
// when the cycle's keys are erased.
void SettlementRecord::clear() {
    const Lock lock(*node_->mutex);
    std::vector<std::string> keys;
    for (const auto& [stamp, key] : node_->ordered_keys()) {
        keys.emplace_back(key);
    }
    for (const auto& key : keys) {
        // erase throws for an absent key, so each name is checked again just before it goes.
        if (node_->contains(key)) {
            node_->erase(key);
        }
    }
}

Json SettlementRecord::snapshot() const {
    const Lock lock(*node_->mutex);
    return node_->snapshot();
}

// ---------------------------------------------------------------------------------------------
// The cycle

namespace {

// Starts a new group: one mutex, shared by the state and the cycle node and passed on to the
// sections attached later.
std::shared_ptr<RecordNode> new_cycle_node() {
    auto mutex = std::make_shared<settlement_detail::Mutex>();
    return RecordNode::create(mutex, std::make_shared<StateData>(mutex), settlement_detail::kCycle, Json::object());
}

}  // namespace

SettlementCycle::SettlementCycle() : SettlementRecord(new_cycle_node()) {}

SettlementCycle::SettlementCycle(const Json& initial) : SettlementRecord(new_cycle_node()) {
    if (!initial.is_object()) {
        throw std::invalid_argument("a cycle record starts from a record");
    }
    node_->load(initial);  // not shared yet: no other thread can see it
}

// The cycle's own name is ruled out, so a cycle cannot be attached as a section of itself.
bool SettlementCycle::is_section_key(std::string_view key) {
    return key != SETTLEMENT_CYCLE_SECTION && settlement_detail::section_id(key) < settlement_detail::kSectionCount;
}

void SettlementCycle::set(std::string_view key, const SettlementRecord& record) {
    const Lock lock(*node_->mutex);
    const auto it = node_->own.find(key);
    // Assigning a section back to the key that already holds it is allowed and changes nothing.
    // Any other live record is refused, because two keys would then share one node; a snapshot has
    // to be passed instead.
    if (it != node_->own.end() && it->second.section == record.node_) {
        return;
    }
    throw SettlementTypeError(
        "Cannot attach a live settlement namespace; use dict(record) for a shallow snapshot or deepcopy(record) "
        "for detached evidence");
}

void SettlementCycle::set(std::string_view key, const SubmittedTradeIdentity& identity) {
    // The copy is made before the lock is taken, which keeps the locked part short. It is const,
    // so it can be shared with readers and clones.
    auto held = std::make_shared<const SubmittedTradeIdentity>(identity);
    const Lock lock(*node_->mutex);
    node_->set_identity(key, std::move(held));
}

// The handle refers to the live node, so changes through it are changes to the cycle until the
// section is replaced or erased. A section key that holds a plain value gives nullopt.
std::optional<SettlementRecord> SettlementCycle::section(std::string_view key) const {
    const Lock lock(*node_->mutex);
    const auto it = node_->own.find(key);
    if (it == node_->own.end() || !it->second.section) {
        return std::nullopt;
    }
    return SettlementRecord(it->second.section);
}

std::optional<SettlementRecord> SettlementCycle::setdefault_section(std::string_view key, const Json& fallback) {
    const Lock lock(*node_->mutex);
    if (!node_->contains(key)) {
        node_->set(key, fallback);
    }
    // Takes the lock a second time, which the recursive mutex allows. If the key held a plain
    // value, or the fallback was not an object, the result is nullopt.
    return section(key);
}

// Null when the key is absent and also when it holds a plain value, such as a record loaded from
// JSON. The returned pointer keeps the identity alive after the cycle drops it.
std::shared_ptr<const SubmittedTradeIdentity> SettlementCycle::submitted_trade_identity() const {
    const Lock lock(*node_->mutex);
    const auto it = node_->own.find(std::string_view("submitted_trade_identity"));
    return it == node_->own.end() ? nullptr : it->second.identity;
}

SettlementCycle SettlementCycle::clone() const {
    // The source's top level as plain values (sections as plain records, the identity as itself),
    // taken in one locked step and written into the new record in order.
    std::vector<std::pair<std::string, settlement_detail::Entry>> plain;
    {
        const Lock lock(*node_->mutex);
        for (const auto& [stamp, key] : node_->ordered_keys()) {
            settlement_detail::Entry entry;
            const auto it = node_->own.find(key);
            // Kept as a pointer so that the copy holds a real identity. As plain JSON it would no
            // longer be found by submitted_trade_identity.
            if (it != node_->own.end() && it->second.identity) {
                entry.identity = it->second.identity;
            } else {
                entry.value = node_->value_of_shown(key);
            }
            plain.emplace_back(std::string(key), std::move(entry));
        }
    }
    // Built after the source's lock is released, on a new group with its own mutex, so two group
    // locks are never held together. Section keys receive plain objects here, and set turns them
    // into new live sections of the copy.
    SettlementCycle copy;
    for (auto& [key, entry] : plain) {
        if (entry.identity) {
            copy.node_->set_identity(key, std::move(entry.identity));
        } else {
            copy.node_->set(key, std::move(entry.value));
        }
    }
    return copy;
}

}  // namespace varnix
