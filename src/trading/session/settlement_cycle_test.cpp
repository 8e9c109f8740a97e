/*
 * Checks that a settlement cycle gives one consistent answer however it is reached: through the
 * cycle's own keys, through a section record, through the settlement state behind both, or through
 * that state's stores. The tests write by one route and read by the others, first for the key
 * tables, then for single operations, copies, in-place changes and two threads on one record. The
 * operation cases start from a small record written out in the test, and the later tests from the
 * filled fixture. A replaced or erased section keeps its last content and is cut off from the
 * cycle, which several tests rely on when they hold an old handle.
 */
#include "trading/session/settlement_cycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "trading/session/settlement_cycle_fixture.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The whole text is compared with EXPECT_STREQ, so any rewording of the error has to be made here
// as well. The two literals join into one string, and the space at the end of the first one is
// part of it.
const char* const kLiveRefusal =
    "Cannot attach a live settlement namespace; use dict(record) for a shallow snapshot or deepcopy(record) for "
    "detached evidence";

// The sizes are exact, so adding or removing a key in one of the tables fails here until the count
// is changed with it.
TEST(SettlementKeyTables, SizesAliasesAndProjections) {
    EXPECT_EQ(CYCLE_FIELDS.size(), 113u);
    EXPECT_EQ(CONTROLLER_FIELDS.size(), 54u);
    EXPECT_EQ(FRESHNESS_FIELDS.size(), 23u);
    EXPECT_EQ(COLLECTION_FIELDS.size(), 8u);
    EXPECT_EQ(LIVENESS_FIELDS.size(), 10u);
    // Compares addresses, not content: the lookup must hand out the table itself. A key that is no
    // section, such as trade_id, gives a null pointer, which a caller has to test before use.
    EXPECT_EQ(settlement_section_fields("settlement_freshness"), &FRESHNESS_FIELDS);
    EXPECT_EQ(settlement_section_fields("trade_id"), nullptr);

    // The owner names the store that keeps a value. A key without an owner, like trade_id, gives
    // nullopt; such a value stays in the record and is not reachable through the state.
    EXPECT_EQ(CYCLE_FIELDS.owner("closed_card_evidence"), SettlementOwner::observations);
    EXPECT_EQ(CYCLE_FIELDS.owner("outcome"), SettlementOwner::assessments);
    EXPECT_EQ(CYCLE_FIELDS.owner("reconciliation_pause_gui_state"), SettlementOwner::recovery);
    EXPECT_EQ(CYCLE_FIELDS.owner("trade_id"), std::nullopt);
    EXPECT_EQ(CYCLE_FIELDS.keys().front(), "active_configuration_before");
    EXPECT_EQ(CYCLE_FIELDS.keys().back(), "submission_retry_preparation");

    // These keys are stored once, under their cycle address, and the controller only shows them.
    // So the controller name resolves to the cycle address, the cycle address projects to both
    // places with the cycle first, and the controller address projects to nothing because no value
    // lives there.
    for (const char* key : {"closed_card_acquisition", "closed_card_evidence", "closed_card_attribution",
                            "closed_card_confirmed_outcome", "closed_card_post_balance"}) {
        EXPECT_EQ(settlement_alias("settlement_controller", key), (SettlementAddress{"cycle", key})) << key;
        EXPECT_EQ(settlement_projections({"cycle", key}),
                  (std::vector<SettlementAddress>{{"cycle", key}, {"settlement_controller", key}}))
            << key;
        EXPECT_TRUE(settlement_projections({"settlement_controller", key}).empty()) << "an alias is no address";
    }
    // Sharing the closed_card prefix does not make a key an alias: the fingerprint belongs to its
    // own section and projects to that one address. The lookup also works in one direction only,
    // so asking from the cycle side gives nullopt.
    EXPECT_EQ(settlement_alias("settlement_controller", "closed_card_fingerprint"), std::nullopt);
    EXPECT_EQ(settlement_alias("cycle", "closed_card_evidence"), std::nullopt);
    EXPECT_EQ(settlement_projections({"settlement_freshness", "closed_card_fingerprint"}),
              (std::vector<SettlementAddress>{{"settlement_freshness", "closed_card_fingerprint"}}));
}

// Covers how the word lists become a table: a key may stand in one list only, since it can have
// only one owner.
TEST(SettlementKeyTables, ADuplicateInOneSectionIsRefused) {
    try {
        // b stands in the first and the third list, so the check has to look across lists and not
        // just within one.
        build_settlement_fields("a b", "c", "d b");
        // Without this line a build that throws nothing would pass the test in silence.
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Duplicate settlement owner: b");
    }
    // Leading blanks, newlines and tabs all count as separators, and an empty list adds no key.
    // The keys come out in the order of the lists, here a and b from the first and c from the
    // third.
    const auto table = build_settlement_fields("  a\n b\t", "", "c");
    EXPECT_EQ(table.keys(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(table.owner("c"), SettlementOwner::recovery);
}

// One row per edge case of the views: what is done to a fresh cycle and what must then hold.
TEST(SettlementCycleViews, OperationsAndTheirEffect) {
    // The name goes into the trace of a failed check. An ASSERT inside run leaves only that
    // lambda, so the cases after it are still run.
    struct Case {
        const char* name;
        std::function<void(SettlementCycle&)> run;
    };
    const Json evidence = {{"order_id", "77"}};
    const std::vector<Case> cases = {
        {"a cycle write of an alias shows in the controller",
         [&](SettlementCycle& cycle) {
             // The observations store files the value under its cycle address, which is where the
             // lookup below searches for it, even though the controller shows the value as well.
             cycle.set("closed_card_evidence", evidence);
             EXPECT_EQ(cycle.section("settlement_controller")->at("closed_card_evidence"), evidence);
             EXPECT_EQ(cycle.settlement().observations().find({"cycle", "closed_card_evidence"}), evidence);
         }},
        {"a controller write of an alias changes the cycle's key",
         [&](SettlementCycle& cycle) {
             cycle.section("settlement_controller")->set("closed_card_evidence", evidence);
             EXPECT_EQ(cycle.at("closed_card_evidence"), evidence);
             EXPECT_EQ(cycle.at("settlement_controller")["closed_card_evidence"], evidence);
         }},
        {"popping an alias from the cycle removes it from both",
         [&](SettlementCycle& cycle) {
             // The evidence is the only observation this cycle has, so the store must be empty
             // once it is popped; a leftover entry would mean that only the view had been cleaned.
             cycle.set("closed_card_evidence", evidence);
             EXPECT_EQ(cycle.pop("closed_card_evidence"), evidence);
             EXPECT_FALSE(cycle.contains("closed_card_evidence"));
             EXPECT_FALSE(cycle.section("settlement_controller")->contains("closed_card_evidence"));
             EXPECT_TRUE(cycle.settlement().observations().empty());
         }},
        {"popping an alias from the controller removes it from both",
         [&](SettlementCycle& cycle) {
             cycle.set("closed_card_evidence", evidence);
             EXPECT_EQ(cycle.section("settlement_controller")->pop("closed_card_evidence"), evidence);
             EXPECT_FALSE(cycle.contains("closed_card_evidence"));
         }},
        {"a plain mapping attached as a section is copied both ways",
         [&](SettlementCycle& cycle) {
             // The two changes go in opposite directions. Setting epoch to 5 in the caller's
             // mapping must leave the section at 0, and setting post_expiry_confirmed in the
             // section must leave the caller's mapping at false.
             Json mine = {{"epoch", 0}, {"post_expiry_confirmed", false}};
             cycle.set("settlement_freshness", mine);
             mine["epoch"] = 5;
             EXPECT_EQ(cycle.section("settlement_freshness")->at("epoch"), 0);
             cycle.section("settlement_freshness")->set("post_expiry_confirmed", true);
             EXPECT_EQ(mine["post_expiry_confirmed"], false);
             EXPECT_EQ(cycle.settlement().read("settlement_freshness", "post_expiry_confirmed"), true);
         }},
        {"replacing the controller retires the old one and keeps the aliases",
         [&](SettlementCycle& cycle) {
             cycle.set("closed_card_evidence", evidence);
             // A handle taken before the replacement, needed because the cycle gives out only the
             // new record afterwards. The old one must still answer with attempts 2 and with the
             // alias as it was.
             const SettlementRecord old = *cycle.section("settlement_controller");
             cycle.set("settlement_controller", Json{{"state", "fresh"}});
             EXPECT_EQ(old.snapshot(),
                       (Json{{"state", "waiting"}, {"attempts", 2}, {"note", "mine"}, {"closed_card_evidence", evidence}}));
             const SettlementRecord now = *cycle.section("settlement_controller");
             // ordered_json compares the order of keys too. The alias was already on the cycle, so
             // it comes before the state key of the new mapping.
             EXPECT_EQ(now.snapshot(), (Json{{"closed_card_evidence", evidence}, {"state", "fresh"}}));
             EXPECT_FALSE(cycle.settlement().recovery().contains({"settlement_controller", "attempts"}));
             // The old record is evidence on a state of its own now.
             old.settlement().write("settlement_controller", "attempts", 9);
             // The write of 9 went to the old record's own state. If both records still shared
             // one, attempts would turn up in the new controller.
             EXPECT_FALSE(now.contains("attempts"));
             EXPECT_FALSE(old.settlement().is(cycle.settlement()));
             EXPECT_EQ(cycle.at("closed_card_evidence"), evidence);
         }},
        {"assigning the held section object is a no-op",
         [&](SettlementCycle& cycle) {
             // The assignment has to be recognised by identity. Treating it as a replacement would
             // retire the very record that is being attached, and the handle held here would no
             // longer be the cycle's section.
             const SettlementRecord held = *cycle.section("settlement_controller");
             cycle.set("settlement_controller", held);
             EXPECT_TRUE(cycle.section("settlement_controller")->is(held));
             EXPECT_EQ(held.at("attempts"), 2);
         }},
        {"another cycle's live section is refused",
         [&](SettlementCycle& cycle) {
             SettlementCycle other(Json{{"settlement_controller", {{"state", "other"}}}});
             // The full snapshot is compared afterwards to show that the refusal comes before any
             // change, with the old controller neither retired nor emptied.
             const Json before = cycle.snapshot();
             try {
                 cycle.set("settlement_controller", *other.section("settlement_controller"));
                 // ADD_FAILURE does not leave the function, so the comparison with the earlier
                 // snapshot runs even when no error was thrown.
                 ADD_FAILURE() << "no error";
             } catch (const SettlementTypeError& error) {
                 EXPECT_STREQ(error.what(), kLiveRefusal);
             }
             EXPECT_EQ(cycle.snapshot(), before);
         }},
        {"this cycle's section under another key is refused",
         [&](SettlementCycle& cycle) {
             // A live record is bound to its key as well as to its cycle, so being from the same
             // cycle is not enough. The refused key must not be left behind as an empty entry.
             EXPECT_THROW(cycle.set("page_liveness", *cycle.section("settlement_controller")), SettlementTypeError);
             EXPECT_FALSE(cycle.contains("page_liveness"));
         }},
        {"setdefault of a section returns the live record",
         [&](SettlementCycle& cycle) {
             // Erased first so that the call has to create the record. The second call, with a
             // default of its own, must return that same record and drop the default, so state
             // stays verified.
             cycle.erase("settlement_controller");
             auto controller = cycle.setdefault_section("settlement_controller");
             ASSERT_TRUE(controller);
             controller->set("state", "verified");
             EXPECT_EQ(cycle.at("settlement_controller")["state"], "verified");
             EXPECT_EQ(cycle.settlement().read("settlement_controller", "state"), "verified");
             EXPECT_TRUE(cycle.setdefault_section("settlement_controller", Json{{"state", "x"}})->is(*controller));
         }},
        {"an unowned key stays in its record",
         [&](SettlementCycle& cycle) {
             auto controller = *cycle.section("settlement_controller");
             // trade_id is not among the controller's fields, so the record keeps it by itself.
             // The state answers nullopt on a read and false on a write, and the cycle's own
             // trade_id is a separate key that remains absent.
             controller.set("trade_id", "in-section");
             EXPECT_EQ(controller.at("trade_id"), "in-section");
             EXPECT_FALSE(cycle.contains("trade_id"));
             EXPECT_EQ(cycle.settlement().read("settlement_controller", "trade_id"), std::nullopt);
             EXPECT_FALSE(cycle.settlement().write("settlement_controller", "trade_id", 1));
         }},
        {"deleting the controller keeps the aliased values on the cycle",
         [&](SettlementCycle& cycle) {
             // The attribution lives at a cycle address, so erasing the controller removes just
             // one view of it. The state key lives at a controller address and goes from the
             // cycle's settlement, while the erased record keeps its own copy of both.
             cycle.set("closed_card_attribution", Json{{"matched", true}});
             const SettlementRecord old = *cycle.section("settlement_controller");
             cycle.erase("settlement_controller");
             EXPECT_FALSE(cycle.contains("settlement_controller"));
             EXPECT_EQ(cycle.at("closed_card_attribution"), (Json{{"matched", true}}));
             EXPECT_EQ(old.at("closed_card_attribution"), (Json{{"matched", true}}));
             EXPECT_EQ(old.at("state"), "waiting");
             EXPECT_EQ(cycle.settlement().read("settlement_controller", "state"), std::nullopt);
             // A new controller shows the alias at once.
             cycle.set("settlement_controller", Json::object());
             // The controller was attached as an empty object, so its single key can only come
             // from the alias still stored on the cycle.
             EXPECT_EQ(cycle.section("settlement_controller")->keys(),
                       (std::vector<std::string>{"closed_card_attribution"}));
         }},
        {"a section key holding no mapping keeps its value",
         [&](SettlementCycle& cycle) {
             // A present null differs from an absent key: there is a value but no record behind
             // it. setdefault_section respects the null and returns an empty optional, where for
             // an absent key it would create a section.
             cycle.set("page_liveness", nullptr);
             EXPECT_TRUE(cycle.contains("page_liveness"));
             EXPECT_TRUE(cycle.at("page_liveness").is_null());
             EXPECT_FALSE(cycle.section("page_liveness"));
             EXPECT_FALSE(cycle.setdefault_section("page_liveness"));
         }},
        {"missing keys and an empty record",
         [&](SettlementCycle& cycle) {
             // at, erase and pop without a default throw on a missing key, while get and pop with
             // a default return that default and add nothing to the record.
             EXPECT_THROW(cycle.at("outcome"), SettlementKeyError);
             EXPECT_EQ(cycle.get("outcome", "none"), "none");
             EXPECT_THROW(cycle.erase("outcome"), SettlementKeyError);
             EXPECT_THROW(cycle.pop("trade_id"), SettlementKeyError);
             EXPECT_EQ(cycle.pop("trade_id", 4), 4);
             // clear has to empty the stores along with the keys. The phase and the controller's
             // state and attempts were in the recovery store before it.
             cycle.clear();
             EXPECT_TRUE(cycle.empty());
             EXPECT_TRUE(cycle.settlement().recovery().empty());
             try {
                 cycle.popitem();
                 ADD_FAILURE() << "no error";
             } catch (const SettlementKeyError& error) {
                 EXPECT_STREQ(error.what(), "popitem(): dictionary is empty");
             }
         }},
        {"order, size, update and popitem",
         [&](SettlementCycle& cycle) {
             // A pair list is merged in its own order, so outcome and trade_id go behind the two
             // keys the cycle starts with. That makes trade_id the last key and the one popitem
             // takes.
             cycle.update(std::vector<std::pair<std::string, Json>>{{"outcome", "win"}, {"trade_id", "t"}});
             cycle.set("phase", "done");  // an existing key keeps its place
             EXPECT_EQ(cycle.keys(),
                       (std::vector<std::string>{"phase", "settlement_controller", "outcome", "trade_id"}));
             EXPECT_EQ(cycle.size(), 4u);
             EXPECT_EQ(cycle.popitem(), (std::pair<std::string, Json>{"trade_id", "t"}));
             cycle |= Json{{"phase", "again"}};
             EXPECT_EQ(cycle.setdefault("phase", "ignored"), "again");
             EXPECT_EQ(cycle.setdefault("cycle", 1), 1) << "`cycle` is an ordinary key";
             // Lists only what the recovery store owns. outcome is missing because it belongs to
             // assessments, and note because it has no owner and stays in the controller record.
             EXPECT_EQ(cycle.settlement().recovery().addresses(),
                       (std::vector<SettlementAddress>{{"cycle", "phase"},
                                                       {"settlement_controller", "state"},
                                                       {"settlement_controller", "attempts"}}));
         }},
        {"update from a mapping the caller keeps and from one handed over",
         [&](SettlementCycle& cycle) {
             // Passed as an lvalue, so its nested section must be copied and not moved out. The
             // next call passes a temporary, whose content the cycle may take over.
             Json kept{{"outcome", "win"}, {"settlement_freshness", {{"epoch", 3}}}};
             cycle.update(kept);
             EXPECT_EQ(kept, (Json{{"outcome", "win"}, {"settlement_freshness", {{"epoch", 3}}}}))
                 << "the caller's mapping stays whole";
             cycle.update(Json{{"outcome", "loss"}, {"trade_id", "t"}, {"page_liveness", {{"status", "live"}}}});
             // outcome and settlement_freshness came with the first update and keep their places;
             // the second one changes the value of outcome and adds only trade_id and
             // page_liveness at the end.
             EXPECT_EQ(cycle.keys(), (std::vector<std::string>{"phase", "settlement_controller", "outcome",
                                                                "settlement_freshness", "trade_id", "page_liveness"}));
             EXPECT_EQ(cycle.at("outcome"), "loss");
             EXPECT_EQ(cycle.section("settlement_freshness")->at("epoch"), 3);
             EXPECT_EQ(cycle.section("page_liveness")->at("status"), "live");
             // The argument is the string win, which has no keys to merge. An array is refused in
             // the same way, even when it is empty.
             EXPECT_THROW(cycle.update(kept["outcome"]), std::invalid_argument);
             EXPECT_THROW(cycle.update(Json::array()), std::invalid_argument);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no case sees the changes of another. The cases test these
        // exact values, such as attempts being 2 and the order of the keys, so a change here
        // touches many of them.
        SettlementCycle cycle(
            Json{{"phase", "verify"}, {"settlement_controller", {{"state", "waiting"}, {"attempts", 2}, {"note", "mine"}}}});
        c.run(cycle);
    }
}

// A snapshot is plain JSON and a clone is a live record with a state of its own; in both, a change
// must not travel back to the source.
TEST(SettlementCycleCopies, SnapshotAndCloneShareNothing) {
    SettlementCycle cycle = testing_support::full_settlement_cycle(3);
    const auto identity = cycle.submitted_trade_identity();
    ASSERT_TRUE(identity);

    Json plain = cycle.snapshot();
    EXPECT_EQ(plain["submitted_trade_identity"], identity->as_dict());
    // Plain JSON cannot share a value between two places, so the snapshot carries the alias twice
    // and both copies have to be equal.
    EXPECT_EQ(plain["settlement_controller"]["closed_card_evidence"], plain["closed_card_evidence"]);
    plain["outcome"] = "loss";
    plain["settlement_controller"]["state"] = "changed";
    EXPECT_EQ(cycle.at("outcome"), "win");
    EXPECT_EQ(cycle.section("settlement_controller")->at("state"), "verified");

    SettlementCycle copy = cycle.clone();
    EXPECT_FALSE(copy.is(cycle));
    EXPECT_EQ(copy.snapshot(), cycle.snapshot());
    ASSERT_TRUE(copy.submitted_trade_identity());
    EXPECT_EQ(*copy.submitted_trade_identity(), *identity);

    auto copied_controller = *copy.section("settlement_controller");
    copied_controller.set("state", "copy");
    // Written through the copy's controller and read through the copy's cycle key. This shows that
    // the clone's sections are tied to the clone's state and not to the source's.
    copied_controller.set("closed_card_evidence", "copy evidence");
    EXPECT_EQ(copy.at("closed_card_evidence"), "copy evidence") << "the copy's sections are live on its state";
    EXPECT_TRUE(copied_controller.settlement().is(copy.settlement()));
    EXPECT_EQ(cycle.section("settlement_controller")->at("state"), "verified");
    EXPECT_NE(cycle.at("closed_card_evidence"), "copy evidence");
    copy.set("balance_observations", Json::array());
    EXPECT_EQ(cycle.at("balance_observations").size(), 3u);
}

// A read cut to a few fields answers what cutting the whole value would, for every kind of key: a
// section, a settlement value the state owns, the identity, a plain mapping, a plain scalar.
TEST(SettlementCycleCopies, FieldReadsAnswerTheWholeValueCut) {
    SettlementCycle cycle = testing_support::full_settlement_cycle(3);
    // Replaces the fixture's trace with one that has an array nobody asks for below, so the cut
    // has something to leave out.
    cycle.set("price_trace", Json{{"quality", "ok"}, {"exit_price", 1.2}, {"samples", Json::array({1, 2, 3})}});
    const Json plain = cycle.snapshot();
    // The list mixes fields of several sections with one that exists nowhere, so for each key some
    // names match and others do not.
    const std::vector<std::string_view> fields = {"state", "attempts", "trade_id", "quality", "exit_price",
                                                  "closed_card_evidence", "not_there"};
    ASSERT_TRUE(cycle.section("settlement_controller"));
    ASSERT_TRUE(cycle.submitted_trade_identity());
    for (const std::string& key : cycle.keys()) {
        SCOPED_TRACE(key);
        // An empty field list means no cut at all: the answer is the whole value and not an empty
        // object.
        EXPECT_EQ(cycle.find_fields(key, {}), cycle.find(key));
        const Json& whole = plain[key];
        Json expected = whole;
        // Only objects are cut, so a scalar, an array or a null is expected back whole. For an
        // object the result follows the order of the asked fields, and a missing field is left out
        // instead of being filled with null.
        if (whole.is_object()) {
            expected = Json::object();
            for (const std::string_view field : fields) {
                if (const auto found = whole.find(field); found != whole.end()) expected[std::string(field)] = *found;
            }
        }
        const auto cut = cycle.find_fields(key, fields);
        ASSERT_TRUE(cut);
        EXPECT_EQ(*cut, expected);
    }
    // An absent key gives nullopt, which keeps it apart from a mapping that has none of the asked
    // fields and is cut to an empty object.
    EXPECT_EQ(cycle.find_fields("absent", fields), std::nullopt);
    EXPECT_EQ(cycle.find_fields("price_trace", fields), (Json{{"quality", "ok"}, {"exit_price", 1.2}}));
}

// In-place reads and changes, by kind of key: what the callback is given, what a change shows
// where, and the keys that hold no plain value.
TEST(SettlementCycleInPlace, ViewAndEditByKindOfKey) {
    struct Case {
        const char* name;
        std::function<void(SettlementCycle&)> run;
    };
    const Json acquisition = {{"attempt", 1}, {"status", "acquired"}};
    const auto marked = [](Json& value) { value["post_card_settlement_epoch"] = 4; };
    const std::vector<Case> cases = {
        {"an alias changed through the controller is the cycle's value and its store's",
         [&](SettlementCycle& cycle) {
             cycle.set("closed_card_acquisition", acquisition);
             auto controller = *cycle.section("settlement_controller");
             // The change is made through the alias, yet there is only one stored value. The
             // cycle, the recovery store and the controller part of a snapshot must all show the
             // added epoch, with no second write.
             EXPECT_TRUE(controller.edit("closed_card_acquisition", marked));
             Json expected = acquisition;
             expected["post_card_settlement_epoch"] = 4;
             EXPECT_EQ(cycle.at("closed_card_acquisition"), expected);
             EXPECT_EQ(cycle.settlement().recovery().find({"cycle", "closed_card_acquisition"}), expected);
             EXPECT_EQ(cycle.snapshot()["settlement_controller"]["closed_card_acquisition"], expected);
         }},
        {"a controller-owned history grows in place, in its place among the keys",
         [&](SettlementCycle& cycle) {
             auto controller = *cycle.setdefault_section("settlement_controller");
             controller.set("closed_card_attempt_history", Json::array({acquisition}));
             controller.set("state", "created");
             // Taken after both writes, so the comparison below shows that growing the array does
             // not remove and insert the key again, which would move it to the end.
             const auto keys = controller.keys();
             EXPECT_TRUE(controller.edit("closed_card_attempt_history",
                                         [&](Json& history) { history.push_back(Json{{"attempt", 2}}); }));
             EXPECT_EQ(controller.keys(), keys);
             EXPECT_EQ(controller.at("closed_card_attempt_history").size(), 2u);
             EXPECT_EQ(cycle.at("settlement_controller")["closed_card_attempt_history"][1]["attempt"], 2);
         }},
        {"an unowned cycle key reads and changes in place",
         [&](SettlementCycle& cycle) {
             cycle.set("price_trace", Json{{"quality", "ok"}});  // the fixture's trace replaced
             Json seen;
             EXPECT_TRUE(cycle.view("price_trace", [&](const Json& value) { seen = value; }));
             EXPECT_EQ(seen, (Json{{"quality", "ok"}}));
             EXPECT_TRUE(cycle.edit("price_trace", [](Json& value) { value["exit_price"] = 1.5; }));
             EXPECT_EQ(cycle.at("price_trace"), (Json{{"quality", "ok"}, {"exit_price", 1.5}}));
         }},
        {"an absent key calls nothing",
         [&](SettlementCycle& cycle) {
             // Three kinds of absent key are tried: one the state owns, one nobody owns, and one
             // inside a section. Each returns false, and an edit must not create the key it did
             // not find.
             bool called = false;
             EXPECT_FALSE(cycle.view("closed_card_acquisition", [&](const Json&) { called = true; }));
             EXPECT_FALSE(cycle.edit("never_written", [&](Json&) { called = true; }));
             EXPECT_FALSE(
                 cycle.section("settlement_freshness")->edit("stale_detected_at", [&](Json&) { called = true; }));
             EXPECT_FALSE(called);
             EXPECT_FALSE(cycle.contains("never_written"));
         }},
        {"a section reads as its content and is changed only through its own record",
         [&](SettlementCycle& cycle) {
             Json seen;
             EXPECT_TRUE(cycle.view("settlement_freshness", [&](const Json& value) { seen = value; }));
             EXPECT_EQ(seen, cycle.at("settlement_freshness"));
             // The cycle hands out a section's content for reading but refuses to edit it as a
             // whole. The epoch must still be 1 after the refusal; the edit through the section's
             // own record then makes it 9.
             EXPECT_THROW(cycle.edit("settlement_freshness", [](Json& value) { value["epoch"] = 9; }),
                          SettlementTypeError);
             EXPECT_EQ(cycle.at("settlement_freshness")["epoch"], 1);
             EXPECT_TRUE(cycle.section("settlement_freshness")->edit("epoch", [](Json& value) { value = 9; }));
             EXPECT_EQ(cycle.at("settlement_freshness")["epoch"], 9);
         }},
        {"a section key holding a plain value is not changed into a mapping in place",
         [&](SettlementCycle& cycle) {
             cycle.set("page_liveness", nullptr);
             // The callback tries to turn the null into a mapping, which would leave a section key
             // with a mapping and no record behind it. Attaching a section goes through set or
             // setdefault_section instead.
             EXPECT_THROW(cycle.edit("page_liveness", [](Json& value) { value = Json{{"status", "live"}}; }),
                          SettlementTypeError);
             EXPECT_TRUE(cycle.at("page_liveness").is_null());
             EXPECT_FALSE(cycle.section("page_liveness"));
         }},
        {"the identity reads as its record and stays frozen",
         [&](SettlementCycle& cycle) {
             Json seen;
             EXPECT_TRUE(cycle.view("submitted_trade_identity", [&](const Json& value) { seen = value; }));
             EXPECT_EQ(seen, cycle.at("submitted_trade_identity"));
             EXPECT_THROW(cycle.edit("submitted_trade_identity", [](Json& value) { value["stake"] = 1; }),
                          SettlementTypeError);
             EXPECT_EQ(cycle.at("submitted_trade_identity"), seen);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementCycle cycle = testing_support::full_settlement_cycle(3);
        // Cuts the fixture's freshness section down to one key, so the epoch starts at 1 here and
        // not at the fixture's 2.
        cycle.set("settlement_freshness", Json{{"epoch", 1}});
        c.run(cycle);
        // Holds after each case, also after a refused edit: a key lost from one side or listed
        // twice would make the two counts differ.
        EXPECT_EQ(cycle.snapshot().size(), cycle.size());
    }
}

// The handles other code holds (a section, the state, a retired section) stay what they were
// across in-place changes.
TEST(SettlementCycleInPlace, HeldHandlesStayLive) {
    SettlementCycle cycle = testing_support::full_settlement_cycle(3);
    auto controller = *cycle.setdefault_section("settlement_controller");
    // The state handle is taken before the changes, so the checks below show that an in-place edit
    // works on the same state and does not put a new one in its place.
    const TradeSettlementState state = cycle.settlement();
    cycle.set("closed_card_acquisition", Json{{"attempt", 1}});
    controller.set("closed_card_attempt_history", Json::array({Json{{"attempt", 1}}}));

    EXPECT_TRUE(cycle.edit("closed_card_acquisition", [](Json& value) { value["status"] = "acquired"; }));
    EXPECT_TRUE(controller.edit("closed_card_attempt_history",
                                [](Json& history) { history.back()["status"] = "acquired"; }));

    EXPECT_TRUE(controller.is(*cycle.section("settlement_controller")));
    EXPECT_TRUE(state.is(cycle.settlement()));
    EXPECT_EQ(controller.at("closed_card_acquisition"), (Json{{"attempt", 1}, {"status", "acquired"}}));
    EXPECT_EQ(state.read("settlement_controller", "closed_card_attempt_history"),
              Json::array({Json{{"attempt", 1}, {"status", "acquired"}}}));

    // A retired section changes on its own private state, the new one untouched.
    cycle.set("settlement_controller", Json{{"state", "fresh"}});
    EXPECT_FALSE(controller.is(*cycle.section("settlement_controller")));
    // The retired controller took its history along: one entry from before plus this one makes
    // two. The new controller has no history, but the acquisition survives on the cycle because it
    // is stored there.
    EXPECT_TRUE(controller.edit("closed_card_attempt_history", [](Json& history) { history.push_back(2); }));
    EXPECT_EQ(controller.at("closed_card_attempt_history").size(), 2u);
    EXPECT_FALSE(cycle.section("settlement_controller")->contains("closed_card_attempt_history"));
    EXPECT_EQ(cycle.at("closed_card_acquisition"), (Json{{"attempt", 1}, {"status", "acquired"}}));
}

// A callback that enters the record group is refused before it can move the value it holds;
// the record is whole and usable afterwards, also after a change that threw halfway.
TEST(SettlementCycleInPlace, EnteringTheRecordFromTheCallbackIsRefused) {
    SettlementCycle cycle = testing_support::full_settlement_cycle(3);
    auto controller = *cycle.setdefault_section("settlement_controller");
    cycle.set("closed_card_acquisition", Json{{"attempt", 1}});
    // Each entry uses a different route into the same group of records: the cycle, a section, the
    // state, a store view and a full snapshot. All of them have to be refused while a callback
    // holds a value, reads included.
    const std::vector<std::pair<const char*, std::function<void()>>> entries = {
        {"the cycle's write of the same value", [&] { cycle.set("closed_card_acquisition", 2); }},
        {"the cycle's read", [&] { (void)cycle.get("trade_id"); }},
        {"a section's delete", [&] { controller.pop("closed_card_acquisition", nullptr); }},
        {"the state", [&] { (void)cycle.settlement().read("cycle", "closed_card_acquisition"); }},
        {"a store view", [&] { (void)cycle.settlement().recovery().size(); }},
        {"a snapshot", [&] { (void)cycle.snapshot(); }},
    };
    for (const auto& [name, enter] : entries) {
        SCOPED_TRACE(name);
        EXPECT_THROW(cycle.view("closed_card_acquisition", [&](const Json&) { enter(); }), std::logic_error);
        // The flag is set before the refused call, and the error then passes out through edit. The
        // check below expects the flag to be there, so a change made before a throw is kept and
        // not rolled back.
        EXPECT_THROW(controller.edit("closed_card_acquisition",
                                     [&](Json& value) {
                                         value["seen"] = true;
                                         enter();
                                     }),
                     std::logic_error);
        EXPECT_EQ(cycle.at("closed_card_acquisition"), (Json{{"attempt", 1}, {"seen", true}}));
    }
    // Another record's lock is no concern of this one.
    SettlementCycle other;
    // The refusal applies to the record being viewed, not to the thread, so a callback may write
    // to an unrelated record.
    EXPECT_TRUE(cycle.view("closed_card_acquisition", [&](const Json& value) { other.set("copy", value); }));
    EXPECT_EQ(other.at("copy"), cycle.at("closed_card_acquisition"));
    // An ordinary write after all the refused calls shows that no lock and no in-callback mark was
    // left behind.
    cycle.set("closed_card_acquisition", 3);
    EXPECT_EQ(controller.at("closed_card_acquisition"), 3);
}

// The reconciliation-pause alert writes its two keys from the UI thread while the worker goes on
// with the same record.
TEST(SettlementCycleConcurrency, PauseWritesFromAnotherThreadLeaveTheRecordWhole) {
    // Each thread writes its own keys, so the final values are known although the order in which
    // the threads take turns is not.
    SettlementCycle cycle = testing_support::full_settlement_cycle(10);
    const int rounds = 3000;
    std::atomic<bool> start{false};

    std::thread ui([&] {
        // Waits for the flag so that thread start-up does not let one loop finish before the other
        // begins.
        while (!start.load()) {
        }
        for (int i = 0; i < rounds; ++i) {
            cycle.set("reconciliation_pause_gui_state", Json{{"shown", true}, {"round", i}});
            cycle.set("reconciliation_pause_notification_state", Json{{"notified", i}});
            // The alert reads the paused cycle too.
            if (i % 20 == 0) {
                // This thread wrote the key earlier in the same round and the worker does not
                // remove it, so each snapshot taken here must have it.
                EXPECT_TRUE(cycle.snapshot().contains("reconciliation_pause_gui_state"));
            }
        }
    });
    start = true;
    for (int i = 0; i < rounds; ++i) {
        // Written here and erased at the end of the round, so the set of keys keeps changing while
        // the other thread adds and reads.
        cycle.set("closed_card_evidence", Json{{"order_id", i}});
        cycle.section("settlement_controller")->set("attempts", i);
        cycle.set("trade_id", "worker-" + std::to_string(i));
        if (i % 10 == 0) {
            cycle.set("settlement_freshness", Json{{"epoch", i}});
            const Json plain = cycle.snapshot();
            // Only this thread writes the section, so the snapshot must show the value set just
            // before. The alias check below it would fail if a snapshot mixed two moments of the
            // record.
            EXPECT_EQ(plain["settlement_freshness"], (Json{{"epoch", i}}));
            EXPECT_EQ(plain["settlement_controller"]["closed_card_evidence"], plain["closed_card_evidence"]);
        }
        cycle.erase("closed_card_evidence");
    }
    // The final checks need both loops to be over. Both count to 2999, which is the round,
    // notified and attempts value expected below.
    ui.join();

    EXPECT_EQ(cycle.at("reconciliation_pause_gui_state"), (Json{{"shown", true}, {"round", rounds - 1}}));
    EXPECT_EQ(cycle.at("reconciliation_pause_notification_state"), (Json{{"notified", rounds - 1}}));
    EXPECT_EQ(cycle.settlement().recovery().find({"cycle", "reconciliation_pause_gui_state"}),
              cycle.at("reconciliation_pause_gui_state"));
    EXPECT_FALSE(cycle.contains("closed_card_evidence"));
    EXPECT_FALSE(cycle.section("settlement_controller")->contains("closed_card_evidence"));
    EXPECT_EQ(cycle.section("settlement_controller")->at("attempts"), rounds - 1);
    EXPECT_EQ(cycle.size(), cycle.keys().size());
    EXPECT_EQ(cycle.snapshot().size(), cycle.size());
}

// The worker keeps the attempt history in place (append, trim to 20, change the last entry) and
// the attempt beside it, while another thread writes its own keys and reads the history in
// place and whole: every read sees a whole history, never one half changed.
TEST(SettlementCycleConcurrency, InPlaceChangesBesideAnotherThreadKeepTheRecordWhole) {
    SettlementCycle cycle = testing_support::full_settlement_cycle(3);
    auto controller = *cycle.setdefault_section("settlement_controller");
    // Set before the other thread starts, because its view is expected to find the key from the
    // first round on.
    controller.set("closed_card_attempt_history", Json::array());
    const int rounds = 2000;
    const std::size_t limit = 20;
    std::atomic<bool> start{false};
    std::atomic<bool> done{false};

    std::thread ui([&] {
        while (!start.load()) {
        }
        int i = 0;
        while (!done.load()) {
            cycle.set("reconciliation_pause_gui_state", Json{{"round", i}});
            const auto held = cycle.section("settlement_controller");
            // Inside the thread's lambda a failed ASSERT ends only that lambda; the worker loop
            // goes on to its own end.
            ASSERT_TRUE(held);
            EXPECT_TRUE(held->view("closed_card_attempt_history", [&](const Json& history) {
                ASSERT_TRUE(history.is_array());
                // The append and the trim are one edit, so a reader must not see the 21 entries
                // that exist for a moment within it.
                EXPECT_LE(history.size(), limit);
                // Starts at the second entry, so an empty or single-entry history has nothing to
                // compare. Each attempt must be one more than the one before, as in 5, 6, 7; a gap
                // would mean a half-done trim or append.
                for (std::size_t k = 1; k < history.size(); ++k) {
                    EXPECT_EQ(history[k]["attempt"].get<int>(), history[k - 1]["attempt"].get<int>() + 1);
                }
                // back() must not be called on an empty array, which is what the reader finds
                // before the first attempt is added.
                if (!history.empty()) {
                    EXPECT_TRUE(history.back().contains("status"));
                }
            }));
            if (i % 25 == 0) {
                // The first snapshot can come before the first attempt: then both copies are absent.
                const Json plain = cycle.snapshot();
                // The default turns an absent copy into null on both sides, so two absent copies
                // are equal while one absent copy is not. The status may be attempting or
                // acquired, but it must be the same in both.
                EXPECT_EQ(plain["settlement_controller"].value("closed_card_acquisition", Json()),
                          plain.value("closed_card_acquisition", Json()));
            }
            ++i;
        }
    });
    start = true;
    for (int i = 1; i <= rounds; ++i) {
        const Json attempt = {{"attempt", i}, {"status", "attempting"}};
        cycle.set("closed_card_acquisition", attempt);
        ASSERT_TRUE(controller.edit("closed_card_attempt_history", [&](Json& history) {
            history.push_back(attempt);
            // Drops the oldest entry once the limit is passed: at attempt 21 the array holds 1 to
            // 21, and removing the first leaves 2 to 21.
            if (history.size() > limit) history.erase(history.begin());
        }));
        // The acquisition and the last history entry are changed by two separate edits, so between
        // them one says acquired and the other attempting. The reader therefore does not compare
        // these two with each other.
        ASSERT_TRUE(cycle.edit("closed_card_acquisition", [](Json& value) { value["status"] = "acquired"; }));
        ASSERT_TRUE(controller.edit("closed_card_attempt_history",
                                    [](Json& history) { history.back()["status"] = "acquired"; }));
    }
    // Set after the last edit; the reader finishes its current round and stops, and the join below
    // waits for that.
    done = true;
    ui.join();

    const Json history = controller.at("closed_card_attempt_history");
    ASSERT_EQ(history.size(), limit);
    // With 2000 rounds and a limit of 20 the oldest attempt left is 2000 - 20 + 1 = 1981, which
    // shows that each trim took the front entry.
    EXPECT_EQ(history.front()["attempt"], rounds - static_cast<int>(limit) + 1);
    EXPECT_EQ(history.back(), (Json{{"attempt", rounds}, {"status", "acquired"}}));
    EXPECT_EQ(cycle.at("closed_card_acquisition"), history.back());
    // After thousands of edits the handle from the start must still be the cycle's section, since
    // an in-place change does not replace the record.
    EXPECT_TRUE(controller.is(*cycle.section("settlement_controller")));
    EXPECT_EQ(cycle.size(), cycle.keys().size());
}

}  // namespace
}  // namespace varnix
