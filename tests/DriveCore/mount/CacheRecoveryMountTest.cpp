// The rescue against real mounts: a bindfs layer, as the file-system layer shows the drive,
// and the upstream engine's own FUSE mount of a local folder.
#include "DriveCore/mount/CacheRecovery.h"
#include "DriveCore/support/Tasks.h"

#include "CacheFixture.h"
#include "support/FuseMount.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

using namespace DriveCore;
namespace fs = std::filesystem;
using CacheFixture::contents;
using CacheFixture::Names;
using CacheFixture::tree;

namespace {

QString qpath(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

// A drive in a temporary folder: a backing folder shown at a mount point by a real FUSE mount.
// `fill` puts what the backing holds from the start: the engine caches what it lists, and may
// not see a file written below it later until its listing expires.
struct Drive {
    explicit Drive(bool engine = false, const QString &type = QStringLiteral("ovra"),
                   const QStringList &engineArguments = {},
                   const std::function<void(const fs::path &backing)> &fill = {})
    {
        fs::create_directories(backing());
        fs::create_directories(mount());
        if (fill)
            fill(backing());
        const bool mounted = engine
            ? fuse.mountEngine(qpath(backing()), engineArguments)
            : fuse.mountBindfs(qpath(backing()), {QStringLiteral("-o"), QStringLiteral("subtype=") + type});
        EXPECT_TRUE(mounted) << fuse.output().toStdString();
    }

    fs::path root() const { return dir.path().toStdString(); }
    fs::path backing() const { return root() / "backing"; }
    fs::path mount() const { return root() / "mount"; }

    QTemporaryDir dir;
    TestSupport::FuseMount fuse{qpath(mount())};
};

// Runs the driver as the app runs it, with the active folder "drivecrypt" and the real mount
// check; pauses are cut short.
std::optional<CacheRecovery::Outcome> rescueInto(const CacheFixture::Cache &cache, const fs::path &mount,
                                                 const CacheRecovery::Copier &copier = CacheRecovery::fileCopier,
                                                 CancelToken token = {}, int attempts = 3)
{
    const CacheRecovery::ActiveName activeName = [](CancelToken) -> QCoro::Task<std::optional<std::string>> {
        co_return std::string("drivecrypt");
    };
    const Sleep pause = [](std::chrono::milliseconds, CancelToken cancel) {
        return DriveCore::sleep(std::chrono::milliseconds(1), std::move(cancel));
    };
    return TestSupport::await(CacheRecovery::recoverWhenMounted(
        cache.dir(), CacheRecovery::folders(cache.dir()), {}, qpath(mount), attempts, activeName,
        CacheRecovery::isDriveMounted, copier, {}, {}, pause, std::move(token)));
}

} // namespace

TEST(CacheRecoveryMount, RescuedFilesLandInTheLayerUnderFreeNames)
{
    const Drive drive;
    const CacheFixture::Cache cache;
    cache.pending("drivecrypt", "Reports/active.txt", "the engine's own");
    cache.pending("drivecrypt{old}", "Reports/q3.pdf", "rescued q3");
    cache.pending("drivecrypt{old}", "Photos/2024/new.jpg", "jpeg");
    fs::create_directories(drive.mount() / "Reports");
    std::ofstream(drive.mount() / "Reports/q3.pdf") << "q3 in the drive";

    const auto outcome = rescueInto(cache, drive.mount());

    EXPECT_EQ(outcome,
              (CacheRecovery::Outcome{
                  {"Photos/2024/new.jpg", "Reports/q3 (recovered).pdf"}, {"drivecrypt{old}"}, {}, false}));
    // What the layer shows is what its backing folder holds: nothing else, nothing written over.
    EXPECT_EQ(tree(drive.backing()),
              (Names{"Photos", "Photos/2024", "Photos/2024/new.jpg", "Reports", "Reports/q3 (recovered).pdf",
                     "Reports/q3.pdf"}));
    EXPECT_EQ(contents(drive.backing() / "Reports/q3.pdf"), "q3 in the drive");
    EXPECT_EQ(contents(drive.backing() / "Reports/q3 (recovered).pdf"), "rescued q3");
    EXPECT_EQ(contents(drive.backing() / "Photos/2024/new.jpg"), "jpeg");
    EXPECT_EQ(CacheRecovery::folders(cache.dir()), std::set<std::string>{"drivecrypt"});
}

TEST(CacheRecoveryMount, AStopInTheMiddleLeavesTheOldFolderAndNoHalfCopies)
{
    const Drive drive;
    const CacheFixture::Cache cache;
    const std::string big(3 << 20, 'x');
    cache.pending("drivecrypt{old}", "1.bin", big);
    cache.pending("drivecrypt{old}", "2.bin", big);
    cache.pending("drivecrypt{old}", "3.bin", big);

    // The stop arrives while the first copy runs: that copy is abandoned within a MiB and leaves
    // nothing in the drive, and nothing after it starts.
    CancelSource stop;
    const auto copyThenStop = [&](const fs::path &source, const fs::path &target, const std::function<bool()> &goOn) {
        int asked = 0;
        CacheRecovery::fileCopier(source, target, [&] {
            if (++asked == 2)
                stop.request_stop();
            return goOn();
        });
    };
    auto outcome = rescueInto(cache, drive.mount(), copyThenStop, stop.get_token());

    EXPECT_EQ(outcome, (CacheRecovery::Outcome{{}, {}, {}, true}));
    EXPECT_EQ(tree(drive.backing()), Names{});
    EXPECT_EQ(tree(cache.root() / "vfsMeta/drivecrypt{old}/Drive"), (Names{"1.bin", "2.bin", "3.bin"}));
    EXPECT_EQ(tree(cache.root() / "vfs/drivecrypt{old}/Drive"), (Names{"1.bin", "2.bin", "3.bin"}));

    // The next start takes them all.
    outcome = rescueInto(cache, drive.mount());
    EXPECT_EQ(outcome, (CacheRecovery::Outcome{{"1.bin", "2.bin", "3.bin"}, {"drivecrypt{old}"}, {}, false}));
    EXPECT_EQ(tree(drive.backing()), (Names{"1.bin", "2.bin", "3.bin"}));
    EXPECT_EQ(contents(drive.backing() / "1.bin"), big);
}

// The layer is ejected between the copy and the check: the hidden copy, already in the drive,
// is removed from the drive (not looked for in the bare folder left behind), so it is never
// uploaded.
TEST(CacheRecoveryMount, TheDriveGoingAwayStopsTheRescueKeepsTheCacheAndLeavesNoCopy)
{
    Drive drive;
    const CacheFixture::Cache cache;
    cache.pending("drivecrypt{old}", "Reports/1.txt", "one");
    cache.pending("drivecrypt{old}", "Reports/2.txt", "two");

    const auto copyThenEject = [&](const fs::path &source, const fs::path &target, const std::function<bool()> &) {
        CacheRecovery::fileCopier(source, target);
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), qpath(drive.mount())});
    };
    const auto outcome = rescueInto(cache, drive.mount(), copyThenEject);

    EXPECT_EQ(outcome, (CacheRecovery::Outcome{{}, {}, {}, true}));
    EXPECT_EQ(tree(cache.root() / "vfsMeta/drivecrypt{old}/Drive"),
              (Names{"Reports", "Reports/1.txt", "Reports/2.txt"}));
    EXPECT_EQ(tree(cache.root() / "vfs/drivecrypt{old}/Drive"), (Names{"Reports", "Reports/1.txt", "Reports/2.txt"}));
    EXPECT_TRUE(tree(drive.mount()).empty());
    EXPECT_EQ(tree(drive.backing()), Names{"Reports"});
}

TEST(CacheRecoveryMount, RescuedFilesLandInTheEnginesOwnMountUnderFreeNames)
{
    // The engine's mount refuses both the exclusive rename and hard links, so the name is
    // tested before a plain rename.
    const Drive drive(true);
    const CacheFixture::Cache cache;
    cache.pending("drivecrypt{old}", "notes.txt", "rescued notes");
    std::ofstream(drive.mount() / "notes.txt") << "notes in the drive";

    const auto outcome = rescueInto(cache, drive.mount());

    EXPECT_EQ(outcome, (CacheRecovery::Outcome{{"notes (recovered).txt"}, {"drivecrypt{old}"}, {}, false}));
    EXPECT_EQ(tree(drive.mount()), (Names{"notes (recovered).txt", "notes.txt"}));
    EXPECT_EQ(contents(drive.mount() / "notes.txt"), "notes in the drive");
    EXPECT_EQ(contents(drive.mount() / "notes (recovered).txt"), "rescued notes");
}

// The engine loses a file renamed over one that a reader holds open: the reader's first read
// afterwards puts the old file's item in the new one's place in its cache, which then empties or
// overwrites it. A set-aside file replaces the drive's older file once no program holds it; one
// held past the rescue's wait keeps its name, and the pending file goes beside it.
TEST(CacheRecoveryMount, ASetAsideFileReplacesTheDrivesFileOnlyOnceNoProgramHoldsIt)
{
    const QTemporaryDir engineCache;
    // The storage's older versions.
    const auto olderVersions = [](const fs::path &backing) {
        fs::create_directories(backing / "Reports");
        for (const auto &[path, text] :
             {std::pair("Reports/q3.txt", "old q3\n"), std::pair("plan.txt", "old plan\n")}) {
            std::ofstream(backing / path) << text;
            fs::last_write_time(backing / path, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
    };
    const Drive drive(true, QStringLiteral("ovra"),
                      {QStringLiteral("--vfs-cache-mode"), QStringLiteral("full"), QStringLiteral("--cache-dir"),
                       engineCache.path(), QStringLiteral("--vfs-write-back"), QStringLiteral("1s")},
                      olderVersions);
    const std::string q3 = "the newer q3, written on this computer\n";
    const std::string plan = "the newer plan\n";
    const CacheFixture::Cache cache;
    cache.pending("drivecrypt{pending-1}", "Reports/q3.txt", q3);
    cache.pending("drivecrypt{pending-1}", "plan.txt", plan);

    // Readers that open the drive's file, and read it only once told to through their fifo.
    struct Reader {
        explicit Reader(fs::path go) : go(std::move(go)) {}
        fs::path go;
        QProcess process;
    };
    Reader q3Reader(drive.root() / "q3-go");
    Reader planReader(drive.root() / "plan-go");
    for (const auto &[reader, file] : {std::pair(&q3Reader, "Reports/q3.txt"), std::pair(&planReader, "plan.txt")}) {
        ASSERT_EQ(::mkfifo(reader->go.c_str(), 0600), 0);
        reader->process.start(QStringLiteral("sh"),
                              {QStringLiteral("-c"),
                               QStringLiteral("exec 3<\"$1\" && echo opened && read -r go <\"$2\" && cat <&3"),
                               QStringLiteral("sh"), qpath(drive.mount() / file), qpath(reader->go)});
        // The engine may be slow to answer on a busy machine; a reader that could not open its
        // file ends at once and says why.
        ASSERT_TRUE(reader->process.waitForReadyRead(120'000)) << reader->process.readAllStandardError().toStdString();
        ASSERT_EQ(reader->process.readLine(), "opened\n");
    }
    const auto tell = [](const Reader &reader) { std::ofstream(reader.go) << "go\n"; };
    // Once the copy of q3 is whole in the rescue's folder, its reader reads and lets go.
    std::thread q3Release([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (bool whole = false; !whole && std::chrono::steady_clock::now() < limit;) {
            std::error_code error;
            for (fs::directory_iterator entry(drive.mount() / CacheRecovery::copyFolder, error), end;
                 !error && entry != end; entry.increment(error))
                whole = whole || fs::file_size(entry->path(), error) == q3.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        tell(q3Reader);
    });

    const auto outcome = rescueInto(cache, drive.mount());
    q3Release.join();
    tell(planReader);

    // Reads through a program of its own: the engine may hang a read.
    const auto read = [](const fs::path &file) {
        QProcess cat;
        cat.start(QStringLiteral("timeout"), {QStringLiteral("30"), QStringLiteral("cat"), qpath(file)});
        return cat.waitForFinished(40'000) ? cat.readAllStandardOutput().toStdString() : std::string("hung");
    };
    for (Reader *reader : {&q3Reader, &planReader}) {
        if (!reader->process.waitForFinished(30'000))
            reader->process.kill();
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->recovered, (std::vector<std::string>{"Reports/q3.txt", "plan (recovered).txt"}));
    EXPECT_EQ(q3Reader.process.readAllStandardOutput(), "old q3\n") << "a reader reads what it opened";
    EXPECT_EQ(planReader.process.readAllStandardOutput(), "old plan\n");
    EXPECT_EQ(read(drive.mount() / "Reports/q3.txt"), q3);
    EXPECT_EQ(read(drive.mount() / "plan.txt"), "old plan\n");
    EXPECT_EQ(read(drive.mount() / "plan (recovered).txt"), plan);
    EXPECT_TRUE(TestSupport::spinUntil([&] { return contents(drive.backing() / "Reports/q3.txt") == q3; },
                                       std::chrono::seconds(30)))
        << "the storage gets the newer q3: " << contents(drive.backing() / "Reports/q3.txt");
}

// A program listing the person's folders (hidden names too) while the rescue writes never meets
// a half-written copy: the copy is written in the rescue's own folder and only then takes its name.
TEST(CacheRecoveryMount, NoListingOfThePersonsFoldersShowsACopyBeingWritten)
{
    const Drive drive(true);
    const CacheFixture::Cache cache;
    const std::string big(6 << 20, 'r');
    cache.pending("drivecrypt{old}", "Reports/q3.bin", big);
    cache.pending("drivecrypt{old}", "top.bin", big);

    // Each copy waits, 3 MiB in, for one round of listings to be made.
    std::atomic<int> halfWritten = 0;
    std::atomic<int> listed = 0;
    const auto copier = [&](const fs::path &source, const fs::path &target, const std::function<bool()> &goOn) {
        int asked = 0;
        CacheRecovery::fileCopier(source, target, [&] {
            if (++asked == 4) {
                const int round = ++halfWritten;
                const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (listed < round && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return goOn();
        });
    };
    const auto names = [](const fs::path &folder) {
        Names found;
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
            found.push_back(entry->path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<Names> persons;
    std::vector<Names> copies;
    std::thread lister([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (int round = 1; round <= 2 && std::chrono::steady_clock::now() < limit;) {
            if (halfWritten < round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            Names seen = names(drive.mount());
            for (const std::string &name : names(drive.mount() / "Reports"))
                seen.push_back("Reports/" + name);
            persons.push_back(seen);
            copies.push_back(names(drive.mount() / CacheRecovery::copyFolder));
            listed = round++;
        }
    });
    const auto outcome = rescueInto(cache, drive.mount(), copier);
    lister.join();

    EXPECT_EQ(outcome, (CacheRecovery::Outcome{{"Reports/q3.bin", "top.bin"}, {"drivecrypt{old}"}, {}, false}));
    ASSERT_EQ(listed, 2) << "NoListingOfThePersonsFoldersShowsACopyBeingWritten: the copies were not listed";
    for (std::size_t round = 0; round < persons.size(); ++round) {
        SCOPED_TRACE(round);
        for (const std::string &name : persons[round])
            EXPECT_FALSE(name.find(CacheRecovery::temporaryPrefix) != std::string::npos) << "listed: " << name;
        ASSERT_EQ(copies[round].size(), 1u);
        EXPECT_TRUE(copies[round].front().starts_with(CacheRecovery::temporaryPrefix)) << copies[round].front();
    }
    EXPECT_EQ(tree(drive.mount()), (Names{"Reports", "Reports/q3.bin", "top.bin"})) << "no copy folder is left";
    EXPECT_EQ(contents(drive.mount() / "Reports/q3.bin"), big);
    EXPECT_EQ(contents(drive.mount() / "top.bin"), big);
}

TEST(CacheRecoveryMount, TheDriveCountsAsMountedUnderEitherEngine)
{
    const QTemporaryDir plain;
    EXPECT_FALSE(CacheRecovery::isDriveMounted(plain.path()));
    EXPECT_FALSE(CacheRecovery::isDriveMounted(plain.path() + QStringLiteral("/missing")));
    struct Case {
        bool engine;
        QString type;
        bool mounted;
    };
    const std::vector<Case> cases = {
        {true, {}, true},
        {false, QStringLiteral("ovra"), true},
        {false, QStringLiteral("OVRA"), true},
        {false, QStringLiteral("other"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.engine ? "engine" : c.type.toStdString());
        const Drive drive(c.engine, c.type);
        EXPECT_EQ(CacheRecovery::isDriveMounted(qpath(drive.mount())), c.mounted);
        EXPECT_FALSE(CacheRecovery::isDriveMounted(qpath(drive.mount() / "sub")));
    }
}

TEST(CacheRecoveryMount, AVolumeOfAnotherKindIsNoDrive)
{
    const TestSupport::LogCapture log;
    const Drive drive(false, QStringLiteral("other"));
    const CacheFixture::Cache cache;
    cache.pending("drivecrypt{old}", "a.txt", "a");

    EXPECT_EQ(rescueInto(cache, drive.mount(), CacheRecovery::fileCopier, {}, 60), std::nullopt);
    EXPECT_EQ(log.messages(QStringLiteral("cache-recovery")),
              QStringList{QStringLiteral("Drive did not come up; old cache folders left for next time")});
    EXPECT_TRUE(tree(drive.backing()).empty());
    EXPECT_EQ(CacheRecovery::folders(cache.dir()), std::set<std::string>{"drivecrypt{old}"});
}
