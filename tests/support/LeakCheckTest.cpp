#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

// A leak of ours made where Qt calls our code is reported under every setting the tests run
// with: a suppression that names a Qt library matches any frame, and so would hide it.
TEST(LeakCheck, ReportsOurLeaksMadeWhereQtRunsOurCode)
{
    const QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment();
    ASSERT_TRUE(inherited.contains("LSAN_OPTIONS")) << "run it as scripts/sanitize does";
    // The suite's own settings, which every test runs with.
    for (const QString &asanOptions : {inherited.value("ASAN_OPTIONS")}) {
        QProcessEnvironment environment = inherited;
        environment.insert("ASAN_OPTIONS", asanOptions);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(CORVANE_PLANTED_LEAK, {});
        ASSERT_TRUE(program.waitForFinished(120'000)) << "the planted program did not end";
        const QString report = QString::fromLocal8Bit(program.readAllStandardError());
        EXPECT_NE(program.exitCode(), 0) << qPrintable(asanOptions);
        // The planted leaks' sizes: in a timer's slot, a coroutine resumed by Qt, a pool task,
        // a network reply's finished handler.
        for (const char *planted : {"4001", "4002", "4003", "4004"})
            EXPECT_TRUE(report.contains(QStringLiteral("Direct leak of %1 byte(s)").arg(QLatin1String(planted))))
                << "the leak of " << planted << " bytes was not reported with ASAN_OPTIONS=" << qPrintable(asanOptions) << "\n"
                << qPrintable(report.right(4000));
    }
}
