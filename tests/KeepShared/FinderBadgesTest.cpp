/*
 * Tests FinderBadgeSnapshot's badge lookup against a step-by-step statement of the badge rule. A
 * snapshot is built from a mount path, pins (path, whether it is a folder, a state text), pending
 * upload paths, and the queueKnown and online flags. badge takes a drive-relative path and
 * badgeFor an absolute location. The table tests pin the rule down case by case: pending uploads
 * first, then the deepest covering pin, with composed and decomposed Unicode spellings treated as
 * one path. A randomized test then compares badge with literalBadge on 2000 generated snapshots,
 * 20 queries each.
 */
#include "KeepShared/FinderBadges.h"

#include "KeepShared/CanonicalText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

using namespace KeepShared;

namespace {

using Badge = std::optional<FinderBadge>;
// The value a lookup gives when it cannot decide a badge; tables use it where no emblem should be
// shown.
constexpr Badge none = std::nullopt;

const std::string mount = "/Users/ann/Mounts/Drive";
// The same name in two Unicode spellings. The decomposed one is one byte longer in UTF-8: the
// accent takes two bytes where the composed letter took two in total.
const std::string precomposed = "Caf\u00e9";
const std::string decomposed = "Cafe\u0301";

struct Case {
    const char *what;
    std::vector<FinderBadgePin> pins;
    std::vector<std::string> pending;
    bool queueKnown;
    bool online;
    std::vector<std::pair<std::string, Badge>> badges; // drive-relative path, expected badge
};

// Builds the snapshot under the shared mount and checks every listed path. Failures name both the
// case and the path, so a mismatch in a long table can be found.
void check(const Case &c)
{
    const FinderBadgeSnapshot snapshot(mount, c.pins, c.pending, c.queueKnown, c.online);
    for (const auto &[path, badge] : c.badges)
        EXPECT_EQ(snapshot.badge(path), badge) << c.what << ": " << path;
}

// The badge rule step by step, over the lists as posted: what the lookups must agree with.
Badge literalBadge(const FinderBadgeSnapshot &snapshot, const std::string &path)
{
    // Comparisons run on the composed form, so a decomposed query matches a composed pin or
    // pending entry.
    const std::string p = CanonicalText::composed(path);
    // True only when text lies strictly below folder. The added slash keeps "Doc" from matching
    // "Docs/a", and a text equal to the folder does not count.
    const auto beginsInside = [](const std::string &text, const std::string &folder) {
        return CanonicalText::composed(text).starts_with(CanonicalText::composed(folder) + "/");
    };
    // A pending entry badges the path itself and every folder above it. For example, "Docs/a.txt"
    // pending makes both "Docs/a.txt" and "Docs" uploading, or paused when offline. This runs
    // before the queueKnown check, so pending uploads show even when the queue is unknown.
    for (const std::string &entry : snapshot.pending()) {
        if (CanonicalText::equal(entry, p) || beginsInside(entry, p))
            return snapshot.online() ? FinderBadge::uploading : FinderBadge::paused;
    }
    // Pins cannot decide without a known queue, so any path that is not pending gets no badge.
    if (!snapshot.queueKnown())
        return none;
    // Keeps the covering pin with the longest composed path. A folder pin covers itself and paths
    // below it; a file pin covers only its own path. Because the comparison is strict, the earlier
    // of two equally long pins stays, so with duplicates or two spellings of one path the first
    // listed pin wins.
    const FinderBadgePin *deepest = nullptr;
    for (const FinderBadgePin &pin : snapshot.pins()) {
        const bool matches = CanonicalText::equal(pin.path, p) || (pin.isDir && beginsInside(p, pin.path));
        if (matches
            && (!deepest || CanonicalText::composed(pin.path).size() > CanonicalText::composed(deepest->path).size()))
            deepest = &pin;
    }
    // Nothing covers the path, so it is only in the cloud.
    if (!deepest)
        return FinderBadge::cloud;
    // State texts match exactly. "Done", "partial", an empty text and any other unknown state fall
    // through to the last line: downloading online, paused offline.
    if (deepest->state == "done")
        return FinderBadge::kept;
    if (deepest->state == "missing")
        return FinderBadge::cloud;
    if (deepest->state == "offline" || deepest->state == "lowSpace")
        return FinderBadge::paused;
    return snapshot.online() ? FinderBadge::downloading : FinderBadge::paused;
}

} // namespace

TEST(FinderBadgesTest, pendingUploadsComeFirst)
{
    // In the first case "Docs/a.txt/x" is kept, not uploading, because pending marks the ancestors
    // of an entry, not paths below it. "Doc" is no ancestor of "Docs/a.txt", so the kept folder
    // does not cover it and it is cloud.
    const Case cases[] = {
        {"online",
         {{"Docs", true, "done"}},
         {"Docs/a.txt"},
         true,
         true,
         {{"Docs", FinderBadge::uploading},
          {"Docs/a.txt", FinderBadge::uploading},
          {"Doc", FinderBadge::cloud},
          {"Docs/b.txt", FinderBadge::kept},
          {"Docs/a.txt/x", FinderBadge::kept}}},
        {"offline",
         {},
         {"Docs/a.txt"},
         true,
         false,
         {{"Docs", FinderBadge::paused}, {"Docs/a.txt", FinderBadge::paused}, {"Docs/a", FinderBadge::cloud}}},
        // Pins do not decide without the queue: a kept file may have a newer version waiting.
        {"queue not known",
         {{"Docs", true, "done"}},
         {"Docs/a.txt"},
         false,
         true,
         {{"Docs/a.txt", FinderBadge::uploading},
          {"Docs", FinderBadge::uploading},
          {"Docs/b.txt", none},
          {"Music", none}}},
        {"nothing pending, queue not known",
         {{"Docs", true, "done"}, {"Big.mov", false, "downloading"}, {"Full", true, "lowSpace"}},
         {},
         false,
         false,
         {{"Docs", none}, {"Docs/a", none}, {"Big.mov", none}, {"Full/a", none}, {"x", none}}},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(FinderBadgesTest, theDeepestCoveringPinDecides)
{
    // In the last case "A/B/C/d" is covered by all three pins and takes "A/B/C" (offline, so
    // paused). "A/B/d" takes "A/B" (missing, so cloud), and "A/d" only has "A" (done, so kept).
    const Case cases[] = {
        {"a file kept inside a kept folder, online",
         {{"Docs", true, "done"}, {"Docs/big.mov", false, "downloading"}},
         {},
         true,
         true,
         {{"Docs/big.mov", FinderBadge::downloading},
          {"Docs/other.txt", FinderBadge::kept},
          {"Docs", FinderBadge::kept},
          {"Docs/big.mov/x", FinderBadge::kept},
          {"Music", FinderBadge::cloud}}},
        {"the same, offline",
         {{"Docs/big.mov", false, "pending"}, {"Docs", true, "done"}},
         {},
         true,
         false,
         {{"Docs/big.mov", FinderBadge::paused}, {"Docs/other.txt", FinderBadge::kept}}},
        {"a kept file covers only itself",
         {{"Docs", false, "done"}},
         {},
         true,
         true,
         {{"Docs", FinderBadge::kept}, {"Docs/a.txt", FinderBadge::cloud}}},
        {"states of a kept folder, online",
         {{"Missing", true, "missing"},
          {"Missing/Sub", true, "done"},
          {"Full", true, "lowSpace"},
          {"Off", true, "offline"},
          {"Odd", true, "Done"}},
         {},
         true,
         true,
         {{"Missing/a", FinderBadge::cloud},
          {"Missing/Sub/a", FinderBadge::kept},
          {"Full/a", FinderBadge::paused},
          {"Off/a", FinderBadge::paused},
          {"Odd/a", FinderBadge::downloading}}},
        {"states of a kept folder, offline",
         {{"Full", true, "lowSpace"}, {"Missing", true, "missing"}},
         {},
         true,
         false,
         {{"Full/a", FinderBadge::paused}, {"Missing/a", FinderBadge::cloud}}},
        {"the same path twice: the earlier pin decides",
         {{"Docs", true, "done"}, {"Docs", true, "lowSpace"}, {"Music", true, "lowSpace"}, {"Music", true, "done"}},
         {},
         true,
         true,
         {{"Docs/a", FinderBadge::kept}, {"Docs", FinderBadge::kept}, {"Music/a", FinderBadge::paused}}},
        {"the same path as a file and then a folder",
         {{"Docs", false, "missing"}, {"Docs", true, "done"}},
         {},
         true,
         true,
         {{"Docs", FinderBadge::cloud}, {"Docs/a", FinderBadge::kept}}},
        {"deeper wins whatever the order",
         {{"A/B/C", true, "offline"}, {"A", true, "done"}, {"A/B", true, "missing"}},
         {},
         true,
         true,
         {{"A/B/C/d", FinderBadge::paused}, {"A/B/d", FinderBadge::cloud}, {"A/d", FinderBadge::kept}}},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(FinderBadgesTest, composedAndDecomposedTextsAreTheSamePath)
{
    // In the second case the pending entry is composed and the query decomposed; after composition
    // the query is an ancestor of the entry, so it shows uploading. In the last case composed
    // lengths tie, so the first pin, lowSpace, decides and the path shows paused.
    const Case cases[] = {
        {"decomposed pin, precomposed path",
         {{decomposed, true, "done"}},
         {},
         true,
         true,
         {{precomposed + "/a", FinderBadge::kept},
          {precomposed, FinderBadge::kept},
          {decomposed + "/a", FinderBadge::kept}}},
        {"precomposed pending, decomposed path",
         {},
         {precomposed + "/a.txt"},
         true,
         true,
         {{decomposed, FinderBadge::uploading}, {decomposed + "/a.txt", FinderBadge::uploading}}},
        {"two spellings of one folder tie: the earlier wins",
         {{decomposed, true, "lowSpace"}, {precomposed, true, "done"}},
         {},
         true,
         true,
         {{precomposed + "/a", FinderBadge::paused}}},
        // The decomposed spelling has more bytes but is no deeper.
        {"two spellings of one folder tie, composed first",
         {{precomposed, true, "lowSpace"}, {decomposed, true, "done"}},
         {},
         true,
         true,
         {{decomposed + "/a", FinderBadge::paused}, {precomposed, FinderBadge::paused}}},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(FinderBadgesTest, locationsAreBadgedBelowTheMountOnly)
{
    // The mount is spelled decomposed and the locations composed, so the mount prefix is matched
    // after composition. The location is normalized before the lookup, so "Music/../Docs/" gives
    // the badge of Docs. The mount itself, a sibling whose name only begins with the mount's name,
    // and a relative path all get no badge.
    const FinderBadgeSnapshot snapshot("/Users/ann/Mounts/" + decomposed, {{"Docs", true, "done"}}, {}, true, true);
    const std::string location = "/Users/ann/Mounts/" + precomposed;
    EXPECT_EQ(snapshot.badgeFor(location + "/Docs/a.txt"), FinderBadge::kept);
    EXPECT_EQ(snapshot.badgeFor(location + "/Music/../Docs/"), FinderBadge::kept);
    EXPECT_EQ(snapshot.badgeFor(location + "/Music"), FinderBadge::cloud);
    EXPECT_EQ(snapshot.badgeFor(location), none);
    EXPECT_EQ(snapshot.badgeFor(location + "2/Docs"), none);
    EXPECT_EQ(snapshot.badgeFor("Docs"), none);
}

// The plug-in runs inside the file manager: a snapshot that was moved from must still answer.
TEST(FinderBadgesTest, aMovedFromSnapshotStaysTheSameValue)
{
    FinderBadgeSnapshot snapshot(mount, {{"Docs", true, "done"}}, {"Docs/new.txt"}, true, true);
    const FinderBadgeSnapshot copy = snapshot;
    const FinderBadgeSnapshot moved = std::move(snapshot);
    FinderBadgeSnapshot assigned(mount, {}, {}, false, false);
    // Move-assignment takes from the object already moved from, so this only passes if that object
    // still holds its whole value.
    assigned = std::move(snapshot);
    // The moved-from original is checked along with both targets. Each must equal the copy taken
    // before any move and answer the same lookups.
    for (const FinderBadgeSnapshot *s : {&std::as_const(snapshot), &moved, &std::as_const(assigned)}) {
        EXPECT_EQ(*s, copy);
        EXPECT_EQ(s->badge("Docs/a.txt"), FinderBadge::kept);
        EXPECT_EQ(s->badge("Docs"), FinderBadge::uploading);
        EXPECT_EQ(s->badgeFor(mount + "/Music"), FinderBadge::cloud);
        EXPECT_EQ(s->pins().size(), 1u);
    }
}

TEST(FinderBadgesTest, lookupsAgreeWithTheRuleOnRandomSnapshots)
{
    // A fixed seed makes every run build the same snapshots, so a failure can be reproduced from
    // the round number in its message.
    std::mt19937 random(20240611);
    // The names include prefixes of each other ("a" and "ab"), the two spellings of one name, and
    // the empty name, to stress the slash and composition rules. The states include "partial" and
    // an empty text, which no rule names.
    const std::vector<std::string> names{"a", "b", "ab", precomposed, decomposed, ""};
    const std::vector<std::string> states{"done", "missing", "offline", "lowSpace", "partial", ""};
    const auto pick = [&](const std::vector<std::string> &from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    const auto randomPath = [&] {
        std::string path = pick(names);
        for (int depth = std::uniform_int_distribution<int>(0, 3)(random); depth > 0; --depth)
            path += "/" + pick(names);
        return path;
    };

    for (int round = 0; round < 2000; ++round) {
        // Each snapshot has up to 8 pins, about 70% of them folders, and up to 3 pending paths.
        // queueKnown holds in about 80% of snapshots and online in about 60%.
        std::vector<FinderBadgePin> pins(std::uniform_int_distribution<std::size_t>(0, 8)(random));
        for (FinderBadgePin &pin : pins)
            pin = {randomPath(), chance(70), pick(states)};
        std::vector<std::string> pending(std::uniform_int_distribution<std::size_t>(0, 3)(random));
        for (std::string &path : pending)
            path = randomPath();
        const FinderBadgeSnapshot snapshot(mount, pins, pending, chance(80), chance(60));

        for (int query = 0; query < 20; ++query) {
            // Half the queries go one level below an existing pin so folder pins are really hit. A
            // pin "a/ab" might give "a/ab/b", or "a/ab/" when the empty name is picked. The rest
            // are fresh random paths.
            const std::string path =
                chance(50) && !pins.empty() ? pins[random() % pins.size()].path + "/" + pick(names) : randomPath();
            ASSERT_EQ(snapshot.badge(path), literalBadge(snapshot, path)) << "round " << round << ": " << path;
        }
    }
}
