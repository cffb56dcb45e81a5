/*
 * Tests KeepBridge's JSON encoding and decoding of the values passed between the application and
 * the file-manager plug-in: FinderBadgeSnapshot, KeepState, KeepRequest and FinderBadgePin. encode
 * returns an empty optional when a value cannot be sent, because its JSON would pass 65536 bytes
 * or a text is not UTF-8. notificationState gives the reduced value to post instead. decode
 * accepts only well-formed input within the same limit, with every required key of the right type.
 * Equality of these values compares texts by canonical equivalence, which several tests rely on.
 */
#include "KeepShared/KeepBridge.h"

#include <gtest/gtest.h>

#include <string>

using namespace KeepShared;

namespace {

const std::string mount = "/Users/ann/Mounts/Drive";
const std::string precomposed = "Caf\u00e9"; // é as one code point
const std::string decomposed = "Cafe\u0301"; // e and a combining acute accent

// One kept folder and one pending path, whose length is the only part that varies between calls.
FinderBadgeSnapshot snapshotWithPending(std::string pending)
{
    return FinderBadgeSnapshot(mount, {{"Docs", true, "done"}}, {std::move(pending)}, true, true);
}

// A snapshot whose JSON is exactly `bytes` long, padded with slashes, which cost two bytes each.
FinderBadgeSnapshot snapshotOfSize(std::size_t bytes)
{
    // Measures the JSON with an empty pending path, then fills the gap. Each slash is written as
    // "\/", two bytes, and an odd byte left over becomes an "a"; a 7-byte gap gives three slashes
    // and one "a". bytes must be at least the base size, since the subtraction is unsigned.
    const std::size_t base = KeepBridge::encode(snapshotWithPending("")).value().size();
    const std::size_t padding = bytes - base;
    return snapshotWithPending(std::string(padding / 2, '/') + std::string(padding % 2, 'a'));
}

} // namespace

TEST(KeepBridgeTest, valuesSurviveTheRoundTrip)
{
    // Equality is by canonical equivalence, so these round trips prove that non-ASCII names come
    // back as an equivalent text, not byte for byte. They also carry a false queueKnown and a pin
    // with isDir false.
    const FinderBadgeSnapshot snapshot(mount, {{"Docs", true, "done"}, {"Docs/" + decomposed, false, "downloading"}},
                                       {"Music/a.mp3"}, false, true);
    EXPECT_EQ(KeepBridge::decode<FinderBadgeSnapshot>(KeepBridge::encode(snapshot)), snapshot);

    const KeepState state{{mount}, {{mount, {"Docs", precomposed + "/x"}}}};
    EXPECT_EQ(KeepBridge::decode<KeepState>(KeepBridge::encode(state)), state);

    const KeepRequest request{KeepRequest::Action::remove, {mount + "/Docs", mount + "/" + precomposed}};
    EXPECT_EQ(KeepBridge::decode<KeepRequest>(KeepBridge::encode(request)), request);

    const FinderBadgePin pin{"Photos/2019", true, "lowSpace"};
    EXPECT_EQ(KeepBridge::decode<FinderBadgePin>(KeepBridge::encode(pin)), pin);
}

TEST(KeepBridgeTest, slashesAreEscapedOnTheWireAndReadBack)
{
    const KeepRequest request{KeepRequest::Action::keep, {"/Users/ann/a.txt"}};
    const std::optional<std::string> text = KeepBridge::encode(request);
    // Every slash in a string is written escaped, which is also why snapshotOfSize counts two
    // bytes per slash.
    EXPECT_EQ(text, R"({"action":"keep","paths":["\/Users\/ann\/a.txt"]})");
    EXPECT_EQ(KeepBridge::decode<KeepRequest>(text)->paths.front(), "/Users/ann/a.txt");
    // Other writers may leave slashes alone.
    EXPECT_EQ(KeepBridge::decode<KeepRequest>(R"({"paths":["/a/b"],"action":"keep"})")->paths.front(), "/a/b");
}

TEST(KeepBridgeTest, aSnapshotOverTheLimitGoesOutAsTheQueueUnknownState)
{
    // Exactly at the limit the snapshot still encodes, and notificationState returns it unchanged.
    const FinderBadgeSnapshot fits = snapshotOfSize(65536);
    const std::optional<std::string> text = KeepBridge::encode(fits);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 65536u);
    EXPECT_EQ(fits.notificationState(), fits);
    EXPECT_EQ(KeepBridge::decode<FinderBadgeSnapshot>(text), fits);

    // Too many pending paths, or too many pins: the same mount and online flag, nothing else, and
    // no badge at all rather than one worked out from a cut list.
    std::vector<FinderBadgePin> pins;
    for (int i = 0; i < 2000; ++i)
        pins.push_back({"Folder/with/a/long/enough/name/" + std::to_string(i), false, "done"});
    for (const FinderBadgeSnapshot &tooLarge :
         {snapshotOfSize(65537), FinderBadgeSnapshot(mount, pins, {"a.txt"}, true, false)}) {
        EXPECT_FALSE(KeepBridge::encode(tooLarge));
        const FinderBadgeSnapshot reduced = tooLarge.notificationState();
        EXPECT_EQ(reduced, FinderBadgeSnapshot(mount, {}, {}, false, tooLarge.online()));
        EXPECT_TRUE(KeepBridge::encode(reduced));
        // With queueKnown false and nothing pending, the badge rule gives no badge for any path.
        // The receiver therefore shows nothing rather than a guess.
        for (const char *path : {"Docs", "Docs/a.txt", "a.txt", "Folder/with/a/long/enough/name/1"})
            EXPECT_EQ(reduced.badge(path), std::nullopt) << path;
    }
}

TEST(KeepBridgeTest, aKeepStateOverTheLimitIsPostedWithItsMountsOnly)
{
    const KeepState small{{mount}, {{mount, {"Docs"}}}};
    EXPECT_EQ(small.notificationState(), small);

    // 2000 pins under one mount push the JSON past the limit. The reduced state keeps the mounts
    // list and drops the whole pins map, not just the entries that did not fit.
    KeepState large{{mount}, {{mount, {}}}};
    for (int i = 0; i < 2000; ++i)
        large.pins[mount].push_back("Folder/with/a/long/enough/name/" + std::to_string(i));
    ASSERT_FALSE(KeepBridge::encode(large));
    const KeepState reduced = large.notificationState();
    EXPECT_EQ(reduced, (KeepState{{mount}, {}}));
    EXPECT_TRUE(KeepBridge::encode(reduced));
}

TEST(KeepBridgeTest, textThatIsNotUtf8DoesNotEncode)
{
    EXPECT_FALSE(KeepBridge::encode(KeepRequest{KeepRequest::Action::keep, {"/a/\xff.txt"}}));
    // A pin path that is not UTF-8 makes the snapshot unsendable. notificationState treats it like
    // an oversized one and gives the queue-unknown state with only mount and online.
    const FinderBadgeSnapshot snapshot(mount, {{"\xff", false, "done"}}, {}, true, false);
    EXPECT_EQ(snapshot.notificationState(), FinderBadgeSnapshot(mount, {}, {}, false, false));
}

TEST(KeepBridgeTest, theReceiverReadsNoMoreThanTheLimit)
{
    const std::string request = R"({"action":"keep","paths":[]})";
    // Whitespace pads the text to exactly 65536 bytes and is still valid JSON. One more space is
    // rejected although it changes no value, so the limit is on raw bytes, not content. A missing
    // text decodes to nothing.
    const std::string atLimit = request + std::string(65536 - request.size(), ' ');
    EXPECT_TRUE(KeepBridge::decode<KeepRequest>(atLimit));
    EXPECT_FALSE(KeepBridge::decode<KeepRequest>(atLimit + " "));
    EXPECT_FALSE(KeepBridge::decode<KeepRequest>(std::nullopt));
}

TEST(KeepBridgeTest, requestsDecodeOnlyWithAKnownActionAndEveryKey)
{
    struct Case {
        const char *json;
        std::optional<KeepRequest::Action> action; // none: decodes to nothing
    };
    // Action names match exactly and case-sensitively. Extra keys such as "from" are ignored. A
    // missing or mistyped paths, a top level that is not an object, trailing text and empty input
    // all fail.
    const Case cases[] = {
        {R"({"action":"keep","paths":["/a"]})", KeepRequest::Action::keep},
        {R"({"paths":["/a"],"action":"remove","from":"finder"})", KeepRequest::Action::remove},
        {R"({"action":"Keep","paths":["/a"]})", std::nullopt},
        {R"({"action":"KEEP","paths":["/a"]})", std::nullopt},
        {R"({"action":"delete","paths":["/a"]})", std::nullopt},
        {R"({"action":"","paths":["/a"]})", std::nullopt},
        {R"({"action":1,"paths":["/a"]})", std::nullopt},
        {R"({"action":"keep"})", std::nullopt},
        {R"({"action":"keep","paths":"/a"})", std::nullopt},
        {R"({"action":"keep","paths":[1]})", std::nullopt},
        {R"({"action":"keep","paths":null})", std::nullopt},
        {R"([{"action":"keep","paths":[]}])", std::nullopt},
        {R"("keep")", std::nullopt},
        {R"({"action":"keep","paths":[]} trailing)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<KeepRequest> request = KeepBridge::decode<KeepRequest>(c.json);
        EXPECT_EQ(request ? std::optional(request->action) : std::nullopt, c.action) << c.json;
    }
}

TEST(KeepBridgeTest, snapshotsDecodeOnlyWithEveryKeyOfTheRightType)
{
    struct Case {
        const char *json;
        bool decodes;
    };
    // The second case shows that key order, an unescaped slash and an extra "version" key are
    // accepted. Each later case breaks one rule: online missing, a number or string for a bool, a
    // null mount, pins as an object, a pin without isDir, a bare string pin, pending as a string,
    // an unclosed object.
    const Case cases[] = {
        {R"({"mount":"\/M","pins":[{"path":"a","isDir":true,"state":"done"}],"pending":[],"queueKnown":true,"online":true})",
         true},
        {R"({"online":false,"queueKnown":false,"pending":["a"],"pins":[],"mount":"/M","version":2})", true},
        {R"({"mount":"/M","pins":[],"pending":[],"queueKnown":true})", false},
        {R"({"mount":"/M","pins":[],"pending":[],"queueKnown":1,"online":true})", false},
        {R"({"mount":"/M","pins":[],"pending":[],"queueKnown":"true","online":true})", false},
        {R"({"mount":null,"pins":[],"pending":[],"queueKnown":true,"online":true})", false},
        {R"({"mount":"/M","pins":{},"pending":[],"queueKnown":true,"online":true})", false},
        {R"({"mount":"/M","pins":[{"path":"a","state":"done"}],"pending":[],"queueKnown":true,"online":true})", false},
        {R"({"mount":"/M","pins":["a"],"pending":[],"queueKnown":true,"online":true})", false},
        {R"({"mount":"/M","pins":[],"pending":"a","queueKnown":true,"online":true})", false},
        {R"({"mount":"/M","pins":[],"pending":[],"queueKnown":true,"online":true)", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KeepBridge::decode<FinderBadgeSnapshot>(c.json).has_value(), c.decodes) << c.json;
}

TEST(KeepBridgeTest, keepStatesDecodeWithMountsMissingFromPins)
{
    const std::optional<KeepState> state =
        KeepBridge::decode<KeepState>(R"({"mounts":["\/M","\/N"],"pins":{"\/M":["Docs"]}})");
    // A mount listed without an entry in pins is valid and gets no map entry, so a reader cannot
    // expect pins for every mount.
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (KeepState{{"/M", "/N"}, {{"/M", {"Docs"}}}}));
    EXPECT_FALSE(state->pins.contains("/N"));

    // pins is required even when empty, and must be an object mapping each mount to an array of
    // strings.
    for (const char *json :
         {R"({"mounts":["/M"]})", R"({"mounts":"/M","pins":{}})", R"({"mounts":["/M"],"pins":[]})",
          R"({"mounts":["/M"],"pins":[["/M",["Docs"]]]})", R"({"mounts":["/M"],"pins":{"/M":"Docs"}})"})
        EXPECT_FALSE(KeepBridge::decode<KeepState>(json)) << json;
}

TEST(KeepBridgeTest, kindsAndActionsAreMadeFromTheirExactText)
{
    // Each kind and action survives rawValue followed by fromRawValue. These texts are the wire
    // names, so a change of case, a trailing space or an unknown word gives nothing.
    for (FinderBadge::Value kind : FinderBadge::allCases)
        EXPECT_EQ(FinderBadge::fromRawValue(FinderBadge(kind).rawValue()), kind);
    for (KeepRequest::Action::Value action : KeepRequest::Action::allCases)
        EXPECT_EQ(KeepRequest::Action::fromRawValue(KeepRequest::Action(action).rawValue()), action);

    EXPECT_EQ(FinderBadge::fromRawValue("kept"), FinderBadge::kept);
    EXPECT_EQ(FinderBadge(FinderBadge::kept).rawValue(), "kept");
    EXPECT_EQ(FinderBadge(FinderBadge::downloading).rawValue(), "downloading");
    for (const char *text : {"Kept", "KEPT", "kept ", "", "pinned"})
        EXPECT_FALSE(FinderBadge::fromRawValue(text)) << text;
    EXPECT_FALSE(KeepRequest::Action::fromRawValue("Remove"));
}

TEST(KeepBridgeTest, valuesCompareTextsByCanonicalEquivalence)
{
    EXPECT_EQ((KeepRequest{KeepRequest::Action::keep, {"/M/" + precomposed}}),
              (KeepRequest{KeepRequest::Action::keep, {"/M/" + decomposed}}));
    // Actions must match and paths are compared in order, so the same two paths swapped make a
    // different request.
    EXPECT_NE((KeepRequest{KeepRequest::Action::keep, {"/M/a"}}), (KeepRequest{KeepRequest::Action::remove, {"/M/a"}}));
    EXPECT_NE((KeepRequest{KeepRequest::Action::keep, {"/M/a", "/M/b"}}),
              (KeepRequest{KeepRequest::Action::keep, {"/M/b", "/M/a"}}));

    const KeepState state{{"/" + precomposed}, {{"/" + precomposed, {precomposed}}}};
    EXPECT_EQ(state, (KeepState{{"/" + decomposed}, {{"/" + decomposed, {decomposed}}}}));
    EXPECT_NE(state, (KeepState{{"/" + precomposed}, {{"/" + precomposed, {}}}}));
    EXPECT_NE(state, (KeepState{{"/" + precomposed}, {{"/Other", {precomposed}}}}));
    // Two spellings of one key on one side are not one key and another on the other side.
    const KeepState twice{{"/M"}, {{"/" + precomposed, {"a"}}, {"/" + decomposed, {"a"}}}};
    const KeepState other{{"/M"}, {{"/" + precomposed, {"a"}}, {"/Other", {"a"}}}};
    // Looked up canonically, each key of twice is found in other, but "/Other" is not found in
    // twice. Checking both orders shows equality does not rest on a one-sided key lookup.
    EXPECT_NE(twice, other);
    EXPECT_NE(other, twice);

    // Snapshots compare mount, pins and pending canonically too, but isDir must match exactly.
    EXPECT_EQ(FinderBadgeSnapshot("/" + precomposed, {{precomposed, true, "done"}}, {precomposed}, true, true),
              FinderBadgeSnapshot("/" + decomposed, {{decomposed, true, "done"}}, {decomposed}, true, true));
    EXPECT_NE(FinderBadgeSnapshot(mount, {{"a", true, "done"}}, {}, true, true),
              FinderBadgeSnapshot(mount, {{"a", false, "done"}}, {}, true, true));
}
