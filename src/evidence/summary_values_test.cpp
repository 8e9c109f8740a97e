/*
 * Pins down the value operations with small parsed records and tables of cases. Expectations
 * written with EXPECT_SAME compare canonical texts, so an integer turned into a float fails even
 * where values_equal would accept it. The sharing tests build maps of an exact text length with
 * blob, rewrite an entry in place, then check both the copies kept in full and the pointers that
 * replaced the others.
 */
#include "evidence/summary_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "evidence/summary_test_checks.hpp"
#include "foundation/json_line.hpp"

namespace varnix::evidence {
namespace {

using evidence_test::parse;

TEST(SummaryValues, CanonicalTextIsSortedAsciiWithShortestFloats) {
    const Json value = parse(R"({"b": 1.0, "a": [1, "é"]})");
    EXPECT_SAME(_signature(value), R"({"a": [1, "\u00e9"], "b": 1.0})");
    // 1e15 is written out in full while 1.5e16 takes an exponent; 0.0001 stays positional and
    // 1e-05 does not. The key é sorts after z because keys are ordered by character value, not
    // alphabetically.
    const struct {
        Json value;
        std::string text;
    } cases[] = {
        {parse("[0.1, 1e-05, 0.0001, 1.5e16, 1e15]"), "[0.1, 1e-05, 0.0001, 1.5e+16, 1000000000000000.0]"},
        {Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}),
         "[NaN, Infinity, -Infinity]"},
        {Json("\xF0\x9F\x98\x80\t"), R"("\ud83d\ude00\t")"},
        {parse(R"({"é": 1, "z": 2, "A": 3})"), R"({"A": 3, "z": 2, "\u00e9": 1})"},
    };
    for (const auto& c : cases) {
        EXPECT_SAME(_signature(c.value), c.text);
        EXPECT_SAME(_signature(c.value).size(), c.text.size());
    }
}

TEST(SummaryValues, EqualityIgnoresKeyOrderAndNumberKindButTheTextDoesNot) {
    const Json two_int = parse(R"({"a": 2, "b": [1, {"x": null}]})");
    const Json two_float = parse(R"({"b": [1.0, {"x": null}], "a": 2.0})");
    // So _changes would report nothing between these two, yet sharing would not treat one as a
    // copy of the other.
    EXPECT_TRUE(values_equal(two_int, two_float));
    EXPECT_NE(_signature(two_int), _signature(two_float));
    EXPECT_FALSE(values_equal(parse("[1, 2]"), parse("[2, 1]")));
    EXPECT_FALSE(values_equal(parse(R"({"a": 1})"), parse(R"({"a": 1, "b": 1})")));
    EXPECT_FALSE(values_equal(parse("1"), parse("true")));
    EXPECT_FALSE(values_equal(parse("0"), parse("null")));
    EXPECT_FALSE(values_equal(parse(R"("1")"), parse("1")));
}

TEST(SummaryValues, ChangesKeepNullsListRemovedKeysAndReplaceListsWhole) {
    // a goes from 1 to 1.0 and is left out as equal. b lost y and nothing else, so it is reported
    // with empty object_changes. c is new, and its null is kept as a value.
    EXPECT_SAME(_changes(parse(R"({"a": 1, "b": {"x": 1, "y": 2}})"), parse(R"({"a": 1.0, "b": {"x": 1}, "c": null})")),
              parse(R"({"b": {"object_changes": {}, "removed_keys": ["y"]}, "c": null})"));
    // The third case goes two levels down: z, b and a are removed and listed as a, b, z, while m
    // itself lost nothing and still gets an empty removed_keys. In the last case a null before
    // counts as an empty map.
    const struct {
        const char* before;
        const char* after;
        const char* patch;
    } cases[] = {
        {R"({"a": 1, "gone": 2})", R"({"a": 1})", "{}"},                     // top-level removals are not reported
        {R"({"l": [1, 2, 3]})", R"({"l": [1, 2, 4]})", R"({"l": [1, 2, 4]})"},  // lists whole
        {R"({"m": {"k": {"z": 1, "b": 2, "a": 3}}})", R"({"m": {"k": {"q": 1}}})",
         R"({"m": {"object_changes": {"k": {"object_changes": {"q": 1}, "removed_keys": ["a", "b", "z"]}},
                   "removed_keys": []}})"},
        {R"({"m": {"x": 1}})", R"({"m": 5})", R"({"m": 5})"},
        {R"({})", R"({"m": {"x": 1}})", R"({"m": {"x": 1}})"},
        {"null", R"({"a": 1})", R"({"a": 1})"},
    };
    for (const auto& c : cases) {
        EXPECT_SAME(_changes(parse(c.before), parse(c.after)), parse(c.patch)) << c.before << " -> " << c.after;
    }
}

TEST(SummaryValues, SampleSummaryRangesAndTransitions) {
    // From 1 to 2 the kind stays integer, so the first transition is at 2, where 2.5 is
    // fractional; the text at 3 is the second.
    const Json scalars = _sample_summary(parse(R"([1, 2, 2.5, "t"])"));
    EXPECT_SAME(scalars["sample_count"], 4);
    EXPECT_SAME(scalars["numeric_ranges"], parse(R"({"value": {"min": 1, "max": 2.5}})"));
    EXPECT_SAME(scalars["transitions"], parse(R"([{"index": 2, "observation": 2.5}, {"index": 3, "observation": "t"}])"));
    EXPECT_SAME(scalars["first"], 1);
    EXPECT_SAME(scalars["last"], "t");

    // Prices, clocks and sequence numbers move inside the ranges; a change of status is a transition.
    const Json maps = _sample_summary(parse(R"([
        {"price": 1.5, "sampled_at": "a", "sequence": 1, "status": "ok"},
        {"price": 1.7, "sampled_at": "b", "sequence": 2, "status": "ok"},
        {"price": 1.2, "sampled_at": "c", "sequence": 3, "status": "ok"},
        {"price": 1.2, "sampled_at": "d", "sequence": 4, "status": "stale"}])"));
    EXPECT_SAME(maps["numeric_ranges"],
              parse(R"({"price": {"min": 1.2, "max": 1.7}, "sequence": {"min": 1, "max": 4}})"));
    // The context ignores price, sampled_at and sequence, but the observation carries the sample
    // with them still in place.
    EXPECT_SAME(maps["transitions"],
              parse(R"([{"index": 3, "observation": {"price": 1.2, "sampled_at": "d", "sequence": 4,
                                                      "status": "stale"}}])"));

    // Booleans and non-finite numbers are no range; two different texts are one context.
    Json odd = parse(R"([true, 3, "x", "y", {"v": true}, {"v": 2}])");
    odd.push_back(std::nan(""));
    const Json mixed = _sample_summary(odd);
    EXPECT_SAME(mixed["numeric_ranges"], parse(R"({"value": {"min": 3, "max": 3}, "v": {"min": 2, "max": 2}})"));
    std::vector<int> positions;
    for (const Json& transition : mixed["transitions"]) positions.push_back(transition["index"].get<int>());
    // The kinds are boolean, integer, text, text, map, map, fractional. Position 3 is missing
    // because x and y are both text; 5 is there because the views {"v": true} and {"v": 2} differ;
    // 6 is the NaN, a float by kind.
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 4, 5, 6}));

    EXPECT_SAME(_sample_summary(Json::array()),
              parse(R"({"sample_count": 0, "first": null, "last": null, "numeric_ranges": {}, "transitions": []})"));
}

TEST(SummaryValues, CompactionSummarisesSampleListsOnlyUnderTheirKeys) {
    const Json change = parse(R"({"changes": {"readings": [1, 2, 3], "history": [1, 2, 3],
                                              "nested": [[{"samples": [4, 5]}]]}})");
    const Json compact = _compact(change);
    EXPECT_SAME(compact["changes"]["readings"]["sample_count"], 3);
    EXPECT_SAME(compact["changes"]["history"], parse("[1, 2, 3]"));
    // A list inside a list is no sample list, but a map inside it is compacted again.
    EXPECT_SAME(compact["changes"]["nested"][0][0]["samples"]["sample_count"], 2);
    EXPECT_SAME(_compact(parse("[1, 2]"), "samples")["sample_count"], 2);
    // The outer list is summarised, but its first sample is compacted without a key and stays a
    // list.
    EXPECT_SAME(_compact(parse("[[1, 2]]"), "samples")["first"], parse("[1, 2]"));
    EXPECT_SAME(_pick(parse(R"({"keep": {"records": []}, "drop": 1})"), KeySet{"keep"}),
              parse(R"({"keep": {"records": {"sample_count": 0, "first": null, "last": null, "numeric_ranges": {},
                                             "transitions": []}}})"));
    EXPECT_SAME(_pick(parse("[1]"), KeySet{"keep"}), Json::object());
}

// owner and list survive with their remaining fields; dropping observed_at does not remove the
// list element that held it.
TEST(SummaryValues, SemanticViewDropsVolatileKeysAtEveryDepth) {
    EXPECT_SAME(_semantic(parse(R"({"price": 1, "owner": {"timestamp": "x", "epoch": 3},
                                  "list": [{"observed_at": 1, "status": "ok"}]})")),
              parse(R"({"owner": {"epoch": 3}, "list": [{"status": "ok"}]})"));
}

TEST(SummaryValues, IdsTimesAndIdentities) {
    // An empty text is still an id to _id; id_set is what rejects it. 7.0 gives nothing although
    // it equals 7 by value, because it is stored as a float.
    const struct {
        Json value;
        std::optional<std::string> id;
    } ids[] = {{Json("t-1"), "t-1"}, {Json(7), "7"},  {Json(-3), "-3"},       {Json(""), ""},
               {Json(true), {}},     {Json(7.0), {}}, {Json(nullptr), {}},    {parse("[1]"), {}}};
    for (const auto& c : ids) EXPECT_EQ(_id(c.value), c.id) << c.value.dump();

    EXPECT_EQ(_time(Json("2026-03-01T10:00:00Z")), 1772359200.0);
    EXPECT_EQ(_time(Json("2026-03-01T10:00:00")), 1772359200.0);
    // 11:00:00.5 at +01:00 is 10:00:00.5 UTC, half a second after the two cases above. The half is
    // exact in binary, so plain equality holds.
    EXPECT_EQ(_time(Json("2026-03-01T11:00:00.5+01:00")), 1772359200.5);
    // The first two differ from a readable time by one space at an end. The number is refused for
    // not being text, though it is the very count of seconds expected above.
    for (const Json& unreadable : {Json(" 2026-03-01T10:00:00Z"), Json("2026-03-01T10:00:00Z "), Json(""),
                                   Json("yesterday"), Json(1772359200), Json(nullptr)}) {
        EXPECT_FALSE(_time(unreadable).has_value()) << unreadable.dump();
    }

    EXPECT_SAME(_identity(parse(R"({"submitted_trade_identity": {"trade_id": "t"}})")), parse(R"({"trade_id": "t"})"));
    EXPECT_TRUE(_identity(parse(R"({"submitted_trade_identity": "t"})")).is_null());
    EXPECT_TRUE(_identity(parse("[]")).is_null());
    EXPECT_SAME(pointer_token("a/b~c"), "a~1b~0c");
    EXPECT_SAME(pointer_token("~1"), "~01");
}

// A map whose canonical text has exactly `size` characters.
Json blob(std::size_t size, char fill = 'x') {
    // The text {"e": ""} has 9 characters, so size 600 leaves 591 for the fill. size must be at
    // least 9, or the unsigned subtraction wraps, and fill must be a character written without an
    // escape.
    const std::size_t overhead = _signature(Json{{"e", ""}}).size();
    return Json{{"e", std::string(size - overhead, fill)}};
}

TEST(SharedEvidence, LaterCopiesPointAtTheFirstAndTheStateRootStaysInline) {
    const Json big = blob(600);
    ASSERT_EQ(_signature(big).size(), 600u);
    // closed_card_evidence sorts before z_copy, so it is the copy kept in full.
    Json entry = {{"state", {{"closed_card_evidence", big}, {"z_copy", {{"inner", big}}}, {"small", 1}}},
                  {"lifecycle",
                   {{{"changes", {{"small", 1}}}},
                    {{"changes", {{"small", 2}}}},
                    {{"changes", {{"closed_card_evidence", big}}}}}},
                  {"events", {{{"detail", {{"a/b~c", blob(520, 'y')}}}}, {{"detail", {{"again", blob(520, 'y')}}}}}}};
    _share_repeated_evidence(entry, 0);
    const Json ref = {{"$ref", "#/trades/0/state/closed_card_evidence"}};
    EXPECT_SAME(entry["state"]["closed_card_evidence"], big);
    EXPECT_SAME(entry["state"]["z_copy"]["inner"], ref);
    EXPECT_SAME(entry["lifecycle"][2]["changes"]["closed_card_evidence"], ref);
    EXPECT_SAME(entry["lifecycle"][0]["changes"]["small"], 1);
    EXPECT_SAME(entry["events"][0]["detail"]["a/b~c"], blob(520, 'y'));
    // The pointer names the key a/b~c in escaped form. The two detail maps differ in their key, so
    // the blobs match and not the maps.
    EXPECT_SAME(entry["events"][1]["detail"]["again"], (Json{{"$ref", "#/trades/0/events/0/detail/a~1b~0c"}}));

    // The same state at another index: pointers name that index; a whole list may become a pointer.
    Json second = {{"state", {{"closed_card_evidence", big}}},
                   {"events", Json::array({big})},
                   {"lifecycle", Json::array({big})}};
    _share_repeated_evidence(second, 4);
    EXPECT_SAME(second["lifecycle"][0], (Json{{"$ref", "#/trades/4/state/closed_card_evidence"}}));
    // events is visited after lifecycle, although it is written first here. Both held [big], and
    // matching goes by the text before replacement, so events points at lifecycle even though the
    // element there is by now a pointer itself.
    EXPECT_SAME(second["events"], (Json{{"$ref", "#/trades/4/lifecycle"}}));

    // The root stays inline even when its whole text repeats below it.
    Json root = {{"state", big}, {"lifecycle", Json::array({big})}};
    _share_repeated_evidence(root, 0);
    EXPECT_SAME(root["state"], big);
    // The state root is registered although it is not replaceable, so it can be a target.
    EXPECT_SAME(root["lifecycle"][0], (Json{{"$ref", "#/trades/0/state"}}));
}

TEST(SharedEvidence, OnlySubtreesOfAtLeastFiveHundredCharactersAreShared) {
    // The limit is inclusive: two equal maps of 500 characters give one pointer, two of 499 give
    // none.
    for (const std::size_t size : {499u, 500u}) {
        Json entry = {{"state", {{"a", blob(size)}, {"b", blob(size)}}}};
        _share_repeated_evidence(entry, 0);
        EXPECT_SAME(entry["state"]["b"].contains("$ref"), size == 500) << size;
    }
    // Merely similar values stay in full.
    Json entry = {{"state", {{"a", blob(600, 'p')}, {"b", blob(600, 'q')}}}};
    _share_repeated_evidence(entry, 0);
    EXPECT_SAME(entry["state"]["b"], blob(600, 'q'));

    // Texts holding brackets, quotes and escapes in their strings, and keys out of order: each map
    // and list is still told by its own whole text.
    const Json tricky = {{"z", "}]\"{["}, {"a", Json::array({"\\", "\u00e9\n", blob(520, '[')})}, {"m", {{"k", "]"}}}};
    // Below 500 characters tricky would not be replaced, and the pointers to it expected below
    // could not appear.
    ASSERT_GE(_signature(tricky).size(), 500u);
    Json nested = {{"state", {{"first", tricky}, {"list", Json::array({Json::array({tricky}), tricky})}}},
                   {"events", Json::array({{{"detail", tricky}}, {{"detail", tricky["a"]}}})}};
    _share_repeated_evidence(nested, 1);
    EXPECT_SAME(nested["state"]["first"], tricky);
    EXPECT_SAME(nested["state"]["list"][0][0], (Json{{"$ref", "#/trades/1/state/first"}}));
    // Reached after the walk jumped over the spans of the copy in list/0/0; a wrong jump would
    // match this element by another node's text.
    EXPECT_SAME(nested["state"]["list"][1], (Json{{"$ref", "#/trades/1/state/first"}}));
    EXPECT_SAME(nested["events"][0]["detail"], (Json{{"$ref", "#/trades/1/state/first"}}));
    // The parts of a kept subtree are registered under their own pointers, so the list under a can
    // be a target by itself.
    EXPECT_SAME(nested["events"][1]["detail"], (Json{{"$ref", "#/trades/1/state/first/a"}}));
}

}  // namespace
}  // namespace varnix::evidence
