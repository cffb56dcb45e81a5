#include "support/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace TestSupport {

QString saveScreenshot(QWidget &widget, const QString &name)
{
    // Layouts and pending paints settle first, so the picture shows the widget's current face.
    QApplication::processEvents();
    return saveScreenshot(widget.grab().toImage(), name);
}

QString saveScreenshot(const QImage &picture, const QString &name)
{
    const QString root = qEnvironmentVariable("CORVANE_TEST_BINARY_DIR", QDir::currentPath());
    const QDir folder(root + QStringLiteral("/screenshots"));
    if (!folder.mkpath(QStringLiteral(".")))
        return {};
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    return picture.save(path) ? path : QString();
}

} // namespace TestSupport
