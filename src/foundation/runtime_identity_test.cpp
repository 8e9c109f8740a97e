/*
 * Checks the form of random ids, the single end time, the runtime context's keys and the choice of
 * an id from a stored record. `matches` compares a text with a letter pattern; `is_uuid4_hex` and
 * the last test build on it. The tests close only identities they made themselves, because RUNTIME
 * is shared by the whole test process and an end time, once set, stays.
 */
#include "foundation/runtime_identity.hpp"

#include <set>

#include <gtest/gtest.h>

#include "foundation/time_text.hpp"

namespace varnix {
namespace {

using nlohmann::ordered_json;

// `pattern`: 'h' a lower-case hex digit, 'v' one of 8 9 a b, anything else itself.
bool matches(const std::string& text, const std::string& pattern) {
    // Unequal lengths fail first, so the loop may index `pattern` with positions of `text`.
    if (text.size() != pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        // Against the pattern "4v" the text "4a" passes and "4c" fails: c is a hex digit but not
        // one of the four that 'v' allows.
        const bool ok = pattern[i] == 'h' ? hex : pattern[i] == 'v' ? std::string("89ab").find(c) != std::string::npos
                                                                    : c == pattern[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool is_uuid4_hex(const std::string& text) { return matches(text, "hhhhhhhhhhhh4hhhvhhhhhhhhhhhhhhh"); }

TEST(RuntimeIdentity, AFreshIdentityHasARandomIdAndItsStartTime) {
    // Taken before construction, to give the start time a lower bound.
    const UtcTime before = utc_now();
    RuntimeIdentity first;
    RuntimeIdentity second;
    EXPECT_TRUE(is_uuid4_hex(first.runtime_id)) << first.runtime_id;
    EXPECT_NE(first.runtime_id, second.runtime_id);
    const auto started = parse_iso_datetime(first.runtime_started_at);
    // An ASSERT, because the test dereferences the optional next.
    ASSERT_TRUE(started);
    EXPECT_GE(*started, before);
    EXPECT_EQ(first.runtime_ended_at(), std::nullopt);
}

TEST(RuntimeIdentity, OnlyTheFirstCloseSetsTheEndTime) {
    RuntimeIdentity identity;
    const std::string ended = identity.close();
    EXPECT_TRUE(parse_iso_datetime(ended));
    EXPECT_EQ(identity.runtime_ended_at(), ended);
    EXPECT_EQ(identity.close(), ended);
    EXPECT_EQ(identity.runtime_ended_at(), ended);
}

TEST(RuntimeIdentity, RuntimeIsOneProcessWideInstance) {
    // Compares addresses: two separate identities would be wrong even with equal contents.
    EXPECT_EQ(&RUNTIME, &process_runtime_identity());
    EXPECT_TRUE(is_uuid4_hex(RUNTIME.runtime_id));
}

TEST(RuntimeContext, HoldsTheFourKeysInOrder) {
    // Fixed values allow a comparison with the exact dump, which also checks the key order.
    RuntimeIdentity identity("0123456789abcdef0123456789abcdef", "2025-01-31T09:15:02.123456+00:00");
    const ordered_json open = runtime_context_of(identity);
    EXPECT_EQ(open.dump(),
              R"({"lifecycle_schema_version":2,"runtime_id":"0123456789abcdef0123456789abcdef",)"
              R"("runtime_started_at":"2025-01-31T09:15:02.123456+00:00","runtime_ended_at":null})");
    const std::string ended = identity.close();
    EXPECT_EQ(runtime_context_of(identity)["runtime_ended_at"], ended);
}

TEST(RuntimeContext, UsesTheWindowsIdentityWhenItHoldsOne) {
    RuntimeIdentity window_identity;
    const LoggedWindowRecord with_identity(ordered_json::object(), std::nullopt, &window_identity);
    const LoggedWindowRecord without_identity;
    EXPECT_EQ(runtime_context(&with_identity)["runtime_id"], window_identity.runtime_id);
    EXPECT_EQ(runtime_context(&without_identity)["runtime_id"], RUNTIME.runtime_id);
    EXPECT_EQ(runtime_context()["runtime_id"], RUNTIME.runtime_id);
}

TEST(RecordRuntimeId, PrefersRuntimeIdThenRunIdAndNeverASessionId) {
    // Empty and null ids fall through to `run_id`, and a record that is an array gives nothing
    // instead of throwing.
    struct Case {
        const char* record;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"runtime_id": "r1", "run_id": "r2"})", "r1"},
        {R"({"runtime_id": "", "run_id": "r2"})", "r2"},
        {R"({"runtime_id": null, "run_id": "r2"})", "r2"},
        {R"({"run_id": "r2", "session_id": "s"})", "r2"},
        {R"({"session_id": "s", "trade_session_id": "t"})", std::nullopt},
        {R"({"runtime_id": "", "run_id": ""})", std::nullopt},
        {R"([1, 2])", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(record_runtime_id(ordered_json::parse(c.record)), c.expected) << c.record;
    }
}

TEST(Ids, SessionIdsAndUuidsHaveTheirForms) {
    // A set drops repeats, so 100 entries after 100 inserts show that no id came twice.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string session = new_session_id();
        EXPECT_TRUE(is_uuid4_hex(session)) << session;
        seen.insert(session);
    }
    EXPECT_EQ(seen.size(), 100u);
    const std::string uuid = random_uuid4();
    EXPECT_TRUE(matches(uuid, "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh")) << uuid;
}

}  // namespace
}  // namespace varnix
