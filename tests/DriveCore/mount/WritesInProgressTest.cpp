#include "DriveCore/mount/WritesInProgress.h"

#include "support/QtPrinters.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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

} // namespace
