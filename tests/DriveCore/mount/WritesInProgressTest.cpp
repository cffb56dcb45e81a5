#include "DriveCore/mount/WritesInProgress.h"

#include "DriveCore/platform/Folders.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace DriveCore;

namespace {

// The record is what a start after a death goes by: every name in it comes back as the set held
// it, a name that starts with U+FEFF and those of bytes that are not UTF-8 (which the set holds
// as lone surrogates) included.
TEST(WritesInProgressRecord, EveryNameComesBackWhole)
{
    const QString notUtf8A = QStringLiteral("Raw/x") + QChar(0xDCFF) + QStringLiteral("y.bin");
    const QString notUtf8B = QStringLiteral("Raw/x") + QChar(0xDCFE) + QStringLiteral("y.bin");
    const QStringList names{
        QChar(0xFEFF) + QStringLiteral("notes.txt"),
        QStringLiteral("Docs/") + QChar(0xFEFF) + QStringLiteral("draft.odt"),
        QStringLiteral("middle") + QChar(0xFEFF) + QStringLiteral(".txt"),
        notUtf8A,
        notUtf8B,
        QStringLiteral("Fotos/Été \"2026\" \\ ✓.jpg"),
    };
    QTemporaryDir cache;
    const QString record = cache.filePath(QStringLiteral("writing.json"));
    WritesInProgress writes(record);
    writes.engineStarting();
    for (const QString &name : names)
        writes.written(name);
    writes.commit();

    QStringList expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(writes.files(), expected);
    EXPECT_EQ(WritesInProgress::recorded(record).files, expected);
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("\xEF\xBB\xBF")) << "a U+FEFF is kept escaped, as any reader takes it";
    // The names of the person's files are for the person alone, whatever the umask.
    EXPECT_EQ(
        file.permissions()
            & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
        QFileDevice::Permissions());
}

// Commits from several threads: once a commit has returned, every record read from then on
// holds what was in the set before it; an older snapshot never lands over a newer one.
TEST(WritesInProgressRecord, ARecordNeverLagsBehindACommitThatReturned)
{
    QTemporaryDir cache;
    const QString record = cache.filePath(QStringLiteral("writing.json"));
    WritesInProgress writes(record);
    writes.engineStarting();
    constexpr int threads = 4;
    constexpr int rounds = 40;
    std::mutex mutex;
    QStringList committed; // names whose commit returned
    std::atomic<int> lagging{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                const QString name = QStringLiteral("t%1/%2.bin").arg(t).arg(round);
                writes.written(name);
                writes.commit();
                QStringList before;
                {
                    const std::lock_guard lock(mutex);
                    committed.append(name);
                    before = committed;
                }
                const QStringList recorded = WritesInProgress::recorded(record).files;
                if (!std::all_of(before.cbegin(), before.cend(),
                                 [&](const QString &each) { return recorded.contains(each); }))
                    ++lagging;
            }
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    EXPECT_EQ(lagging.load(), 0);
    EXPECT_EQ(WritesInProgress::recorded(record).files.size(), threads * rounds);
}

// A file closed waits for the engine until its cache record says nothing of it is left to upload:
// uploaded, never changed, or removed. It follows its moves, and a close after the record was
// read keeps it waiting.
TEST(WritesInProgressAwaiting, AClosedFileWaitsUntilTheEnginesRecordSaysItIsUploaded)
{
    QTemporaryDir cache;
    const QString meta = cache.filePath(QStringLiteral("vfsMeta/drivecrypt/Drive/"));
    const auto record = [&](const QByteArray &path, bool dirty) {
        const QString file = meta + Folders::decodeName(path);
        QDir().mkpath(QFileInfo(file).path());
        const QByteArray json = dirty ? R"({"Size": 1, "Dirty": true})" : R"({"Size": 1, "Dirty": false})";
        const int fd = ::open(Folders::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, json.constData(), json.size()), json.size());
        ::close(fd);
    };
    const QString odd = Folders::decodeName("Docs/\xEF\xBB\xBF"
                                            "caf\xE9.txt");
    WritesInProgress writes(cache.filePath(QStringLiteral("writing.json")));
    writes.engineStarting();
    for (const QString &path :
         {QStringLiteral("a.txt"), QStringLiteral("moved.txt"), QStringLiteral("gone.txt"), odd}) {
        writes.written(path);
        writes.closed(path);
        record(Folders::encodeName(path), true);
    }
    writes.closed(QStringLiteral("untouched.txt")); // opened for writing, never changed: no record
    EXPECT_TRUE(writes.files().isEmpty());
    EXPECT_EQ(writes.awaitingEngine().size(), 5);

    writes.checkAwaiting();
    EXPECT_EQ(writes.awaitingEngine(), (QStringList{odd, "a.txt", "gone.txt", "moved.txt"}));

    writes.moved(QStringLiteral("moved.txt"), QStringLiteral("Done/moved.txt"));
    record("Done/moved.txt", true);
    QFile::remove(meta + QStringLiteral("moved.txt"));
    writes.removed(QStringLiteral("gone.txt"));
    record("a.txt", false);
    record(Folders::encodeName(odd), false);
    writes.checkAwaiting();
    EXPECT_EQ(writes.awaitingEngine(), QStringList{"Done/moved.txt"});

    record("Done/moved.txt", false);
    writes.checkAwaiting();
    EXPECT_TRUE(writes.awaitingEngine().isEmpty()) << "uploaded";
    TestSupport::removeTree(cache.path());
}

// A removal or a move takes the path and what lies below it, and nothing else: not the names
// that begin with the same letters, which sort just before and just after those below it.
TEST(WritesInProgressPaths, ARemovalOrAMoveTakesThePathAndWhatLiesBelowItAlone)
{
    const QStringList held{"a/b/c.txt", "a/b/d/e.txt", "a/b!x", "a/b.txt", "a/b.txt.bak", "a/b0", "a/ba", "b"};
    struct Case {
        const char *what;
        std::function<void(WritesInProgress &)> act;
        QStringList expected;
    };
    const Case cases[] = {
        {.what = "a folder removed",
         .act = [](WritesInProgress &writes) { writes.removed(QStringLiteral("a/b")); },
         .expected = {"a/b!x", "a/b.txt", "a/b.txt.bak", "a/b0", "a/ba", "b"}},
        {.what = "a file removed",
         .act = [](WritesInProgress &writes) { writes.removed(QStringLiteral("a/b.txt")); },
         .expected = {"a/b!x", "a/b.txt.bak", "a/b/c.txt", "a/b/d/e.txt", "a/b0", "a/ba", "b"}},
        {.what = "a folder moved",
         .act = [](WritesInProgress &writes) { writes.moved(QStringLiteral("a/b"), QStringLiteral("z")); },
         .expected = {"a/b!x", "a/b.txt", "a/b.txt.bak", "a/b0", "a/ba", "b", "z/c.txt", "z/d/e.txt"}},
        {.what = "a file moved over another",
         .act = [](WritesInProgress &writes) { writes.moved(QStringLiteral("a/b.txt"), QStringLiteral("a/b0")); },
         .expected = {"a/b!x", "a/b.txt.bak", "a/b/c.txt", "a/b/d/e.txt", "a/b0", "a/ba", "b"}},
    };
    for (const bool closed : {false, true}) {
        for (const Case &each : cases) {
            SCOPED_TRACE(std::string(each.what) + (closed ? ", the files waiting on the engine" : ", being written"));
            QTemporaryDir cache;
            WritesInProgress writes(cache.filePath(QStringLiteral("writing.json")));
            writes.engineStarting();
            for (const QString &path : held) {
                writes.written(path);
                if (closed)
                    writes.closed(path);
            }
            each.act(writes);
            EXPECT_EQ(closed ? writes.awaitingEngine() : writes.files(), each.expected);
        }
    }
}

} // namespace
