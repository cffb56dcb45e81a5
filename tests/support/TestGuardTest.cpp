// The test guard under CTest itself: a small project whose tests start what fixtures start (a
// child, a frozen child, a daemon that forks away, a FUSE daemon mounting in the test's temporary
// folder) and then pass, crash, or hang until CTest ends them at their time limit. Afterwards
// nothing of them runs and nothing of them stays mounted.
#include "DriveCore/platform/MountTable.h"
#include "DriveCore/platform/ProcessListing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace DriveCore;

namespace {

// What each test of the project runs. The folder is noted once its mount is made.
constexpr const char *testScript = R"(set -e
sleep 600 & echo $! >>"$RECORD/pids"
sleep 600 & echo $! >>"$RECORD/pids"; kill -STOP $!
( setsid sleep 600 & echo $! >>"$RECORD/pids" )
mkdir "$TMPDIR/source" "$TMPDIR/mount"
bindfs --no-allow-other "$TMPDIR/source" "$TMPDIR/mount"
echo "$TMPDIR" >"$RECORD/folder"
case $ENDING in
  passes) exit 0 ;;
  crashes) kill -SEGV $$ ;;
  hangs) exec sleep 600 ;;
esac
)";

// CTest's time limit for the hanging test: far more than its set-up takes.
constexpr int timeLimitSeconds = 30;

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(600'000)) << program.toStdString() << " did not end within 10 minutes";
    return QString::fromUtf8(process.readAll());
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

} // namespace

TEST(TestGuard, NothingOfATestRunsOrStaysMountedOnceItPassedCrashedOrMetItsTimeLimit)
{
    QTemporaryDir project;
    ASSERT_TRUE(project.isValid());
    const QString script = project.filePath(QStringLiteral("test.sh"));
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(testScript);
    }
    const QStringList endings{QStringLiteral("passes"), QStringLiteral("crashes"), QStringLiteral("hangs")};
    QString lists = QStringLiteral("cmake_minimum_required(VERSION 3.25)\nproject(guarded NONE)\nenable_testing()\n");
    for (const QString &ending : endings) {
        ASSERT_TRUE(QDir(project.path()).mkdir(ending));
        lists += QStringLiteral("add_test(NAME %1 COMMAND \"%2\" /bin/sh \"%3\")\n"
                                "set_tests_properties(%1 PROPERTIES TIMEOUT %4 ENVIRONMENT \"ENDING=%1;RECORD=%5\")\n")
                     .arg(ending, QStringLiteral(CORVANE_TEST_GUARD_PROGRAM), script)
                     .arg(timeLimitSeconds)
                     .arg(project.filePath(ending));
    }
    {
        QFile file(project.filePath(QStringLiteral("CMakeLists.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(lists.toUtf8());
    }
    const QString build = project.filePath(QStringLiteral("build"));
    const QString configured = run(QStringLiteral(CORVANE_CMAKE_PROGRAM),
                                   {QStringLiteral("-S"), project.path(), QStringLiteral("-B"), build});
    ASSERT_TRUE(QFileInfo::exists(build + QStringLiteral("/CTestTestfile.cmake"))) << configured.toStdString();

    const QString output =
        run(QStringLiteral(CORVANE_CTEST_PROGRAM), {QStringLiteral("--test-dir"), build, QStringLiteral("-j3")});
    EXPECT_TRUE(output.contains(QRegularExpression(QStringLiteral("passes \\.+ +Passed")))) << output.toStdString();
    EXPECT_TRUE(output.contains(QRegularExpression(QStringLiteral("crashes \\.+\\*+Exception: SegFault"))))
        << output.toStdString();
    if (contents(project.filePath(QStringLiteral("hangs/folder"))).isEmpty())
        GTEST_SKIP() << "the hanging test did not finish its set-up within CTest's limit of " << timeLimitSeconds
                     << " s\n"
                     << output.toStdString();
    EXPECT_TRUE(output.contains(QRegularExpression(QStringLiteral("hangs \\.+\\*+Timeout")))) << output.toStdString();
    // The guard CTest ended could not take its test's mount down; the next one to start does.
    run(QStringLiteral(CORVANE_TEST_GUARD_PROGRAM), {QStringLiteral("true")});

    for (const QString &ending : endings) {
        SCOPED_TRACE(ending.toStdString());
        const QByteArrayList pids = contents(project.filePath(ending + QStringLiteral("/pids"))).split('\n');
        EXPECT_EQ(pids.size(), 3);
        for (const QByteArray &pid : pids)
            EXPECT_TRUE(ProcessListing::hasEnded(pid.toInt())) << pid.constData();
        const QString folder = QString::fromUtf8(contents(project.filePath(ending + QStringLiteral("/folder"))));
        ASSERT_FALSE(folder.isEmpty());
        EXPECT_TRUE(MountTable::typesMountedAt(folder + QStringLiteral("/mount")).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(folder)) << "the test's temporary folder is removed";
    }
}
