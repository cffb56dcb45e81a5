// Runs a command on a desktop of its own: a private X server (Xvfb), a panel along the top
// (xfce4-panel), a real window manager (xfwm4) and the accessibility bus with its registry, as a
// screen reader finds it (at-spi2-core), with the command's windows on that display
// through the toolkit's X platform. Everything is stopped once the command ends, whatever it
// did; the command's exit status is this program's. Needs a session bus (run it under
// keyring-session). Usage: desktop-session [--screen <width>x<height>] <command> [arguments...]
// (the screen is 1024x768 unless given).
#include "support/AccessibilityBus.h"
#include "support/StopProcess.h"
#include "support/WindowManager.h"
#include "support/XfcePanel.h"
#include "support/XvfbDisplay.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSize>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList command = app.arguments().mid(1);
    QSize screen(1024, 768);
    if (command.size() >= 2 && command.front() == QLatin1String("--screen")) {
        const QStringList size = command.at(1).split(u'x');
        screen = size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
        command = command.mid(2);
    }
    if (command.isEmpty() || screen.isEmpty()) {
        std::fputs("usage: desktop-session [--screen <width>x<height>] <command> [arguments...]\n", stderr);
        return 2;
    }
    TestSupport::XvfbDisplay display;
    if (!display.start(screen.width(), screen.height())) {
        std::fprintf(stderr, "desktop-session: Xvfb did not start: %s\n", qPrintable(display.output()));
        return 1;
    }
    // The panel first: the window manager finds its settings daemon on the bus and its edge.
    TestSupport::XfcePanel panel;
    if (!panel.start(display.display())) {
        std::fprintf(stderr, "desktop-session: xfce4-panel did not start: %s\n", qPrintable(panel.output()));
        return 1;
    }
    TestSupport::WindowManager manager;
    if (!manager.start(display.display())) {
        std::fprintf(stderr, "desktop-session: xfwm4 did not start: %s\n", qPrintable(manager.output()));
        return 1;
    }
    TestSupport::AccessibilityBus accessibility(display.display());
    if (!accessibility.start()) {
        std::fprintf(stderr, "desktop-session: the accessibility bus did not start: %s\n",
                     qPrintable(accessibility.output()));
        return 1;
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    const QString program = command.takeFirst();
    child.start(program, command);
    if (!child.waitForStarted(10000)) {
        std::fprintf(stderr, "desktop-session: %s did not start\n", qPrintable(program));
        return 1;
    }
    // The test's own time limit (CTest's) ends it otherwise.
    child.waitForFinished(-1);
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
}
