#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

// The desktop's settings daemon on an X display, as GTK programs there (the panel, which draws
// the tray's menu) read it: xsettingsd handing out one font. They take it at once, and go back to
// their own default (Sans 10) once this goes away and stops it.
class XSettings {
public:
    XSettings() = default;
    XSettings(const XSettings &) = delete;
    XSettings &operator=(const XSettings &) = delete;
    ~XSettings();

    // Hands out `font` ("Sans 11") on the X display `display`; false (see output()) when it did not
    // become the display's settings manager within 30 s.
    bool start(const QString &display, const QString &font);
    QString output();

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QByteArray m_output;
};

} // namespace TestSupport
