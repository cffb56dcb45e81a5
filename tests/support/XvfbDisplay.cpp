/*
 * Runs a private Xvfb server and reads and drives it from outside. start() launches the server
 * with its frame buffer kept as a file in m_folder and learns its display number, and every other
 * method works on that display. screen() rereads that file through readXwd each time, so it shows
 * the current frame, and saveScreenshot() writes that frame as PNG. xdotool() and xwininfo run as
 * child processes with DISPLAY set to m_display, which start() must have filled first; windows()
 * and awaitWindow() build on xdotool(). The destructor stops the server, and the temporary folder
 * goes away with the screen file in it.
 */
#include "support/XvfbDisplay.h"

#include "support/StopProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtEndian>

using namespace std::chrono_literals;

namespace TestSupport {

namespace {

// The screen file Xvfb keeps in its frame-buffer folder is an XWD image: a header of 25 32-bit
// fields (big-endian), the window name, the colour map, then the pixels.
QImage readXwd(const QByteArray &file)
{
    // Fewer bytes than the 25 header fields (100) leave no header to read; an empty image tells
    // callers the screen could not be read.
    if (file.size() < 100)
        return {};
    const auto field = [&](int index) { return qFromBigEndian<quint32>(file.constData() + 4 * index); };
    const quint32 headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7),
                  bitsPerPixel = field(11), bytesPerLine = field(12), redMask = field(14), greenMask = field(15),
                  blueMask = field(16), colours = field(19);
    // The pixels start after the header, whose size in field 0 counts the window name too, and
    // after the colour map, whose entries are skipped at 12 bytes each: e.g. a 104-byte header and
    // 256 colours put them at 104 + 3072 = 3176.
    const qsizetype start = qsizetype(headerSize) + qsizetype(colours) * 12;
    // Only 32-bit pixels are read, and every row must lie inside the file; anything else gives an
    // empty image.
    if (bitsPerPixel != 32 || start + qsizetype(bytesPerLine) * height > file.size())
        return {};
    // Counts the zero bits below a mask so that a channel can be moved down to 0..255: 0xff0000
    // gives 16, 0x00ff00 gives 8, and a zero mask gives 0.
    const auto shiftOf = [](quint32 mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return shift;
    };
    QImage image(int(width), int(height), QImage::Format_RGB32);
    // Rows are stepped by bytesPerLine from the header, not by 4 × width.
    for (quint32 y = 0; y < height; ++y) {
        const char *line = file.constData() + start + qsizetype(y) * bytesPerLine;
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(int(y)));
        for (quint32 x = 0; x < width; ++x) {
            // byteOrder 0 stores each pixel's least significant byte first; any other value is
            // read big-endian.
            const quint32 pixel = byteOrder == 0 ? qFromLittleEndian<quint32>(line + 4 * x)
                                                 : qFromBigEndian<quint32>(line + 4 * x);
            // Each channel is masked and shifted down, e.g. pixel 0x00336699 with red mask
            // 0xff0000 gives red 0x33.
            out[x] = qRgb(int((pixel & redMask) >> shiftOf(redMask)), int((pixel & greenMask) >> shiftOf(greenMask)),
                          int((pixel & blueMask) >> shiftOf(blueMask)));
        }
    }
    return image;
}

} // namespace

XvfbDisplay::XvfbDisplay() = default;

XvfbDisplay::~XvfbDisplay()
{
    stopProcess(m_server);
}

bool XvfbDisplay::start(int width, int height)
{
    // Separate channels keep standard output to the display number that -displayfd 1 writes there.
    // -fbdir keeps the screen in m_folder as Xvfb_screen0 for screen(), and -noreset keeps the
    // server up when its last client leaves.
    m_server.setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd picks a free display and writes its number once the server listens.
    m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height),
                                            QStringLiteral("-fbdir"), m_folder.path(), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_server.waitForStarted(10000))
        return false;
    // Waits for the number's line or for the server to exit. A dead server leaves an empty line,
    // and the empty-number check below turns that into false.
    spinUntil([&] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; }, 60s);
    const QString number = QString::fromUtf8(m_server.readLine()).trimmed();
    if (number.isEmpty())
        return false;
    // E.g. "1" becomes ":1", the form DISPLAY takes.
    m_display = u':' + number;
    return true;
}

QString XvfbDisplay::output()
{
    return QString::fromUtf8(m_server.readAllStandardOutput() + m_server.readAllStandardError());
}

QImage XvfbDisplay::screen() const
{
    // A missing file, as before start(), gives an empty image.
    QFile file(m_folder.filePath(QStringLiteral("Xvfb_screen0")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return readXwd(file.readAll());
}

QString XvfbDisplay::saveScreenshot(const QString &name) const
{
    // CORVANE_TEST_BINARY_DIR picks the build folder, or the current folder without it;
    // mkpath(".") creates the screenshots folder itself.
    const QDir folder(qEnvironmentVariable("CORVANE_TEST_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots"));
    if (!folder.mkpath(QStringLiteral(".")))
        return {};
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    // An unreadable screen gives a null image, whose save fails, so the result is empty.
    return screen().save(path) ? path : QString();
}

std::optional<QString> XvfbDisplay::xdotool(const QStringList &arguments) const
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("xdotool"), arguments);
    // A timeout, a crash or a non-zero exit all give no result, which windows() turns into an
    // empty list.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

QStringList XvfbDisplay::windows(const QString &pattern) const
{
    const std::optional<QString> found =
        xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), pattern});
    // One id per line of xdotool's output.
    return found ? found->split(u'\n', Qt::SkipEmptyParts) : QStringList();
}

QStringList XvfbDisplay::stacking() const
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")});
    if (!process.waitForFinished(60000))
        return {};
    // Lines such as `     0x200005 "Ovra": ("Ovra" "Ovra")  360x312+0+0  +0+0`, top first.
    QStringList ids;
    // Only window lines start with whitespace and then a hex id; xwininfo's header lines do not
    // match.
    static const QRegularExpression line(QStringLiteral(R"(^\s+(0x[0-9a-f]+) )"));
    // xwininfo lists the top window first, so prepending turns the list bottom-first; each id
    // becomes decimal, e.g. 0x200005 gives 2097157.
    for (const QString &text : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n')) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            ids.prepend(QString::number(match.captured(1).toULongLong(nullptr, 16)));
    }
    return ids;
}

QString XvfbDisplay::awaitWindow(const QString &pattern, const QStringList &except, std::chrono::milliseconds limit) const
{
    QString id;
    // Polls windows() until a match outside `except` shows. Only a match sets id, so it stays
    // empty when `limit` passes; `except` lets a caller skip windows that were there before.
    spinUntil(
        [&] {
            for (const QString &window : windows(pattern))
                if (!except.contains(window)) {
                    id = window;
                    return true;
                }
            return false;
        },
        limit);
    return id;
}

} // namespace TestSupport
