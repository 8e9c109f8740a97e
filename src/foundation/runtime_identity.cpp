/*
 * Identifies one run by a random id, a start time and an end time that is set once. One identity
 * is shared by the whole process, and runtime_context_of writes an identity into a record, from
 * which record_runtime_id can read the id back. The random ids handed out here share one
 * generator.
 */
#include "foundation/runtime_identity.hpp"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

#include "foundation/time_text.hpp"

namespace varnix {

namespace {

std::string uuid4_hex() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes gives 1 only on success; going on after a failure could give several runs the
    // same id.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the system random source failed");
    }
    // These two masks fix the 13th hex digit at 4 and limit the 17th to 8, 9, a or b; the other
    // 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

// Ids are always written as text; anything else (null, a number) counts as absent.
std::optional<std::string> non_empty_text(const nlohmann::ordered_json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

RuntimeIdentity::RuntimeIdentity() : RuntimeIdentity(uuid4_hex(), utc_now_iso()) {}

RuntimeIdentity::RuntimeIdentity(std::string runtime_id, std::string runtime_started_at)
    : runtime_id(std::move(runtime_id)), runtime_started_at(std::move(runtime_started_at)) {}

std::optional<std::string> RuntimeIdentity::runtime_ended_at() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, since close() may set the time from another thread.
    return runtime_ended_at_;
}

std::string RuntimeIdentity::close() {
    std::lock_guard lock(mutex_);
    // The first call fixes the end time; later calls return that same time.
    if (!runtime_ended_at_) {
        runtime_ended_at_ = utc_now_iso();
    }
    return *runtime_ended_at_;
}

RuntimeIdentity& process_runtime_identity() {
    // Built on the first call, once even when threads race for it.
    static RuntimeIdentity identity;
    return identity;
}

// Bound during static initialisation, so initialisers in other source files should call the
// function rather than rely on this reference.
RuntimeIdentity& RUNTIME = process_runtime_identity();

nlohmann::ordered_json runtime_context_of(const RuntimeIdentity& identity) {
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    context["lifecycle_schema_version"] = LIFECYCLE_SCHEMA_VERSION;
    context["runtime_id"] = identity.runtime_id;
    context["runtime_started_at"] = identity.runtime_started_at;
    // Read once, so a close() between the test and the use cannot matter.
    const auto ended = identity.runtime_ended_at();
    context["runtime_ended_at"] = ended ? nlohmann::ordered_json(*ended) : nlohmann::ordered_json(nullptr);
    return context;
}

nlohmann::ordered_json runtime_context(const LoggedWindow* gui) {
    // Without a window, or when the window has no identity of its own, the process identity is
    // used.
    const RuntimeIdentity* identity = gui != nullptr ? gui->logged_runtime_identity() : nullptr;
    return runtime_context_of(identity != nullptr ? *identity : process_runtime_identity());
}

std::optional<std::string> record_runtime_id(const nlohmann::ordered_json& record) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    // `runtime_id` wins; when it is absent, empty or not text, `run_id` is tried.
    if (auto id = non_empty_text(record, "runtime_id")) {
        return id;
    }
    return non_empty_text(record, "run_id");
}

std::string random_uuid4() {
    const std::string hex = uuid4_hex();
    // Dashes split the 32 digits into groups of 8, 4, 4, 4 and 12.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string new_session_id() { return uuid4_hex(); }

}  // namespace varnix
