/*
 * Tests VFSCacheScan against cache folders that CacheFixture builds on disk: metadata under
 * vfsMeta/<remote>/Drive, file data under vfs/<remote>/Drive, and move journals under vfsTrash.
 * Each case gets a fresh Cache and builds its layout. The scan is then run inside
 * CacheFixture::unprivileged, and its three queries must agree: hasUnuploadedFiles,
 * hasPendingTrashMoves, and unuploadedFiles, which names the files. In these cases, anything the
 * scan cannot read or decode counts as "yes", and unuploadedFiles then gives nullopt rather than a
 * list. The remaining tests cover Item decoding, the fully-cached rule, the fast Dirty reader
 * checked against nlohmann::json, and the layer's hidden-file names.
 */
#include "DriveCore/mount/VFSCacheScan.h"

#include "CacheFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace DriveCore;
using CacheFixture::metaJson;
namespace fs = std::filesystem;

namespace {

// One row of the table: a label for SCOPED_TRACE, a builder that writes files under the cache, and
// the answers expected from the two checks.
struct Layout {
    const char *name;
    std::function<void(const CacheFixture::Cache &)> make;
    bool unuploaded;
    bool pendingTrash;
};

// Metadata for a 5-byte file with one range at position 0 of length 5; the pairs are (position,
// length), as the fully-cached cases below show.
const std::string clean = metaJson(5, {{0, 5}}, false);
const std::string dirty = metaJson(5, {{0, 5}}, true);

// Removes every permission bit, so the scan cannot read the file or list the folder.
void unreadable(const CacheFixture::Cache &cache, const fs::path &relative)
{
    fs::permissions(cache.root() / relative, fs::perms::none);
}

} // namespace

TEST(VFSCacheScan, AnswersForEachCacheLayout)
{
    // Expectations by group: dirty flags, data with no metadata, and anything unreadable or
    // undecodable make the first check true. Journals whose adds lack a done, or that cannot be
    // read, make the second check true.
    const std::vector<Layout> layouts = {
        {"empty cache folder", [](auto &) {}, false, false},
        {"empty metadata and trash folders",
         [](auto &cache) {
             // Empty folders are not a reason for either check to answer yes.
             fs::create_directories(cache.root() / "vfsMeta");
             fs::create_directories(cache.root() / "vfsTrash");
         },
         false, false},
        {"clean files in several folders",
         [](auto &cache) {
             // Folders with braced suffixes such as drivecrypt{old} are scanned like the active
             // one; both hold only clean metadata.
             cache.item("drivecrypt", "a.txt", clean, "hello");
             cache.item("drivecrypt{old}", "Sub/b.txt", clean, "hello");
         },
         false, false},
        {"data without metadata",
         [](auto &cache) {
             // Data written under vfs with no metadata beside it counts as not uploaded.
             cache.item("drivecrypt", "a.txt", clean, "hello");
             cache.write("vfs/drivecrypt/Drive/Sub/b.txt", "written");
         },
         true, false},
        {"data without metadata, and no metadata folder",
         [](auto &cache) { cache.write("vfs/drivecrypt/Drive/b.txt", "written"); }, true, false},
        {"an unlistable data folder",
         [](auto &cache) {
             // The folder holding the data can't be listed, so the scan can't rule out unrecorded
             // data and answers yes.
             cache.item("drivecrypt", "a.txt", clean, "hello");
             unreadable(cache, "vfs/drivecrypt");
         },
         true, false},
        {"clean but only partly cached",
         [](auto &cache) { cache.item("drivecrypt", "a.txt", metaJson(100, {{0, 40}}, false)); }, false, false},
        {"dirty in the active folder", [](auto &cache) { cache.item("drivecrypt", "Deep/er/a.txt", dirty); }, true,
         false},
        {"dirty in an old folder",
         [](auto &cache) {
             // A dirty copy in any one folder is enough, even when another folder holds the same
             // path clean.
             cache.item("drivecrypt", "a.txt", clean);
             cache.item("drivecrypt{b}", "a.txt", dirty);
         },
         true, false},
        {"dirty in a folder of another name", [](auto &cache) { cache.write("vfsMeta/other/x", dirty); }, true, false},
        {"dirty and hidden", [](auto &cache) { cache.item("drivecrypt", ".hidden", dirty); }, true, false},
        {"metadata of the wrong size: still only Dirty counts",
         [](auto &cache) { cache.item("drivecrypt", "a.txt", metaJson(100, {{0, 100}}, false), "short"); }, false,
         false},
        {"metadata without Dirty", [](auto &cache) { cache.item("drivecrypt", "a.txt", "{}"); }, true, false},
        {"metadata that is not JSON", [](auto &cache) { cache.item("drivecrypt", "a.txt", "Dirty: false"); }, true,
         false},
        {"metadata that goes on after a NUL",
         [](auto &cache) { cache.item("drivecrypt", "a.txt", clean + std::string(1, '\0') + "x"); }, true, false},
        {"Dirty as a string", [](auto &cache) { cache.item("drivecrypt", "a.txt", R"({"Dirty":"true"})"); }, true,
         false},
        {"Dirty null", [](auto &cache) { cache.item("drivecrypt", "a.txt", R"({"Dirty":null})"); }, true, false},
        {"unreadable metadata file",
         [](auto &cache) {
             // The metadata is clean, but once it is unreadable its Dirty flag is unknown, so the
             // answer is yes.
             cache.item("drivecrypt", "a.txt", clean);
             unreadable(cache, "vfsMeta/drivecrypt/Drive/a.txt");
         },
         true, false},
        {"unreadable metadata folder",
         [](auto &cache) {
             // Both items are clean; an unlistable folder still turns the answer to yes.
             cache.item("drivecrypt", "a.txt", clean);
             cache.item("drivecrypt{b}", "a.txt", clean);
             unreadable(cache, "vfsMeta/drivecrypt{b}");
         },
         true, false},
        {"links are not followed",
         [](auto &cache) {
             // Both a file link and a folder link lead to dirty metadata, yet the expected answer
             // is false, so neither link is followed.
             cache.write("elsewhere/dirty", dirty);
             fs::create_directories(cache.root() / "vfsMeta/drivecrypt");
             fs::create_symlink(cache.root() / "elsewhere/dirty", cache.root() / "vfsMeta/drivecrypt/link");
             fs::create_directory_symlink(cache.root() / "elsewhere", cache.root() / "vfsMeta/drivecrypt/dir");
         },
         false, false},
        {"plain files where the folders belong",
         [](auto &cache) {
             // Plain files where the folders should be give yes to both checks, unlike the missing
             // cache folder tested further down, which gives no to both.
             cache.write("vfsMeta", "");
             cache.write("vfsTrash", "");
         },
         true, true},
        {"moves all finished",
         [](auto &cache) {
             // Every add id has a matching done in the same journal, so nothing is pending; the
             // extra path field has no effect.
             cache.write("vfsTrash/a.jsonl",
                         "{\"add\":{\"id\":1}}\n{\"add\":{\"id\":2,\"path\":\"x\"}}\n{\"done\":1}\n{\"done\":2}\n");
         },
         false, false},
        {"a move not finished",
         [](auto &cache) {
             // The last line has no trailing newline and is still read; id 2 is never done, so a
             // move is pending.
             cache.write("vfsTrash/a.jsonl", "{\"add\":{\"id\":1}}\n{\"add\":{\"id\":2}}\n{\"done\":1}");
         },
         false, true},
        {"a line that finishes its own move",
         [](auto &cache) { cache.write("vfsTrash/a.jsonl", "{\"add\":{\"id\":7},\"done\":7}\n"); }, false, false},
        {"ids count within one journal only",
         [](auto &cache) {
             // The done for 5 sits in another journal, so it does not finish the add in a.jsonl.
             cache.write("vfsTrash/a.jsonl", "{\"add\":{\"id\":5}}\n");
             cache.write("vfsTrash/b.jsonl", "{\"done\":5}\n");
         },
         false, true},
        {"ids use all 64 bits",
         [](auto &cache) {
             // Both ids round to the same double, so a move counts as pending only if the ids are
             // compared as full 64-bit integers.
             cache.write("vfsTrash/a.jsonl",
                         "{\"add\":{\"id\":18446744073709551615}}\n{\"done\":18446744073709551614}\n");
         },
         false, true},
        {"empty and blank journals, other names",
         [](auto &cache) {
             // Only files directly in vfsTrash whose names end exactly in lower-case .jsonl are
             // read: the unfinished adds in plain.json, caps.JSONL and nested/deep.jsonl are
             // ignored, as are empty and blank journals.
             cache.write("vfsTrash/empty.jsonl", "");
             cache.write("vfsTrash/blank.jsonl", "\n\n\n");
             cache.write("vfsTrash/plain.json", "{\"add\":{\"id\":1}}\n");
             cache.write("vfsTrash/caps.JSONL", "{\"add\":{\"id\":1}}\n");
             cache.write("vfsTrash/nested/deep.jsonl", "{\"add\":{\"id\":1}}\n");
         },
         false, false},
        {"a line with neither key",
         [](auto &cache) { cache.write("vfsTrash/a.jsonl", "{\"other\":true}\n{\"add\":null}\n"); }, false, false},
        {"a negative id", [](auto &cache) { cache.write("vfsTrash/a.jsonl", "{\"done\":-1}\n"); }, false, true},
        {"a fractional id",
         [](auto &cache) { cache.write("vfsTrash/a.jsonl", "{\"add\":{\"id\":1.5}}\n{\"done\":1.5}\n"); }, false, true},
        {"an add without its id", [](auto &cache) { cache.write("vfsTrash/a.jsonl", "{\"add\":{}}\n"); }, false, true},
        {"a line that goes on after a NUL",
         [](auto &cache) {
             // Text after a NUL makes the line unreadable, so the answer is pending even though id
             // 1 is done.
             cache.write("vfsTrash/a.jsonl", "{\"add\":{\"id\":1}}\n{\"done\":1}" + std::string(1, '\0') + "x\n");
         },
         false, true},
        {"a line that is not JSON", [](auto &cache) { cache.write("vfsTrash/a.jsonl", "{\"done\":1}\nnot json\n"); },
         false, true},
        {"an unreadable journal",
         [](auto &cache) {
             // The journal holds no add, but since it can't be read, the answer is pending.
             cache.write("vfsTrash/a.jsonl", "{\"done\":1}\n");
             unreadable(cache, "vfsTrash/a.jsonl");
         },
         false, true},
        {"a folder named like a journal",
         [](auto &cache) { fs::create_directories(cache.root() / "vfsTrash/x.jsonl"); }, false, true},
        {"an unlistable trash folder",
         [](auto &cache) {
             // An unlistable trash folder gives pending even though its only journal is empty.
             cache.write("vfsTrash/a.jsonl", "");
             unreadable(cache, "vfsTrash");
         },
         false, true},
    };
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        // A new Cache for each layout, so files and removed permissions never carry into the next
        // row.
        const CacheFixture::Cache cache;
        // The layout is built outside the unprivileged call; only the scan queries run inside it.
        layout.make(cache);
        CacheFixture::unprivileged([&] {
            EXPECT_EQ(VFSCacheScan::hasUnuploadedFiles(cache.dir()), layout.unuploaded);
            EXPECT_EQ(VFSCacheScan::hasPendingTrashMoves(cache.dir()), layout.pendingTrash);
            // Naming them finds files exactly where the check does, or can't tell.
            const std::optional<QStringList> names = VFSCacheScan::unuploadedFiles(cache.dir());
            // The list agrees with the check if it is nullopt (can't tell) or non-empty exactly
            // when the check says yes.
            EXPECT_EQ(!names || !names->isEmpty(), layout.unuploaded);
        });
    }
}

// What a sign-out agrees to delete is named by these: each file once, by its path in the drive,
// wherever the cache holds it, and nothing uploaded.
TEST(VFSCacheScan, NamesTheFilesNotUploaded)
{
    // names holds the expected result: an empty list when everything is uploaded, nullopt when the
    // scan can't tell.
    const struct {
        const char *name;
        std::function<void(const CacheFixture::Cache &)> make;
        std::optional<QStringList> names;
    } cases[] = {
        {"clean files only", [](auto &cache) { cache.item("drivecrypt", "a.txt", clean, "hello"); }, QStringList()},
        {"dirty, clean and data without metadata",
         [](auto &cache) {
             // Expected names are paths below Drive: the dirty metadata at Deep/er/a.txt and the
             // data-only Sub/c.txt, but not the clean b.txt.
             cache.item("drivecrypt", "Deep/er/a.txt", dirty);
             cache.item("drivecrypt", "b.txt", clean);
             cache.write("vfs/drivecrypt/Drive/Sub/c.txt", "written");
         },
         QStringList{"Deep/er/a.txt", "Sub/c.txt"}},
        {"the same file in two cache folders, and one that does not read",
         [](auto &cache) {
             // a.txt is dirty in two folders but is named once; é.txt has metadata that is not
             // JSON and is named as well.
             cache.item("drivecrypt", "a.txt", dirty);
             cache.item("drivecrypt{pending-1}", "a.txt", dirty);
             cache.item("drivecrypt{pending-1}", "é.txt", "not JSON");
         },
         QStringList{"a.txt", "é.txt"}},
        {"outside the drive's folder",
         [](auto &cache) {
             // Metadata outside any <remote>/Drive folder, including a file named Drive itself, is
             // named by its path under vfsMeta with a leading slash.
             cache.write("vfsMeta/other/x", dirty);
             cache.write("vfsMeta/drivecrypt/Drive", dirty);
         },
         QStringList{"/drivecrypt/Drive", "/other/x"}},
        {"an unlistable folder",
         [](auto &cache) {
             // A dirty file was found, but the unlistable folder could hold more, so the whole
             // answer is nullopt rather than a partial list.
             cache.item("drivecrypt", "a.txt", dirty);
             cache.item("drivecrypt{b}", "a.txt", clean);
             unreadable(cache, "vfsMeta/drivecrypt{b}");
         },
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CacheFixture::Cache cache;
        c.make(cache);
        CacheFixture::unprivileged([&] { EXPECT_EQ(VFSCacheScan::unuploadedFiles(cache.dir()), c.names); });
    }
}

TEST(VFSCacheScan, AMissingCacheFolderHoldsNothing)
{
    const CacheFixture::Cache cache;
    // A cache folder that doesn't exist holds nothing, so both checks answer no.
    EXPECT_FALSE(VFSCacheScan::hasUnuploadedFiles(cache.dir() + "/gone"));
    EXPECT_FALSE(VFSCacheScan::hasPendingTrashMoves(cache.dir() + "/gone"));
}

TEST(VFSCacheScan, FullyCachedMeansNoGapBeforeTheEnd)
{
    struct Case {
        long long size;
        std::vector<std::pair<long long, long long>> ranges;
        bool full;
    };
    // The ranges must cover 0 up to Size in any order, with overlaps allowed. For example, size
    // 100 with (50,50) and (0,60) covers 0..60 and 50..100, so it is full; (0,40) and (50,50)
    // leave 40..50 uncovered. The last case expects false although its second range reaches past
    // Size.
    const std::vector<Case> cases = {
        {0, {}, true},
        {10, {}, false},
        {100, {{0, 100}}, true},
        {100, {{10, 90}}, false},
        {100, {{50, 50}, {0, 60}}, true},
        {100, {{0, 40}, {50, 50}}, false},
        {100, {{0, 60}, {0, 10}, {60, 60}}, true},
        {100, {{0, 99}}, false},
        {1, {{0, 9223372036854775807LL}}, true},
        {100, {{0, 10}, {10, 9223372036854775807LL}}, false},
    };
    for (const Case &c : cases) {
        const std::string json = metaJson(c.size, c.ranges, true);
        SCOPED_TRACE(json);
        // ASSERT stops the case before a failed decode could be dereferenced.
        const auto item = VFSCacheScan::Item::decode(json);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->isFullyCached(), c.full);
    }
}

TEST(VFSCacheScan, ItemsDecodeStrictly)
{
    // Rs may be null, which reads as an empty optional, or it may be absent, as the next line
    // shows; Size and Dirty are both required.
    const auto item = VFSCacheScan::Item::decode(R"({"Size":3,"Rs":null,"Dirty":true})");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Size, 3);
    EXPECT_FALSE(item->Rs);
    EXPECT_TRUE(item->Dirty);
    EXPECT_TRUE(VFSCacheScan::Item::decode(R"({"Size":3,"Dirty":false})"));

    // Rejected: a missing Size or Dirty, a Size that is a string, a fraction or above 2^63-1, a
    // range without all its fields, Rs as an object, a top-level array, and trailing text.
    for (const char *json : {R"({"Dirty":true})", R"({"Size":3})", R"({"Size":"3","Dirty":true})",
                             R"({"Size":3.5,"Dirty":true})", R"({"Size":9223372036854775808,"Dirty":true})",
                             R"({"Size":3,"Rs":[{"Pos":0}],"Dirty":true})", R"({"Size":3,"Rs":{},"Dirty":true})",
                             R"([{"Size":3,"Dirty":true}])", R"({"Size":3,"Dirty":true} trailing)"}) {
        EXPECT_FALSE(VFSCacheScan::Item::decode(json)) << json;
    }
    // A NUL after a complete object is trailing content too, and the decode is rejected.
    EXPECT_FALSE(VFSCacheScan::Item::decode(std::string(R"({"Size":3,"Dirty":true})") + '\0'));
}

// The scan reads the engine's plain metadata on a quick path of its own; whatever it makes of a
// text must be what a full JSON parser makes of it. Compared on many near misses of real files.
TEST(VFSCacheScan, DirtyReadsAsAFullParserReadsIt)
{
    // Parsed without exceptions, bad JSON gives a discarded value that is not an object, so the
    // reference answer becomes nullopt. Dirty counts only when it is a top-level boolean.
    const auto reference = [](const std::string &text) -> std::optional<bool> {
        const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object() || !json.contains("Dirty") || !json["Dirty"].is_boolean())
            return std::nullopt;
        return json["Dirty"].get<bool>();
    };
    const std::vector<std::string> seeds = {
        metaJson(12345, {{0, 100}, {200, 12145}}, true),
        metaJson(0, {}, false),
        R"( {"Dirty" : false, "Size": -0, "Rs": null, "x": [[], {}, [1, "a b", true]], "Dirty": true} )",
        R"({"a":{"Dirty":true},"Dirty":false,"b":[{"Dirty":null}],"n":123456789012345678})",
        "{\"Dirty\":false,\"Name\":\"caf\xc3\xa9\",\"Esc\":\"\\u0041\\n\"}",
        R"({"Dirt\u0079":true})",
    };
    // Bytes that make or break JSON.
    const std::string alphabet = "{}[]:,\" \t\n-+.eE019aflnrstu\\\x01\xc3\xa9\xff";
    // A fixed seed makes every run try the same mutations, so a failure can be reproduced.
    std::mt19937 random(20240301);
    // Needs n above zero, since n - 1 would wrap; the edit loop below stops once the text is
    // empty, so below is never called with zero.
    const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (const std::string &seed : seeds) {
        for (int round = 0; round < 3000; ++round) {
            std::string text = seed;
            // One to three edits per round, each an erase, an insert or an overwrite of one byte
            // at a random position.
            for (std::size_t edits = 1 + below(3); edits > 0 && !text.empty(); --edits) {
                const std::size_t at = below(text.size());
                switch (below(3)) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, alphabet[below(alphabet.size())]);
                    break;
                default:
                    text[at] = alphabet[below(alphabet.size())];
                    break;
                }
            }
            // Round 0 compares the unmutated seed; 6 seeds × 3000 rounds gives 18000 comparisons.
            if (round == 0)
                text = seed;
            // ASSERT stops at the first disagreement and prints the text that caused it.
            ASSERT_EQ(VFSCacheScan::decodeDirty(text), reference(text)) << text;
        }
    }
}

// Only the layer's own form is the layer's; a person may name a file with its prefix.
TEST(VFSCacheScan, TheLayersHiddenNameIsItsExactForm)
{
    // The layer's form is .fuse_hidden followed by exactly 16 hex digits, in either case, and
    // nothing else: 15 or 17 digits, a non-hex g, a suffix or a prefix all fail.
    const std::vector<std::pair<std::string, bool>> cases = {
        {".fuse_hidden0000000400000001", true},
        {".fuse_hidden00000ABC0000def1", true},
        {".fuse_hidden", false},
        {".fuse_hidden000000040000000", false},
        {".fuse_hidden00000004000000012", false},
        {".fuse_hidden000000040000000g", false},
        {".fuse_hidden_notes.txt", false},
        {".fuse_hidden0000000400000001.txt", false},
        {"x.fuse_hidden0000000400000001", false},
        {"fuse_hidden0000000400000001", false},
    };
    for (const auto &[name, hidden] : cases)
        EXPECT_EQ(VFSCacheScan::isLayerHiddenName(name), hidden) << name;
}
