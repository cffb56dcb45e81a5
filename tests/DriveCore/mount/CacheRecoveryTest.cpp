#include "DriveCore/mount/CacheRecovery.h"

#include "CacheFixture.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QScopeGuard>
#include <QStringList>
#include <QUuid>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <sys/inotify.h>
#include <unistd.h>

using namespace DriveCore;
using CacheFixture::metaJson;
namespace fs = std::filesystem;
using CacheFixture::contents;
using CacheFixture::Names;
using CacheFixture::tree;

// The fingerprint of a file read from the storage.
const std::string fromStorage = "10,2024-03-01 10:00:00 +0000 UTC,";

namespace DriveCore::CacheRecovery {

void PrintTo(const Outcome &outcome, std::ostream *out)
{
    const auto list = [&](const char *name, const std::vector<std::string> &items) {
        *out << name << " [";
        for (const std::string &item : items)
            *out << " \"" << item << "\"";
        *out << " ] ";
    };
    list("recovered", outcome.recovered);
    list("removed", outcome.removed);
    list("kept", outcome.kept);
    *out << (outcome.stopped ? "stopped" : "not stopped");
}

void PrintTo(const Unplaced &file, std::ostream *out)
{
    *out << "{\"" << file.path << "\" cause " << int(file.cause) << " \"" << file.error << "\" at " << file.keptAt
         << ", " << file.size << " bytes}";
}

} // namespace DriveCore::CacheRecovery

namespace {

// A plain folder stands in for the mounted drive: the rescue's file work is the same.
struct Rescue {
    CacheFixture::Cache cache;
    CacheFixture::Cache drive;
    CacheRecovery::IsMounted mounted = [](const QString &) { return true; };

    CacheRecovery::Outcome run(const std::set<std::string> &folders, const std::string &active = "drivecrypt",
                               const CacheRecovery::Copier &copier = CacheRecovery::fileCopier)
    {
        return CacheRecovery::recover(cache.dir(), folders, active, drive.dir(), mounted, [] { return true; }, copier);
    }
};

} // namespace

TEST(CacheRecovery, ActiveFolderIsTheOneCacheFolderWithTheDriveRoot)
{
    struct Case {
        QStringList vfsNames;
        std::optional<std::string> active;
    };
    const std::vector<Case> cases = {
        {{"drivecrypt:Drive", "drive:bucket"}, "drivecrypt"},
        {{"drivecrypt{a1}:Drive"}, "drivecrypt{a1}"},
        {{"drivecrypt:Drive", "drivecrypt{a}:Drive"}, std::nullopt},
        {{"drivecrypt:"}, std::nullopt},
        {{"drivecrypt:Drive", "drivecrypt:.corvane"}, "drivecrypt"},
        {{"drivecrypt:.corvane"}, std::nullopt},
        {{"drivecrypt", "drivecrypt:Drive"}, "drivecrypt"},
        {{"drivecrypt{a:Drive"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CacheRecovery::activeFolder(c.vfsNames), c.active) << c.vfsNames.join(u' ').toStdString();
}

TEST(CacheRecovery, OtherNamesKeepTheExtension)
{
    struct Case {
        const char *name;
        int n;
        const char *other;
    };
    const std::vector<Case> cases = {
        {"q3.pdf", 1, "q3 (recovered).pdf"},
        {"q3.pdf", 2, "q3 (recovered 2).pdf"},
        {"archive.tar.gz", 1, "archive.tar (recovered).gz"},
        {"Makefile", 1, "Makefile (recovered)"},
        {".profile", 1, ".profile (recovered)"},
        {".env.local", 3, ".env (recovered 3).local"},
        {"trailing.", 1, "trailing. (recovered)"},
        {"Caf\u00e9 \u2713.txt", 1, "Caf\u00e9 \u2713 (recovered).txt"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CacheRecovery::recoveredName(c.name, c.n), c.other) << c.name << " " << c.n;
}

TEST(CacheRecovery, FoldersAreTheCacheFolderNamesOfBothTrees)
{
    const CacheFixture::Cache cache;
    EXPECT_TRUE(CacheRecovery::folders(cache.dir()).empty());
    for (const char *folder : {"vfs/drivecrypt", "vfs/drivecrypt{a}", "vfsMeta/drivecrypt{b}", "vfs/drive",
                               "vfsMeta/drivecrypt{", "vfsMeta/xdrivecrypt{c}", "vfsMeta/drivecrypt{d}x"})
        fs::create_directories(cache.root() / folder);
    EXPECT_EQ(CacheRecovery::folders(cache.dir()),
              (std::set<std::string>{"drivecrypt", "drivecrypt{a}", "drivecrypt{b}"}));
}

// A rescued file waits until the engine's cache no longer holds it as not uploaded; an entry
// that does not read even after a wait (its engine died mid-rewrite) counts as not uploaded.
TEST(CacheRecovery, NotUploadedAreTheFilesTheCacheHoldsDirtyOrCannotTell)
{
    CacheFixture::Cache cache;
    cache.write("vfsMeta/drivecrypt/Drive/Docs/dirty.txt", metaJson(3, {{0, 3}}, true));
    cache.write("vfsMeta/drivecrypt/Drive/clean.txt", metaJson(3, {{0, 3}}, false));
    cache.write("vfsMeta/drivecrypt/Drive/half.txt", "{\"Size\": 3, \"Dir");
    cache.write("vfsMeta/drivecrypt/Drive/emptied.txt", "");
    cache.write("vfsMeta/drivecrypt{pending-1}/Drive/aside.txt", metaJson(3, {{0, 3}}, true));
    EXPECT_EQ(CacheRecovery::notUploaded(cache.dir(),
                                         {"Docs/dirty.txt", "clean.txt", "half.txt", "emptied.txt", "absent.txt",
                                          "aside.txt", "../dirty.txt"},
                                         std::chrono::milliseconds(50)),
              (std::vector<std::string>{"Docs/dirty.txt", "half.txt", "emptied.txt"}));
}

// The engine rewrites an entry when its file is first opened and last closed, truncated and then
// written: a reader opening a clean file must not make it read as not uploaded.
TEST(CacheRecovery, NotUploadedReadsAnEntryAgainOnceTheEngineHasRewrittenIt)
{
    CacheFixture::Cache cache;
    cache.write("vfsMeta/drivecrypt/Drive/Music/reopened.db", "");
    cache.write("vfsMeta/drivecrypt/Drive/written.db", "{\"Size\": 3, \"Dir");
    std::thread engine([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cache.write("vfsMeta/drivecrypt/Drive/Music/reopened.db", metaJson(3, {{0, 3}}, false));
        cache.write("vfsMeta/drivecrypt/Drive/written.db", metaJson(3, {{0, 3}}, true));
    });
    const auto joined = qScopeGuard([&] { engine.join(); });
    EXPECT_EQ(CacheRecovery::notUploaded(cache.dir(), {"Music/reopened.db", "written.db"}, std::chrono::minutes(1)),
              std::vector<std::string>{"written.db"});
}

TEST(CacheRecovery, RescuesPendingFilesWithoutWritingOverAnything)
{
    Rescue rescue;
    rescue.cache.pending("drivecrypt{old}", "Reports/q3.pdf", "new q3");
    rescue.cache.pending("drivecrypt{old}", "a/b/c.txt", "nested");
    rescue.cache.clean("drivecrypt{old}", "uploaded.txt", "done");
    rescue.cache.pending("drivecrypt", "active.txt", "the engine's own");
    rescue.cache.pending("other", "x.txt", "not ours");
    rescue.drive.write("Reports/q3.pdf", "old q3");
    rescue.drive.write("Reports/q3 (recovered).pdf", "older q3");

    const CacheRecovery::Outcome outcome = rescue.run({"drivecrypt", "drivecrypt{old}", "other"});

    EXPECT_EQ(outcome,
              (CacheRecovery::Outcome{{"Reports/q3 (recovered 2).pdf", "a/b/c.txt"}, {"drivecrypt{old}"}, {}, false}));
    EXPECT_EQ(tree(rescue.drive.root()),
              (Names{"Reports", "Reports/q3 (recovered 2).pdf", "Reports/q3 (recovered).pdf", "Reports/q3.pdf", "a",
                     "a/b", "a/b/c.txt"}));
    EXPECT_EQ(contents(rescue.drive.root() / "Reports/q3.pdf"), "old q3");
    EXPECT_EQ(contents(rescue.drive.root() / "Reports/q3 (recovered).pdf"), "older q3");
    EXPECT_EQ(contents(rescue.drive.root() / "Reports/q3 (recovered 2).pdf"), "new q3");
    EXPECT_EQ(contents(rescue.drive.root() / "a/b/c.txt"), "nested");
    // The old folder is gone from both trees; the active one and foreign ones are untouched.
    EXPECT_EQ(tree(rescue.cache.root()),
              (Names{"vfs", "vfs/drivecrypt", "vfs/drivecrypt/Drive", "vfs/drivecrypt/Drive/active.txt", "vfs/other",
                     "vfs/other/Drive", "vfs/other/Drive/x.txt", "vfsMeta", "vfsMeta/drivecrypt",
                     "vfsMeta/drivecrypt/Drive", "vfsMeta/drivecrypt/Drive/active.txt", "vfsMeta/other",
                     "vfsMeta/other/Drive", "vfsMeta/other/Drive/x.txt"}));
}

TEST(CacheRecovery, FoldersAndFilesGoInNameOrder)
{
    Rescue rescue;
    for (const char *folder : {"drivecrypt{c}", "drivecrypt", "drivecrypt{b}"}) {
        for (const char *file : {"a/b", "B", "A/z"})
            rescue.cache.pending(folder, std::string(folder) + "/" + file, "x");
    }
    const CacheRecovery::Outcome outcome =
        rescue.run({"drivecrypt", "drivecrypt{b}", "drivecrypt{c}"}, "drivecrypt{z}");
    EXPECT_EQ(outcome.recovered,
              (Names{"drivecrypt/A/z", "drivecrypt/B", "drivecrypt/a/b", "drivecrypt{b}/A/z", "drivecrypt{b}/B",
                     "drivecrypt{b}/a/b", "drivecrypt{c}/A/z", "drivecrypt{c}/B", "drivecrypt{c}/a/b"}));
    EXPECT_EQ(outcome.removed, (Names{"drivecrypt", "drivecrypt{b}", "drivecrypt{c}"}));
}

// A pending file's metadata as the engine records it at the file's first change and its close
// only: an engine that died in between left it behind the data. What lies past the recorded
// size was written since; only a part below it may be the storage's alone.
TEST(CacheRecovery, APendingFileIsSetAsideWhenItsDataIsAllOfIt)
{
    struct Case {
        const char *name;
        std::string meta;
        std::string data;
        bool setAside;
    };
    const std::vector<Case> cases = {
        {"new, its close not recorded", metaJson(0, {}, true), "written", true},
        {"new, grown since its first change", metaJson(3, {{0, 3}}, true), "written", true},
        {"from the storage, whole", metaJson(7, {{0, 7}}, true, fromStorage), "written", true},
        {"from the storage, rewritten since its truncation", metaJson(0, {}, true, fromStorage), "written", true},
        {"from the storage, grown past what it had", metaJson(4, {{0, 4}}, true, fromStorage), "0123456789", true},
        {"from the storage, cut short since", metaJson(10, {{0, 4}}, true, fromStorage), "0123", true},
        {"from the storage, partly cached", metaJson(10, {{0, 4}, {6, 4}}, true, fromStorage), "0123456789", false},
        {"from an engine that records no fingerprint", R"({"Size":0,"Rs":null,"Dirty":true})", "written", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rescue rescue;
        rescue.cache.item("drivecrypt", "Docs/a.txt", c.meta, c.data);

        const std::optional<std::string> aside = CacheRecovery::setAsidePending(rescue.cache.dir(), "drivecrypt");

        EXPECT_EQ(aside.has_value(), c.setAside);
        EXPECT_EQ(CacheRecovery::setAsideCount(rescue.cache.dir()), c.setAside ? 1 : 0);
        if (!aside)
            continue;
        EXPECT_EQ(rescue.run(CacheRecovery::folders(rescue.cache.dir())),
                  (CacheRecovery::Outcome{{"Docs/a.txt"}, {*aside}, {}, false}));
        EXPECT_EQ(contents(rescue.drive.root() / "Docs/a.txt"), c.data);
    }
}

// The engine writes a file's metadata in place, so its death can leave it empty or cut, and it
// deletes at its start every cached file whose metadata is missing or does not read. Such a file
// is set aside as not uploaded; the drive's own copy of it is not placed twice, and one that may
// lack what only the drive's other version holds is named.
TEST(CacheRecovery, ACachedFileWhoseMetadataDoesNotReadIsSetAsideAndPlacedBack)
{
    using CacheRecovery::Unplaced;
    const std::string full = metaJson(13, {{0, 13}}, true);
    const std::string emptied = "";
    const std::string cut = full.substr(0, full.size() / 2);
    const std::optional<std::string> missing;
    using Files = std::map<std::string, std::string>;
    const std::string mine = "closed whole";
    // A file of three blocks of which the cache holds the first: "abc", then zeros.
    const std::string wholeOfIt = "abc" + std::string(4093, '\0') + std::string(8192, 'r');
    const std::string another = "x" + wholeOfIt.substr(1);
    struct Case {
        const char *name;
        std::optional<std::string> meta;
        std::string data;
        std::optional<std::string> inDrive; // what the drive holds under the file's name
        int inDriveAge; // hours older than the cached file; negative: newer
        bool sparse; // the data is the first block of three
        const char *placedAs; // none: not placed
        Files after; // the drive's folder; none: as it was
        bool named = false; // kept set aside, and named as not placed
    };
    const Files besideNewer{{"a.txt", "newer"}, {"a (recovered).txt", mine}};
    const Files zeroFilled{{"a.txt", "abc" + std::string(12285, '\0')}};
    const std::vector<Case> cases = {
        {"emptied", emptied, mine, {}, 1, false, "a.txt", {{"a.txt", mine}}},
        {"cut mid-record", cut, mine, {}, 1, false, "a.txt", {{"a.txt", mine}}},
        {"missing", missing, mine, {}, 1, false, "a.txt", {{"a.txt", mine}}},
        {"the drive's own", emptied, mine, mine, 1, false, nullptr, {}},
        {"missing, the drive's own", missing, mine, mine, 1, false, nullptr, {}},
        {"over an older file", emptied, mine, "older", 1, false, "a.txt", {{"a.txt", mine}}},
        {"beside a newer file", cut, mine, "newer", -1, false, "a (recovered).txt", besideNewer},
        {"partly read from the drive", emptied, "abc", wholeOfIt, 1, true, nullptr, {}},
        {"with holes, nothing in the drive", missing, "abc", {}, 1, true, "a.txt", zeroFilled},
        {"with holes, another file in the drive", emptied, "abc", another, 1, true, nullptr, {}, true},
        // What a file system that keeps no holes shows of a file partly read.
        {"as long and as old as another file", emptied, mine, "closed WHOLE", 0, false, nullptr, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TestSupport::LogCapture log;
        Rescue rescue;
        const CacheFixture::Cache &cache = rescue.cache;
        cache.pending("drivecrypt", "b.txt", "pending too");
        const fs::path data = cache.root() / "vfs/drivecrypt/Drive/Docs/a.txt";
        cache.write("vfs/drivecrypt/Drive/Docs/a.txt", c.data);
        if (c.sparse)
            fs::resize_file(data, 3 * 4096);
        if (c.meta)
            cache.write("vfsMeta/drivecrypt/Drive/Docs/a.txt", *c.meta);
        // A rescue copy cut short stays dropped, whatever its metadata.
        cache.write("vfs/drivecrypt/Drive/Docs/.corvane-recovering-1A", "clo");
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(data, now - std::chrono::hours(2));
        if (c.inDrive) {
            rescue.drive.write("Docs/a.txt", *c.inDrive);
            fs::last_write_time(rescue.drive.root() / "Docs/a.txt", now - std::chrono::hours(2 + c.inDriveAge));
        }

        const std::optional<std::string> aside = CacheRecovery::setAsidePending(cache.dir(), "drivecrypt");
        ASSERT_TRUE(aside);
        for (const char *below : {"vfs/drivecrypt", "vfsMeta/drivecrypt"}) {
            for (const auto &entry : fs::recursive_directory_iterator(cache.root() / below))
                EXPECT_TRUE(entry.is_directory()) << entry.path() << " is left to the engine";
        }
        EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 2);

        const CacheRecovery::Outcome outcome = rescue.run(CacheRecovery::folders(cache.dir()));

        Names driveAfter{"Docs", "b.txt"};
        const Files after = c.after.empty() ? Files{{"a.txt", *c.inDrive}} : c.after;
        for (const auto &[name, expected] : after) {
            driveAfter.push_back("Docs/" + name);
            EXPECT_EQ(contents(rescue.drive.root() / "Docs" / name), expected) << name;
        }
        std::sort(driveAfter.begin(), driveAfter.end());
        EXPECT_EQ(tree(rescue.drive.root()), driveAfter);
        std::vector<std::string> recovered{"b.txt"};
        if (c.placedAs)
            recovered.insert(recovered.begin(), std::string("Docs/") + c.placedAs);
        EXPECT_EQ(outcome.recovered, recovered);
        EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 0);
        if (!c.named) {
            EXPECT_EQ(outcome.removed, std::vector<std::string>{*aside}) << "nothing is left set aside";
            EXPECT_TRUE(CacheRecovery::unplacedFiles(cache.dir()).empty());
            continue;
        }
        const fs::path kept = cache.root() / "vfs" / *aside / "Drive/Docs/a.txt";
        EXPECT_EQ(CacheRecovery::unplacedFiles(cache.dir()),
                  (std::vector<Unplaced>{{"Docs/a.txt", Unplaced::Cause::failed, CacheRecovery::maybePartText, kept,
                                          c.sparse ? 3 * 4096 : qint64(c.data.size())}}));
        EXPECT_EQ(contents(kept).substr(0, c.data.size()), c.data);
        // The next start names it again, and counts it as waiting for nothing.
        ASSERT_EQ(CacheRecovery::setAsidePending(cache.dir(), "drivecrypt"), std::nullopt);
        rescue.run(CacheRecovery::folders(cache.dir()));
        EXPECT_EQ(CacheRecovery::unplacedFiles(cache.dir()).size(), 1u);
        EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 0);
    }
}

// An engine that died before writing any metadata left data alone: an old folder of it is
// rescued, not deleted with its files.
TEST(CacheRecovery, AnOldFolderOfDataAloneIsRescued)
{
    Rescue rescue;
    rescue.cache.write("vfs/drivecrypt{old}/Drive/Docs/x.txt", "written");

    EXPECT_EQ(rescue.run(CacheRecovery::folders(rescue.cache.dir())),
              (CacheRecovery::Outcome{{"Docs/x.txt"}, {"drivecrypt{old}"}, {}, false}));
    EXPECT_EQ(contents(rescue.drive.root() / "Docs/x.txt"), "written");
}

TEST(CacheRecovery, KeepsAFolderWithAnythingItCannotRescue)
{
    struct Case {
        const char *name;
        std::function<void(const CacheFixture::Cache &)> make;
        Names leftInCache; // below vfsMeta/drivecrypt{old}/Drive and vfs/drivecrypt{old}/Drive
    };
    const std::vector<Case> cases = {
        {"partly cached",
         [](auto &cache) {
             cache.item("drivecrypt{old}", "part.bin", metaJson(10, {{0, 4}, {6, 4}}, true, fromStorage), "0123456789");
         },
         {"meta part.bin", "data part.bin"}},
        {"data of another size, partly cached",
         [](auto &cache) {
             cache.item("drivecrypt{old}", "short.bin", metaJson(10, {{0, 4}}, true, fromStorage), "01234");
         },
         {"meta short.bin", "data short.bin"}},
        {"no data at all",
         [](auto &cache) { cache.item("drivecrypt{old}", "none.bin", metaJson(3, {{0, 3}}, true)); },
         {"meta none.bin"}},
        {"unreadable metadata without data",
         [](auto &cache) { cache.item("drivecrypt{old}", "bad.bin", "{\"Dirty\":true}"); },
         {"meta bad.bin"}},
        {"a pending item outside the drive folder",
         [](auto &cache) {
             cache.write("vfsMeta/drivecrypt{old}/.corvane/changes.json", metaJson(2, {{0, 2}}, true));
             cache.write("vfs/drivecrypt{old}/.corvane/changes.json", "{}");
         },
         {}},
        {"a pending item beside the drive folder",
         [](auto &cache) { cache.write("vfsMeta/drivecrypt{old}/top.txt", metaJson(0, {}, true)); },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rescue rescue;
        rescue.cache.pending("drivecrypt{old}", "good.txt", "fine");
        c.make(rescue.cache);

        const CacheRecovery::Outcome outcome = rescue.run({"drivecrypt{old}"});

        EXPECT_EQ(outcome, (CacheRecovery::Outcome{{"good.txt"}, {}, {"drivecrypt{old}"}, false}));
        EXPECT_EQ(contents(rescue.drive.root() / "good.txt"), "fine");
        EXPECT_EQ(tree(rescue.drive.root()), Names{"good.txt"});
        // The rescued file's entries are gone; what could not be rescued stays for next time.
        Names left;
        for (const auto &[tree, label] : {std::pair{"vfsMeta", "meta"}, std::pair{"vfs", "data"}}) {
            const fs::path files = rescue.cache.root() / tree / "drivecrypt{old}/Drive";
            for (const auto &entry : fs::directory_iterator(files))
                left.push_back(std::string(label) + " " + entry.path().filename().string());
        }
        std::sort(left.begin(), left.end(), [](const std::string &a, const std::string &b) { return a > b; });
        EXPECT_EQ(left, c.leftInCache);
    }
}

TEST(CacheRecovery, AFailedCopyLeavesNothingInTheDrive)
{
    struct Case {
        const char *name;
        CacheRecovery::Copier copier;
    };
    const std::vector<Case> cases = {
        {"copier fails",
         [](const fs::path &, const fs::path &, const std::function<bool()> &) {
             throw std::runtime_error("disk full");
         }},
        {"copy of the wrong size",
         [](const fs::path &, const fs::path &target, const std::function<bool()> &) {
             std::ofstream(target, std::ios::binary) << "tru";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rescue rescue;
        rescue.cache.pending("drivecrypt{old}", "Docs/a.txt", "truth");

        const CacheRecovery::Outcome outcome = rescue.run({"drivecrypt{old}"}, "drivecrypt", c.copier);

        EXPECT_EQ(outcome, (CacheRecovery::Outcome{{}, {}, {"drivecrypt{old}"}, false}));
        EXPECT_EQ(tree(rescue.drive.root()), Names{"Docs"});
        EXPECT_TRUE(fs::exists(rescue.cache.root() / "vfsMeta/drivecrypt{old}/Drive/Docs/a.txt"));
        EXPECT_TRUE(fs::exists(rescue.cache.root() / "vfs/drivecrypt{old}/Drive/Docs/a.txt"));
    }
}

TEST(CacheRecovery, FileCopierCopiesOnlyIntoANewFile)
{
    const CacheFixture::Cache folder;
    folder.write("source", "contents");
    fs::permissions(folder.root() / "source", fs::perms(0640));
    const auto lastWrite = fs::last_write_time(folder.root() / "source") - std::chrono::hours(24);
    fs::last_write_time(folder.root() / "source", lastWrite);

    CacheRecovery::fileCopier(folder.root() / "source", folder.root() / "copy");
    EXPECT_EQ(contents(folder.root() / "copy"), "contents");
    EXPECT_EQ(fs::status(folder.root() / "copy").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(folder.root() / "copy"), lastWrite);

    folder.write("taken", "someone else's");
    EXPECT_THROW(CacheRecovery::fileCopier(folder.root() / "source", folder.root() / "taken"), std::system_error);
    EXPECT_EQ(contents(folder.root() / "taken"), "someone else's");
    EXPECT_THROW(CacheRecovery::fileCopier(folder.root() / "missing", folder.root() / "new"), std::system_error);
    EXPECT_FALSE(fs::exists(folder.root() / "new"));
}

TEST(CacheRecovery, AStopBeforeAFolderOrFileLeavesItAsItIs)
{
    Rescue rescue;
    rescue.cache.pending("drivecrypt{a}", "1.txt", "one");
    rescue.cache.pending("drivecrypt{a}", "2.txt", "two");
    rescue.cache.pending("drivecrypt{b}", "3.txt", "three");
    const std::set<std::string> folders{"drivecrypt{a}", "drivecrypt{b}"};

    // Told to stop after the first file: the folder in hand is neither removed nor kept.
    int copies = 0;
    const auto copyOnce = [&](const fs::path &source, const fs::path &target, const std::function<bool()> &) {
        ++copies;
        CacheRecovery::fileCopier(source, target);
    };
    CacheRecovery::Outcome outcome = CacheRecovery::recover(
        rescue.cache.dir(), folders, "drivecrypt", rescue.drive.dir(), rescue.mounted, [&] { return copies == 0; },
        copyOnce);
    EXPECT_EQ(outcome, (CacheRecovery::Outcome{{"1.txt"}, {}, {}, true}));
    EXPECT_EQ(tree(rescue.drive.root()), Names{"1.txt"});
    EXPECT_TRUE(fs::exists(rescue.cache.root() / "vfsMeta/drivecrypt{a}/Drive/2.txt"));
    EXPECT_TRUE(fs::exists(rescue.cache.root() / "vfsMeta/drivecrypt{b}/Drive/3.txt"));

    // The drive is gone before the pass begins: nothing is touched.
    rescue.mounted = [](const QString &) { return false; };
    outcome = rescue.run(folders);
    EXPECT_EQ(outcome, (CacheRecovery::Outcome{{}, {}, {}, true}));

    // The next run takes only what is left.
    rescue.mounted = [](const QString &) { return true; };
    outcome = rescue.run(folders);
    EXPECT_EQ(outcome, (CacheRecovery::Outcome{{"2.txt", "3.txt"}, {"drivecrypt{a}", "drivecrypt{b}"}, {}, false}));
    EXPECT_EQ(tree(rescue.drive.root()), (Names{"1.txt", "2.txt", "3.txt"}));
}

namespace {

// The driver's closures, faked: the active folder and the mount come up after some attempts.
struct Driver {
    CacheFixture::Cache cache;
    CacheFixture::Cache drive;
    std::optional<std::string> active = "drivecrypt";
    int mountedFromAttempt = 1;
    int asked = 0;
    std::vector<std::chrono::milliseconds> pauses;
    CancelSource cancel;
    bool cancelInPause = false;
    CacheRecovery::OwnModTime ownModTime;

    std::optional<CacheRecovery::Outcome> run(std::set<std::string> folders, int attempts,
                                              QStringList earlierCaches = {})
    {
        const CacheRecovery::ActiveName activeName = [this](CancelToken) -> QCoro::Task<std::optional<std::string>> {
            ++asked;
            // A copy: QCoro 0.8 moves from any non-const lvalue given to co_return.
            const std::optional<std::string> answer = active;
            co_return answer;
        };
        const CacheRecovery::IsMounted isMounted = [this](const QString &) { return asked >= mountedFromAttempt; };
        const Sleep sleep = [this](std::chrono::milliseconds pause, CancelToken token) -> QCoro::Task<> {
            pauses.push_back(pause);
            if (cancelInPause)
                cancel.request_stop();
            checkCancelled(token);
            co_return;
        };
        return TestSupport::await(CacheRecovery::recoverWhenMounted(
            cache.dir(), std::move(folders), std::move(earlierCaches), drive.dir(), attempts, activeName, isMounted,
            CacheRecovery::fileCopier, ownModTime, {}, sleep, cancel.get_token()));
    }
};

const std::vector<std::chrono::milliseconds> twoPauses{std::chrono::seconds(2), std::chrono::seconds(2)};
const QString gaveUp = QStringLiteral("Drive did not come up; old cache folders left for next time");

} // namespace

TEST(CacheRecovery, DriverRescuesOnceTheDriveIsUp)
{
    Driver driver;
    driver.cache.pending("drivecrypt{old}", "a.txt", "a");
    driver.mountedFromAttempt = 3;
    EXPECT_EQ(driver.run({"drivecrypt", "drivecrypt{old}"}, 60),
              (CacheRecovery::Outcome{{"a.txt"}, {"drivecrypt{old}"}, {}, false}));
    EXPECT_EQ(driver.asked, 3);
    EXPECT_EQ(driver.pauses, twoPauses);
}

TEST(CacheRecovery, DriverGivesUpAfterItsAttempts)
{
    const TestSupport::LogCapture log;
    struct Case {
        const char *name;
        std::optional<std::string> active;
        int mountedFromAttempt;
        int attempts;
        int asked;
        std::size_t pauses;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"never mounted", "drivecrypt", 99, 3, 3, 2, true},
        {"no single active folder", std::nullopt, 1, 3, 3, 2, true},
        {"no attempts", "drivecrypt", 1, 0, 0, 0, true},
        {"nothing old", "drivecrypt{old}", 1, 3, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        driver.cache.pending("drivecrypt{old}", "a.txt", "a");
        driver.active = c.active;
        driver.mountedFromAttempt = c.mountedFromAttempt;
        const qsizetype logged = log.messages(QStringLiteral("cache-recovery")).count(gaveUp);

        EXPECT_EQ(driver.run({"drivecrypt{old}"}, c.attempts), std::nullopt);
        EXPECT_EQ(driver.asked, c.asked);
        EXPECT_EQ(driver.pauses.size(), c.pauses);
        EXPECT_EQ(log.messages(QStringLiteral("cache-recovery")).count(gaveUp) - logged, c.logged ? 1 : 0);
        EXPECT_TRUE(fs::exists(driver.cache.root() / "vfsMeta/drivecrypt{old}/Drive/a.txt"));
    }
}

TEST(CacheRecovery, DriverDoesNothingWithoutFoldersOrWhenCancelled)
{
    const TestSupport::LogCapture log;
    Driver idle;
    EXPECT_EQ(idle.run({}, 60), std::nullopt);
    EXPECT_EQ(idle.asked, 0);

    Driver cancelled;
    cancelled.cancel.request_stop();
    EXPECT_EQ(cancelled.run({"drivecrypt{old}"}, 60), std::nullopt);
    EXPECT_EQ(cancelled.asked, 0);

    Driver cancelledWhileWaiting;
    cancelledWhileWaiting.mountedFromAttempt = 99;
    cancelledWhileWaiting.cancelInPause = true;
    EXPECT_EQ(cancelledWhileWaiting.run({"drivecrypt{old}"}, 60), std::nullopt);
    EXPECT_EQ(cancelledWhileWaiting.asked, 1);
    EXPECT_FALSE(log.messages(QStringLiteral("cache-recovery")).contains(gaveUp));

    Driver negative;
    EXPECT_THROW(negative.run({"drivecrypt{old}"}, -1), std::invalid_argument);
}

namespace {

const CacheRecovery::DriveIdentity thisDrive{QStringLiteral("https://acct.r2.cloudflarestorage.com"),
                                             QStringLiteral("photos")};

QString deviceName()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

TEST(CacheRecovery, EarlierDeviceCachesAreThoseThatNameTheSameDrive)
{
    const TestSupport::LogCapture log;
    const CacheFixture::Cache caches; // the folder that holds one cache per device id
    const QString current = caches.dir() + u'/' + deviceName();
    ASSERT_TRUE(CacheRecovery::markDrive(current, thisDrive));
    EXPECT_EQ(CacheRecovery::markedDrive(current), thisDrive);
    ASSERT_TRUE(CacheRecovery::markDrive(current, thisDrive)) << "naming it again changes nothing";

    struct Case {
        const char *name;
        QString folder;
        std::optional<std::string> driveFile;
        bool earlier;
    };
    const auto file = [](const CacheRecovery::DriveIdentity &drive) {
        return "{\"endpoint\":\"" + drive.endpoint.toStdString() + "\",\"bucket\":\"" + drive.bucket.toStdString()
            + "\"}";
    };
    const std::vector<Case> cases = {
        {.name = "same drive", .folder = deviceName(), .driveFile = file(thisDrive), .earlier = true},
        {.name = "same drive, lower case id",
         .folder = deviceName().toLower(),
         .driveFile = file(thisDrive),
         .earlier = true},
        {.name = "same drive typed with a trailing /",
         .folder = deviceName(),
         .driveFile = file({thisDrive.endpoint + u'/', thisDrive.bucket}),
         .earlier = true},
        {.name = "same drive, upper case host and the default port",
         .folder = deviceName(),
         .driveFile = file({QStringLiteral("HTTPS://ACCT.r2.Cloudflarestorage.com:443/"), thisDrive.bucket}),
         .earlier = true},
        {.name = "another bucket",
         .folder = deviceName(),
         .driveFile = file({thisDrive.endpoint, QStringLiteral("other")}),
         .earlier = false},
        {.name = "another account",
         .folder = deviceName(),
         .driveFile = file({QStringLiteral("https://other.r2.cloudflarestorage.com"), thisDrive.bucket}),
         .earlier = false},
        {.name = "no drive file", .folder = deviceName(), .driveFile = std::nullopt, .earlier = false},
        {.name = "unreadable drive file", .folder = deviceName(), .driveFile = "{\"bucket\":1}", .earlier = false},
        {.name = "not a device id", .folder = QStringLiteral("Backup"), .driveFile = file(thisDrive), .earlier = false},
    };
    QStringList expected;
    for (const Case &c : cases) {
        fs::create_directories(caches.root() / c.folder.toStdString() / "vfsMeta/drivecrypt");
        if (c.driveFile)
            caches.write(fs::path(c.folder.toStdString()) / CacheRecovery::driveFileName, *c.driveFile);
        if (c.earlier)
            expected.append(caches.dir() + u'/' + c.folder);
    }
    expected.sort();
    EXPECT_EQ(CacheRecovery::earlierDeviceCaches(current, thisDrive), expected);
    EXPECT_EQ(log.messages(QStringLiteral("cache-recovery")).size(), 1) << "the unreadable drive file";
}

TEST(CacheRecovery, PendingFilesSetAsideReplaceOlderFilesOfTheDriveOnlyAndNotTheirOwnUpload)
{
    const TestSupport::LogCapture log;
    Rescue rescue;
    const CacheFixture::Cache &cache = rescue.cache;
    cache.pending("drivecrypt", "Reports/q3.txt", "new q3");
    cache.pending("drivecrypt", "edited.txt", "mine");
    cache.pending("drivecrypt", "changed elsewhere.txt", "mine too");
    cache.pending("drivecrypt", "emptied.txt", "whole");
    // A rescue copy that a kill cut short, in the cache and in the drive.
    cache.pending("drivecrypt", "Reports/.corvane-recovering-1A", "new");
    rescue.drive.write("Reports/.corvane-recovering-2B", "ne");
    cache.clean("drivecrypt", "Photos/clean.jpg", "uploaded");
    // Read in part, then changed below what it had: the rest is only in the storage.
    cache.item("drivecrypt", "partial.bin", metaJson(10, {{0, 4}}, true, fromStorage), "0123" + std::string(6, '\0'));
    rescue.drive.write("edited.txt", "older");
    rescue.drive.write("changed elsewhere.txt", "theirs");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(rescue.drive.root() / "edited.txt", now - std::chrono::hours(24));
    fs::last_write_time(rescue.drive.root() / "changed elsewhere.txt", now + std::chrono::hours(24));
    // Newer, but empty: what a storage that kept a cut upload holds.
    rescue.drive.write("emptied.txt", "");
    fs::last_write_time(rescue.drive.root() / "emptied.txt", now + std::chrono::hours(24));
    // Uploaded before the engine recorded so: the drive's file is the same, in size, time and
    // bytes. Only the bytes tell one of the same size and time apart.
    for (const auto &[name, theirs] : {std::pair("uploaded.txt", "mine"), std::pair("same size.txt", "mind")}) {
        cache.pending("drivecrypt", name, "mine");
        rescue.drive.write(name, theirs);
        for (const fs::path &file : {cache.root() / "vfs/drivecrypt/Drive" / name, rescue.drive.root() / name})
            fs::last_write_time(file, now - std::chrono::hours(3));
    }

    cache.pending("drivecrypt{old}", "old.txt", "old");
    fs::last_write_time(cache.root() / "vfsMeta/drivecrypt{old}/Drive/old.txt", now - std::chrono::hours(1));
    ASSERT_EQ(CacheRecovery::lastUsedFolder(cache.dir()), "drivecrypt");
    const std::optional<std::string> aside = CacheRecovery::setAsidePending(cache.dir(), "drivecrypt");
    ASSERT_TRUE(aside && aside->starts_with(CacheRecovery::setAsidePrefix) && CacheRecovery::isCacheFolderName(*aside));
    const Names left{"Drive", "Drive/Photos", "Drive/Photos/clean.jpg", "Drive/Reports", "Drive/partial.bin"};
    EXPECT_EQ(tree(cache.root() / "vfsMeta/drivecrypt"), left) << "clean and partly cached files stay";
    EXPECT_EQ(tree(cache.root() / "vfs/drivecrypt"), left);
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 6) << "the cut copy is dropped, not set aside";
    EXPECT_EQ(CacheRecovery::setAsidePending(cache.dir(), "drivecrypt"), std::nullopt) << "nothing is left to move";
    EXPECT_EQ(CacheRecovery::setAsidePending(cache.dir(), "drivecrypt{absent}"), std::nullopt);
    // The old folder's metadata is now the newest of the rest; set-aside folders don't count.
    fs::last_write_time(cache.root() / "vfsMeta/drivecrypt/Drive/Photos/clean.jpg", now - std::chrono::hours(2));
    fs::last_write_time(cache.root() / "vfsMeta/drivecrypt/Drive/partial.bin", now - std::chrono::hours(2));
    EXPECT_EQ(CacheRecovery::lastUsedFolder(cache.dir()), "drivecrypt{old}");

    EXPECT_EQ(rescue.run(CacheRecovery::folders(cache.dir())),
              (CacheRecovery::Outcome{{"old.txt", "Reports/q3.txt", "changed elsewhere (recovered).txt", "edited.txt",
                                       "emptied.txt", "same size.txt"},
                                      {"drivecrypt{old}", *aside},
                                      {},
                                      false}));
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 0);
    EXPECT_EQ(contents(rescue.drive.root() / "edited.txt"), "mine") << "an older file is replaced";
    EXPECT_EQ(contents(rescue.drive.root() / "changed elsewhere.txt"), "theirs") << "a newer file keeps its name";
    EXPECT_EQ(contents(rescue.drive.root() / "changed elsewhere (recovered).txt"), "mine too");
    EXPECT_EQ(contents(rescue.drive.root() / "Reports/q3.txt"), "new q3");
    EXPECT_EQ(contents(rescue.drive.root() / "emptied.txt"), "whole") << "an empty file never wins";
    EXPECT_EQ(contents(rescue.drive.root() / "same size.txt"), "mine");
    EXPECT_EQ(contents(rescue.drive.root() / "uploaded.txt"), "mine") << "the file already uploaded stays";
    EXPECT_EQ(tree(rescue.drive.root() / "Reports"), Names{"q3.txt"}) << "no rescue copy is left";
}

// A set-aside file whose path the drive can't take stays set aside, named with what happened and
// where it is kept, across starts, and is no longer counted as waiting; a rescue that places it
// later forgets it.
TEST(CacheRecovery, ASetAsideFileThatCannotBePlacedIsNamedAndNotCountedAsWaiting)
{
    using CacheRecovery::Unplaced;
    const TestSupport::LogCapture log;
    Rescue rescue;
    const CacheFixture::Cache &cache = rescue.cache;
    cache.pending("drivecrypt", "Reports/q3.txt", "new q3");
    cache.pending("drivecrypt", "Reports/2024/a.txt", "a");
    cache.pending("drivecrypt", "top.txt", "top");
    const std::optional<std::string> aside = CacheRecovery::setAsidePending(cache.dir(), "drivecrypt");
    ASSERT_TRUE(aside);
    // A folder of their path is a file in the drive now.
    rescue.drive.write("Reports", "a file now");
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 3);
    EXPECT_TRUE(CacheRecovery::unplacedFiles(cache.dir()).empty());

    EXPECT_EQ(rescue.run(CacheRecovery::folders(cache.dir())),
              (CacheRecovery::Outcome{{"top.txt"}, {}, {*aside}, false}));
    const fs::path kept = cache.root() / "vfs" / *aside / "Drive";
    const std::vector<Unplaced> unplaced{
        {"Reports/2024/a.txt", Unplaced::Cause::folderIsFile, "Not a directory", kept / "Reports/2024/a.txt", 1},
        {"Reports/q3.txt", Unplaced::Cause::folderIsFile, "Not a directory", kept / "Reports/q3.txt", 6}};
    EXPECT_EQ(CacheRecovery::unplacedFiles(cache.dir()), unplaced);
    EXPECT_EQ(contents(kept / "Reports/q3.txt"), "new q3");
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 0);

    // The next start sets aside what its engine left: that waits, the unplaced files do not.
    cache.pending("drivecrypt", "later.txt", "later");
    ASSERT_TRUE(CacheRecovery::setAsidePending(cache.dir(), "drivecrypt"));
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 1);
    EXPECT_EQ(CacheRecovery::unplacedFiles(cache.dir()), unplaced);
    EXPECT_EQ(rescue.run(CacheRecovery::folders(cache.dir())).recovered, std::vector<std::string>{"later.txt"});
    EXPECT_EQ(CacheRecovery::unplacedFiles(cache.dir()), unplaced) << "tried again, and named again";
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 0);
    // Each is named with what the drive held along its path when it was tried, until that changes.
    const QString driveRoot = QString::fromStdString(rescue.drive.root().native());
    for (const Unplaced &file : CacheRecovery::unplacedFiles(cache.dir()))
        EXPECT_EQ(file.look, CacheRecovery::lookAlong(driveRoot, file.path)) << file.path;

    // The person moves the file out of the way: the next rescue places them and forgets them.
    fs::remove(rescue.drive.root() / "Reports");
    for (const Unplaced &file : CacheRecovery::unplacedFiles(cache.dir()))
        EXPECT_NE(file.look, CacheRecovery::lookAlong(driveRoot, file.path)) << file.path;
    EXPECT_EQ(rescue.run(CacheRecovery::folders(cache.dir())),
              (CacheRecovery::Outcome{{"Reports/2024/a.txt", "Reports/q3.txt"}, {*aside}, {}, false}));
    EXPECT_TRUE(CacheRecovery::unplacedFiles(cache.dir()).empty());
    EXPECT_FALSE(fs::exists(cache.root() / CacheRecovery::unplacedFileName));

    // A record that does not read names nothing and counts nothing out.
    cache.pending("drivecrypt", "x/y.txt", "y");
    ASSERT_TRUE(CacheRecovery::setAsidePending(cache.dir(), "drivecrypt"));
    cache.write(CacheRecovery::unplacedFileName, R"({"files":[{"folder":"drivecrypt{pending-1}","path":"x/y.txt"}]})");
    EXPECT_TRUE(CacheRecovery::unplacedFiles(cache.dir()).empty());
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 1);
    EXPECT_TRUE(log.messages(QStringLiteral("cache-recovery"))
                    .filter(QStringLiteral("Unreadable record of files the rescue could not place"))
                    .size()
                >= 1);
}

// The record of unplaced files keeps a name's bytes: one beginning with U+FEFF or holding bytes
// that are not UTF-8 is still named, under its own name, and not counted as waiting.
TEST(CacheRecovery, AnUnplacedFileIsNamedByItsBytes)
{
    Rescue rescue;
    const CacheFixture::Cache &cache = rescue.cache;
    const std::vector<std::string> names{"Reports/caf\xE9-notes.txt", "Reports/\xEF\xBB\xBFnotes.txt"};
    for (const std::string &name : names)
        cache.pending("drivecrypt", name, "mine");
    ASSERT_TRUE(CacheRecovery::setAsidePending(cache.dir(), "drivecrypt"));
    rescue.drive.write("Reports", "a file now");

    rescue.run(CacheRecovery::folders(cache.dir()));
    std::vector<std::string> named;
    for (const CacheRecovery::Unplaced &file : CacheRecovery::unplacedFiles(cache.dir()))
        named.push_back(file.path);
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, names);
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 0);
}

// The layer renames a file removed while a program holds it (".fuse_hidden" and 16 hex digits) and
// removes it at the last close. An engine's end before that leaves it in the cache: it is never
// set aside as a file, rescued or left for the engine to upload under that name. One that was
// uploaded before was renamed in the storage too, dirty or clean, and the rescue removes it from
// the drive. A person's file named with that prefix in another form is theirs.
TEST(CacheRecovery, WhatTheLayerKeptOfARemovedFileIsDroppedNotRescued)
{
    Rescue rescue;
    const CacheFixture::Cache &cache = rescue.cache;
    cache.pending("drivecrypt", "Docs/report.txt", "kept");
    cache.pending("drivecrypt", "Docs/.fuse_hidden0000002a00000001", "new, removed while written");
    cache.write("vfs/drivecrypt/Drive/.fuse_hidden0000002c00000003", "no metadata");
    // Uploaded before: the storage holds it under the layer's name.
    cache.item("drivecrypt", "Docs/.fuse_hidden0000002f00000006", metaJson(10, {{0, 4}}, true, fromStorage), "0123");
    rescue.drive.write("Docs/.fuse_hidden0000002f00000006", "0123456789");
    cache.write("vfsMeta/drivecrypt/Drive/.fuse_hidden0000002b00000002", "");
    cache.write("vfs/drivecrypt/Drive/.fuse_hidden0000002b00000002", "metadata cut");
    // Left by an engine of another cache folder, and set aside before such files were dropped.
    cache.pending("drivecrypt{old}", ".fuse_hidden0000002d00000004", "old");
    cache.pending("drivecrypt{pending-1}", "Docs/.fuse_hidden0000002e00000005", "set aside");
    rescue.drive.write("Docs/.fuse_hidden0000002e00000005", "another session's");
    // Read in part by a viewer when it was removed: its record is clean.
    cache.item("drivecrypt", "Docs/.fuse_hidden0000003000000007", metaJson(10, {{0, 4}}, false, fromStorage), "0123");
    rescue.drive.write("Docs/.fuse_hidden0000003000000007", "0123456789");
    // The person's own, in another form.
    cache.pending("drivecrypt", "Docs/.fuse_hidden00000030000000078", "mine");
    cache.pending("drivecrypt", "Docs/.fuse_hidden_notes.txt", "mine too");

    const std::optional<std::string> aside = CacheRecovery::setAsidePending(cache.dir(), "drivecrypt");
    ASSERT_TRUE(aside);
    EXPECT_EQ(tree(cache.root() / "vfsMeta/drivecrypt"), (Names{"Drive", "Drive/Docs"}))
        << "none is left to the engine";
    EXPECT_EQ(tree(cache.root() / "vfs/drivecrypt"), (Names{"Drive", "Drive/Docs"}));
    EXPECT_EQ(tree(cache.root() / "vfs" / *aside),
              (Names{"Drive", "Drive/Docs", "Drive/Docs/.fuse_hidden00000030000000078",
                     "Drive/Docs/.fuse_hidden_notes.txt", "Drive/Docs/report.txt"}));
    EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 3) << "none of the layer's counts as waiting";

    const CacheRecovery::Outcome outcome = rescue.run(CacheRecovery::folders(cache.dir()));
    EXPECT_EQ(outcome.recovered,
              (std::vector<std::string>{"Docs/.fuse_hidden00000030000000078", "Docs/.fuse_hidden_notes.txt",
                                        "Docs/report.txt"}));
    EXPECT_TRUE(outcome.kept.empty());
    EXPECT_EQ(tree(rescue.drive.root()),
              (Names{"Docs", "Docs/.fuse_hidden0000002e00000005", "Docs/.fuse_hidden00000030000000078",
                     "Docs/.fuse_hidden_notes.txt", "Docs/report.txt"}))
        << "the uploads under the layer's name are removed, and nothing else";
    EXPECT_EQ(CacheRecovery::folders(cache.dir()), std::set<std::string>{"drivecrypt"});
    EXPECT_TRUE(CacheRecovery::unplacedFiles(cache.dir()).empty());
}

// A pending file from the storage, partly cached below its recorded size, that a cut rewrite made
// longer: the engine, started on it, would fetch its missing parts from the stored version,
// which ends before them, and would not mount until it gave up. It is set aside and named, never
// placed in part.
TEST(CacheRecovery, APartOfAFileGrownPastItsRecordIsNeverLeftToTheEngine)
{
    Rescue rescue;
    const CacheFixture::Cache &cache = rescue.cache;
    cache.item("drivecrypt", "clip.bin", metaJson(6, {{0, 2}}, true, fromStorage), "0123456789");
    cache.item("drivecrypt", "within.bin", metaJson(10, {{0, 2}}, true, fromStorage), "0123456789");

    const std::optional<std::string> aside = CacheRecovery::setAsidePending(cache.dir(), "drivecrypt");
    ASSERT_TRUE(aside);
    EXPECT_EQ(tree(cache.root() / "vfs/drivecrypt"), (Names{"Drive", "Drive/within.bin"}))
        << "one whose missing parts the stored version holds stays for the engine";
    const CacheRecovery::Outcome outcome = rescue.run(CacheRecovery::folders(cache.dir()));
    EXPECT_TRUE(outcome.recovered.empty());
    EXPECT_EQ(outcome.kept, std::vector<std::string>{*aside});
    EXPECT_EQ(tree(rescue.drive.root()), Names{});
    const std::vector<CacheRecovery::Unplaced> unplaced = CacheRecovery::unplacedFiles(cache.dir());
    ASSERT_EQ(unplaced.size(), 1u);
    EXPECT_EQ(unplaced[0].path, "clip.bin");
    EXPECT_EQ(unplaced[0].error, CacheRecovery::maybePartText);
    EXPECT_EQ(unplaced[0].size, 10);
}

// Comparing a set-aside file with the drive's can read all of a large file through the engine.
// A stop during it ends the pass at once and leaves the file set aside, neither dropped nor
// placed; the next pass finishes the comparison.
TEST(CacheRecovery, AStopDuringAComparisonWithTheDrivesFileLeavesItSetAside)
{
    const std::string big(16 << 20, 'b');
    struct Case {
        const char *name;
        bool metadataReads; // else it was emptied: what a hole stands for can't be told
    };
    for (const Case &c : {Case{"its metadata reads", true}, Case{"its metadata emptied", false}}) {
        SCOPED_TRACE(c.name);
        Rescue rescue;
        const CacheFixture::Cache &cache = rescue.cache;
        if (c.metadataReads) {
            cache.pending("drivecrypt", "big.bin", big);
        } else {
            cache.write("vfsMeta/drivecrypt/Drive/big.bin", "");
            cache.write("vfs/drivecrypt/Drive/big.bin", big);
        }
        // The drive's file is the same: the engine uploaded it and died before recording so.
        rescue.drive.write("big.bin", big);
        const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(cache.root() / "vfs/drivecrypt/Drive/big.bin", then);
        fs::last_write_time(rescue.drive.root() / "big.bin", then);
        const std::optional<std::string> aside = CacheRecovery::setAsidePending(cache.dir(), "drivecrypt");
        ASSERT_TRUE(aside);

        // The stop comes once the drive's file has been read from.
        const int reads = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(reads, 0);
        const auto closeReads = qScopeGuard([&] { ::close(reads); });
        ASSERT_GE(::inotify_add_watch(reads, (rescue.drive.root() / "big.bin").c_str(), IN_ACCESS), 0);
        bool read = false;
        int askedAfterTheRead = 0;
        const auto shouldContinue = [&] {
            char events[4096];
            read = read || ::read(reads, events, sizeof events) > 0;
            askedAfterTheRead += read ? 1 : 0;
            return !read;
        };
        const CacheRecovery::Outcome outcome =
            CacheRecovery::recover(cache.dir(), CacheRecovery::folders(cache.dir()), "drivecrypt", rescue.drive.dir(),
                                   rescue.mounted, shouldContinue, CacheRecovery::fileCopier);

        EXPECT_TRUE(read) << "the comparison read the drive's file";
        EXPECT_EQ(outcome, (CacheRecovery::Outcome{{}, {}, {}, true}));
        EXPECT_EQ(askedAfterTheRead, 1) << "the pass ends at the first look after the stop";
        EXPECT_EQ(CacheRecovery::setAsideCount(cache.dir()), 1) << "still set aside";
        EXPECT_EQ(tree(cache.root() / "vfs" / *aside), (Names{"Drive", "Drive/big.bin"}));
        EXPECT_EQ(tree(rescue.drive.root()), Names{"big.bin"});

        EXPECT_EQ(rescue.run(CacheRecovery::folders(cache.dir())), (CacheRecovery::Outcome{{}, {*aside}, {}, false}))
            << "the drive's own: nothing to place";
        EXPECT_EQ(tree(rescue.drive.root()), Names{"big.bin"});
    }
}

TEST(CacheRecovery, EndpointsAreComparedNormalised)
{
    struct Case {
        const char *a;
        const char *b;
        bool same;
    };
    const std::vector<Case> cases = {
        {.a = "https://s3.example.com", .b = "https://s3.example.com/", .same = true},
        {.a = "https://s3.example.com", .b = "https://s3.example.com//", .same = true},
        {.a = "https://s3.example.com", .b = "HTTPS://S3.Example.COM", .same = true},
        {.a = "https://s3.example.com", .b = "https://s3.example.com:443/", .same = true},
        {.a = "http://127.0.0.1", .b = "http://127.0.0.1:80", .same = true},
        {.a = "http://127.0.0.1:9000", .b = "http://127.0.0.1:9000/", .same = true},
        {.a = "https://s3.example.com/region", .b = "https://S3.example.com/region/", .same = true},
        {.a = "https://s3.example.com", .b = "http://s3.example.com", .same = false},
        {.a = "https://s3.example.com", .b = "https://s3.example.com:80", .same = false},
        {.a = "http://127.0.0.1:9000", .b = "http://127.0.0.1:9001", .same = false},
        {.a = "https://s3.example.com/Region", .b = "https://s3.example.com/region", .same = false},
        {.a = "https://s3.example.com", .b = "https://s4.example.com", .same = false},
    };
    for (const Case &c : cases) {
        const CacheRecovery::DriveIdentity a{QString::fromUtf8(c.a), QStringLiteral("photos")};
        const CacheRecovery::DriveIdentity b{QString::fromUtf8(c.b), QStringLiteral("photos")};
        EXPECT_EQ(CacheRecovery::isSameDrive(a, b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(CacheRecovery::isSameDrive(b, a), c.same) << c.b << " vs " << c.a;
    }
    EXPECT_FALSE(CacheRecovery::isSameDrive({QStringLiteral("https://s3.example.com"), QStringLiteral("photos")},
                                            {QStringLiteral("https://s3.example.com/"), QStringLiteral("Photos")}))
        << "bucket names are exact";
}

TEST(CacheRecovery, DriverRescuesEarlierDevicesCachesAndRemovesWhatIsLeftOfThem)
{
    Driver driver;
    const CacheFixture::Cache caches;
    const std::string emptied = deviceName().toStdString();
    const std::string withJournal = deviceName().toStdString();
    const auto pending = [&](const std::string &device, const std::string &folder, const std::string &path,
                             const std::string &data) {
        caches.write(fs::path(device) / "vfsMeta" / folder / "Drive" / path,
                     metaJson((long long)data.size(), {{0, (long long)data.size()}}, true));
        caches.write(fs::path(device) / "vfs" / folder / "Drive" / path, data);
    };
    for (const std::string &device : {emptied, withJournal})
        ASSERT_TRUE(CacheRecovery::markDrive(caches.dir() + u'/' + QString::fromStdString(device), thisDrive));
    pending(emptied, "drivecrypt", "Reports/q3.txt", "q3");
    // Cached without metadata, and the drive's own.
    caches.write(fs::path(emptied) / "vfs/drivecrypt/Drive/Photos/clean.jpg", "uploaded long ago");
    driver.drive.write("Photos/clean.jpg", "uploaded long ago");
    pending(withJournal, "drivecrypt", "notes.txt", "notes");
    pending(withJournal, "drivecrypt{old}", "old.txt", "old");
    caches.write(fs::path(withJournal) / "vfsTrash/1.jsonl", "{\"add\":{\"id\":1}}\n");
    // This device's own old folder goes first.
    driver.cache.pending("drivecrypt{old}", "own.txt", "own");

    const QStringList earlier{caches.dir() + u'/' + QString::fromStdString(emptied),
                              caches.dir() + u'/' + QString::fromStdString(withJournal)};
    EXPECT_EQ(driver.run({"drivecrypt", "drivecrypt{old}"}, 3, earlier),
              (CacheRecovery::Outcome{{"own.txt", "Reports/q3.txt", "notes.txt", "old.txt"},
                                      {"drivecrypt{old}", emptied + "/drivecrypt", withJournal + "/drivecrypt",
                                       withJournal + "/drivecrypt{old}"},
                                      {},
                                      false}));
    EXPECT_EQ(tree(driver.drive.root()),
              (Names{"Photos", "Photos/clean.jpg", "Reports", "Reports/q3.txt", "notes.txt", "old.txt", "own.txt"}));
    EXPECT_EQ(contents(driver.drive.root() / "Reports/q3.txt"), "q3");
    EXPECT_EQ(tree(caches.root()),
              (Names{withJournal, withJournal + "/" + CacheRecovery::driveFileName, withJournal + "/vfsTrash",
                     withJournal + "/vfsTrash/1.jsonl"}))
        << "a device's cache goes once only empty folders and its drive file are left";

    // Earlier devices' caches alone are reason enough to wait for the drive.
    Driver only;
    pending(withJournal, "drivecrypt", "later.txt", "later");
    EXPECT_EQ(only.run({}, 3, {earlier[1]}),
              (CacheRecovery::Outcome{{"later.txt"}, {withJournal + "/drivecrypt"}, {}, false}));
}

// Only the engine knows whether a drive file has a time of its own; it is asked about the drive
// files that set-aside files would replace, and only a file it says has none loses its name.
TEST(CacheRecovery, DriverLetsASetAsideFileReplaceADriveFileWithoutATimeOfItsOwn)
{
    Driver driver;
    const std::map<std::string, std::optional<bool>> answers{
        {"undated.txt", false}, {"dated.txt", true}, {"Notes/unknown.txt", std::nullopt}};
    for (const auto &[path, answer] : answers) {
        driver.cache.pending("drivecrypt", path, "mine");
        driver.drive.write(path, "theirs");
        fs::last_write_time(driver.drive.root() / path, fs::file_time_type::clock::now() + std::chrono::hours(24));
    }
    driver.cache.pending("drivecrypt", "fresh.txt", "mine");
    driver.cache.pending("drivecrypt{old}", "old.txt", "old");
    driver.drive.write("old.txt", "theirs");
    const std::optional<std::string> aside = CacheRecovery::setAsidePending(driver.cache.dir(), "drivecrypt");
    ASSERT_TRUE(aside);
    std::set<std::string> asked;
    driver.ownModTime = [&](std::string path, CancelToken) -> QCoro::Task<std::optional<bool>> {
        asked.insert(path);
        const std::optional<bool> answer = answers.at(path);
        co_return answer;
    };

    const std::optional<CacheRecovery::Outcome> outcome = driver.run(CacheRecovery::folders(driver.cache.dir()), 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->recovered,
              (std::vector<std::string>{"old (recovered).txt", "Notes/unknown (recovered).txt", "dated (recovered).txt",
                                        "fresh.txt", "undated.txt"}));
    EXPECT_EQ(asked, (std::set<std::string>{"Notes/unknown.txt", "dated.txt", "undated.txt"}));
    EXPECT_EQ(contents(driver.drive.root() / "undated.txt"), "mine");
    EXPECT_EQ(contents(driver.drive.root() / "dated.txt"), "theirs");
    EXPECT_EQ(contents(driver.drive.root() / "Notes/unknown.txt"), "theirs") << "no answer: the time decides";
}
