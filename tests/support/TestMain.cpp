#include <QCoreApplication>
#ifdef CORVANE_TEST_WIDGETS
#include <QApplication>
#include <QIcon>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#endif

#include <gtest/gtest.h>

#include <csignal>

// Every test binary runs its tests under one application object, so coroutines, timers and
// network replies have an event loop; window tests (built with CORVANE_TEST_WIDGETS) get a
// widget application.
int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
#ifdef CORVANE_TEST_WIDGETS
    QApplication app(argc, argv);
    // The offscreen platform neither looks for icon themes in the data folders nor names one, as
    // a desktop session does.
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() +
                               QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                                         QStandardPaths::LocateDirectory));
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    // Qt's file dialog keeps its history in settings whose folder Qt fixes at first use: left to
    // a test's own home, later dialogs would make that folder again once the test had removed it.
    const QTemporaryDir qtSettings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qtSettings.path());
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
