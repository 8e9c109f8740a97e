/*
 * Checks that shared texts compare by content and that absent differs from empty, then that the
 * pool reuses one stored string until it fills up and starts over, with texts handed out earlier
 * still readable.
 */
#include "observation/shared_text.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

TEST(SharedText, ReadsAndComparesLikeAnOptionalText) {
    const SharedText absent;
    const SharedText empty{std::string()};
    const SharedText a{"EURUSD"};
    const SharedText a_again{std::optional<std::string>("EURUSD")};
    EXPECT_FALSE(absent.has_value());
    EXPECT_TRUE(empty.has_value());
    EXPECT_EQ(absent, SharedText(std::nullopt));
    EXPECT_EQ(absent, std::optional<std::string>());
    EXPECT_FALSE(absent == empty);
    EXPECT_FALSE(absent == "");
    EXPECT_EQ(a, a_again);  // two stored strings, one content
    EXPECT_EQ(a, "EURUSD");
    EXPECT_EQ(a, std::string("EURUSD"));
    EXPECT_EQ(a, std::optional<std::string>("EURUSD"));
    EXPECT_NE(a, "EURUSD_OTC");
    EXPECT_NE(a, absent);
    EXPECT_EQ(absent.value_or("unclassified"), "unclassified");
    EXPECT_EQ(a.value_or("unclassified"), "EURUSD");
    EXPECT_EQ(a.to_optional(), std::optional<std::string>("EURUSD"));
    EXPECT_FALSE(absent.to_optional().has_value());
    EXPECT_THROW(absent.value(), std::bad_optional_access);
}

TEST(TextPool, HandsOutOneCopyAndStartsOverWhenFull) {
    TextPool pool;
    const SharedText first = pool.intern(std::string_view("session_market_observer"));
    EXPECT_EQ(&*pool.intern(std::string_view("session_market_observer")), &*first);
    EXPECT_FALSE(pool.intern(std::optional<std::string>()).has_value());
    // The pool already holds one text, so "text-1022" brings it to 1024 and "text-1023" clears it
    // before being stored; the first text is then no longer in the pool.
    for (std::size_t i = 0; i < TextPool::MAX_TEXTS; ++i) pool.intern("text-" + std::to_string(i));
    EXPECT_LE(pool.size(), TextPool::MAX_TEXTS);
    const SharedText later = pool.intern(std::string_view("session_market_observer"));
    // The addresses must differ, since first still keeps its own string alive; equality holds by
    // content.
    EXPECT_NE(&*later, &*first);  // the pool started over
    EXPECT_EQ(later, first);
    EXPECT_EQ(*first, "session_market_observer");
}

}  // namespace
}  // namespace varnix
