/*
 * Keeps a locked queue of JSON records with the latest write trouble, and turns system errors into
 * short reasons. A writer copies the record at front(), writes it, then calls pop_front(), so a
 * failed write loses nothing. Popping the last record leaves trouble_ set; clear() resets it.
 */
#include "journal/held_journal_records.hpp"

#include <cerrno>
#include <utility>

namespace varnix {

using Json = nlohmann::ordered_json;

std::string storage_failure_reason(const std::error_code& error) {
    // The value is an errno number only in these two categories; elsewhere the same number may
    // mean another error.
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        switch (error.value()) {
            case ENOSPC:
            case EDQUOT:
                return "the disk is full";
            case EACCES:
            case EPERM:
            case EROFS:
            case EISDIR:
            case ENOTDIR:
            case ENOENT:
                return "the folder is not writable";
            default:
                break;
        }
    }
    return error.message();
}

void HeldJournalRecords::hold(Json record, JournalWriteTrouble trouble) {
    std::scoped_lock guard(lock_);
    records_.push_back(std::move(record));
    trouble_ = std::move(trouble);
}

std::optional<Json> HeldJournalRecords::front() const {
    std::scoped_lock guard(lock_);
    if (records_.empty()) return std::nullopt;
    return records_.front();
}

void HeldJournalRecords::pop_front() {
    std::scoped_lock guard(lock_);
    if (!records_.empty()) records_.pop_front();
}

void HeldJournalRecords::note_trouble(JournalWriteTrouble trouble) {
    std::scoped_lock guard(lock_);
    trouble_ = std::move(trouble);
}

std::size_t HeldJournalRecords::size() const {
    std::scoped_lock guard(lock_);
    return records_.size();
}

std::optional<JournalWriteTrouble> HeldJournalRecords::trouble() const {
    std::scoped_lock guard(lock_);
    return trouble_;
}

Json HeldJournalRecords::describe() const {
    std::scoped_lock guard(lock_);
    Json out = Json::array();
    for (const Json& record : records_) {
        // A missing or null field gives an empty text, a string comes without quotes, and another
        // value as its JSON text.
        const auto text = [&record](const char* key) {
            const auto found = record.find(key);
            if (found == record.end() || found->is_null()) return std::string();
            return found->is_string() ? found->get<std::string>() : found->dump();
        };
        std::string id = text("trade_id");
        // With no trade_id and cycle_index 3, a cycle_completed record reads "cycle_completed
        // cycle 3".
        if (id.empty()) id = "cycle " + text("cycle_index");
        out.push_back(text("journal_event") + " " + id);
    }
    return out;
}

void HeldJournalRecords::clear() {
    std::scoped_lock guard(lock_);
    records_.clear();
    trouble_.reset();
}

HeldJournalRecords& held_trade_journal_records() {
    // Built on the first call; the language makes that safe when several threads call at once.
    static HeldJournalRecords held;
    return held;
}

}  // namespace varnix
