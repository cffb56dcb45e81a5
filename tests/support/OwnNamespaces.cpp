/*
 * Runs the current gtest test again in a child process started through unshare, in a user
 * namespace where it is root plus the PID, mount and network namespaces asked for. The child is
 * told apart by an environment variable set only for it, and gets Namespaced::inside so the test
 * body goes on there. The parent first probes unshare with the same options running `true`, then
 * runs this binary filtered to the one test. The child's timeout, abnormal exit or nonzero code
 * become failures of the parent's test, and a skip is recognised in its output.
 */
#include "support/OwnNamespaces.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <iostream>

namespace TestSupport {

namespace {

// Present only in the child's environment; its being set at all, not its value, is what marks the
// child.
constexpr const char *insideVariable = "CORVANE_TEST_IN_OWN_NAMESPACES";

} // namespace

Namespaced runInOwnNamespaces(OwnNamespaces namespaces)
{
    if (qEnvironmentVariableIsSet(insideVariable))
        return Namespaced::inside;
    // Needs a running test, so this must be called from a test body; suite "Drive" and test
    // "Mounts" give --gtest_filter=Drive.Mounts.
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter =
        QStringLiteral("--gtest_filter=%1.%2").arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()));
    QStringList arguments{QStringLiteral("--user"), QStringLiteral("--map-root-user")};
    // A PID namespace also brings its own mount namespace and /proc, so `mounts` adds nothing
    // then; --fork makes unshare's child enter the new PID namespace.
    if (namespaces.pids)
        arguments += {QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount"),
                      QStringLiteral("--mount-proc")};
    else if (namespaces.mounts)
        arguments += QStringLiteral("--mount");
    if (namespaces.network)
        arguments += QStringLiteral("--net");
    // The probe drops exactly these two last arguments and runs `true` with the options alone.
    arguments += {QCoreApplication::applicationFilePath(), filter};

    // A probe first, so that a system without user namespaces skips rather than fails.
    if (QProcess::execute(QStringLiteral("unshare"),
                          QStringList(arguments.mid(0, arguments.size() - 2)) << QStringLiteral("true"))
        != 0)
        return Namespaced::unavailable;

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(insideVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"), arguments);
    const bool ended = child.waitForFinished(120'000);
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_TRUE(ended) << "the test in its own namespaces did not end within 120 s\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // Only a child still running after the wait is killed.
    if (!ended)
        child.kill();
    // A skip counts only on a clean exit whose output has gtest's skip marker; the output is
    // echoed so its reason shows. Every other outcome is ranOutside, its failures already recorded
    // above.
    if (ended && child.exitCode() == 0 && output.contains(QLatin1String("[  SKIPPED ]"))) {
        std::cout << output.toStdString() << std::flush;
        return Namespaced::skippedInside;
    }
    return Namespaced::ranOutside;
}

} // namespace TestSupport
