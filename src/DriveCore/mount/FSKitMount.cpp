#include "DriveCore/mount/FSKitMount.h"

#include "DriveCore/engine/DriveEngine.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/platform/ContinuousClock.h"
#include "DriveCore/platform/ProcessRunner.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"
#include "DriveCore/support/UserError.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DriveCore {

namespace {

using namespace std::chrono_literals;

const Log log("fskit-mount");

bool isLayerType(const QString &type)
{
    return type.toLower() == QLatin1String(DriveEngine::layerMountType);
}

} // namespace

QString FSKitMount::unusableNameText(const QString &volumeName)
{
    return QStringLiteral("The drive name \u201c") + volumeName
        + QStringLiteral("\u201d can't be used with the new drive engine.");
}

QStringList FSKitMount::mountArguments(const QString &backing, const QString &mount, const QString &volumeName,
                                       bool readOnly)
{
    if (volumeName.isEmpty() || volumeName.contains(u',') || volumeName.contains(u'='))
        throw Problem(unusableNameText(volumeName));
    // The drive is the person's own: mounted for their programs alone. bindfs otherwise asks
    // FUSE for allow_other, which fusermount refuses to an ordinary account unless
    // /etc/fuse.conf says user_allow_other (Debian's does not).
    QStringList arguments{QStringLiteral("--no-allow-other")};
    if (readOnly)
        arguments << QStringLiteral("-r");
    // With the kernel's attribute and entry caches off, every look-up passes through to the
    // engine's mount, so what changes there shows here at once, without touching files. The
    // page cache stays as FUSE keeps it by default: dropped at every open, so contents changed
    // below show at the next open (kernel_cache or auto_cache could show stale data).
    // big_writes: writes pass in pieces of up to 128 KiB instead of 4 KiB, the largest libfuse 2
    // allows; 4 KiB pieces, each a round trip through both mounts, made writes 30 times slower.
    // xattr-none: the engine's mount keeps no extended attributes and answers every request for
    // them with an I/O error, which fails "cp -a" and similar copies; the layer answers "not
    // supported" instead, and the kernel stops asking at each write (a round trip apiece).
    // bindfs stays single-threaded: parallel requests broke the engine's read-ahead and read
    // slower.
    arguments << QStringLiteral("-o")
              << QStringLiteral("subtype=%1,attr_timeout=0,entry_timeout=0,big_writes,xattr-none")
                     .arg(QLatin1String(DriveEngine::layerMountType))
              << backing << mount;
    return arguments;
}

QCoro::Task<> FSKitMount::mount(QString backing, QString at, QString volumeName, bool readOnly, CancelToken token)
{
    return mount(std::move(backing), std::move(at), std::move(volumeName), readOnly, Setup{}, std::move(token));
}

QCoro::Task<> FSKitMount::mount(QString backing, QString at, QString volumeName, bool readOnly, Setup setup,
                                CancelToken token)
{
    const QStringList arguments = mountArguments(backing, at, volumeName, readOnly);
    const Environment environment{{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")}};
    const RcloneResult result = co_await ProcessRunner::run(setup.program, arguments, environment, std::nullopt, token);
    if (result.status != 0) {
        // What bindfs and FUSE's helper say is theirs, not the person's; only the two folders
        // name the person's things.
        QString reason = result.stderrText().left(500).trimmed();
        reason.replace(at, QStringLiteral("<mount folder>")).replace(backing, QStringLiteral("<backing folder>"));
        log.error("mount -t ovra failed (%{public}s): %{public}s",
                  result.signal != 0 ? ProcessRunner::signalText(result.signal)
                                     : QStringLiteral("status %1").arg(result.status),
                  reason);
        throw Problem(failureText(result.stderrText(), at));
    }
    co_await waitForMount(std::move(at), setup.limit, isFSKitMounted, std::move(token));
}

QCoro::Task<> FSKitMount::waitForMount(QString path, std::chrono::milliseconds limit,
                                       std::function<bool(const QString &)> isMounted, CancelToken token)
{
    const auto deadline = ContinuousClock::now() + limit;
    for (;;) {
        checkCancelled(token);
        if (isMounted(path))
            co_return;
        if (ContinuousClock::now() >= deadline)
            throw Problem(QString::fromUtf8(mountFailedText));
        co_await sleep(200ms, token);
    }
}

bool FSKitMount::isFSKitMounted(const QString &path)
{
    const QStringList types = MountFolder::fileSystemTypes(path);
    return std::any_of(types.begin(), types.end(), isLayerType);
}

bool FSKitMount::isDriveMounted(const QString &path)
{
    return isDriveMounted(MountFolder::fileSystemTypes(path));
}

bool FSKitMount::isDriveMounted(const QStringList &types)
{
    return std::any_of(types.begin(), types.end(), [](const QString &type) {
        return type == QLatin1String(DriveEngine::engineMountType) || isLayerType(type);
    });
}

QString FSKitMount::failureText(const QString &stderrText, const QString &mount)
{
    const QStringList lines = stderrText.split(u'\n', Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // libfuse opens the device itself before it asks the helper.
        if (line.startsWith(QLatin1String("fuse: device not found")))
            return QString::fromUtf8(deviceMissingText);
        if (line.startsWith(QLatin1String("fuse: failed to open /dev/fuse")))
            return QString::fromUtf8(deviceDeniedText);
        if (line.startsWith(QLatin1String("fuse: mountpoint is not empty")))
            return MountFolder::strayFilesText(mount);
        // "fusermount: option allow_other only allowed if …", "fusermount3: mount failed: …"
        static const QRegularExpression helper(QStringLiteral("^fusermount3?: (.+)$"));
        if (const QRegularExpressionMatch match = helper.match(line); match.hasMatch())
            return QString::fromUtf8(mountRefusedText).arg(match.captured(1).trimmed());
    }
    return QString::fromUtf8(mountFailedText);
}

std::optional<QString> FSKitMount::layerProblem(const Setup &setup)
{
    if (::access(QFile::encodeName(setup.program).constData(), X_OK) != 0)
        return QString::fromUtf8(programMissingText);
    const int fd = ::open(QFile::encodeName(setup.fuseDevice).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return QString::fromUtf8(errno == ENOENT || errno == ENODEV || errno == ENXIO ? deviceMissingText
                                                                                      : deviceDeniedText);
    ::close(fd);
    // An account that is not root mounts through the helper, which must run as root.
    if (::geteuid() != 0) {
        struct stat helper{};
        if (::stat(QFile::encodeName(setup.mountHelper).constData(), &helper) != 0 || helper.st_uid != 0
            || !(helper.st_mode & S_ISUID) || ::access(QFile::encodeName(setup.mountHelper).constData(), X_OK) != 0)
            return QString::fromUtf8(helperMissingText);
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> FSKitMount::askLayerProblem(Setup setup)
{
    co_return co_await runInPool([setup] { return layerProblem(setup); });
}

QCoro::Task<bool> FSKitMount::extensionEnabled()
{
    return extensionEnabled(Setup{});
}

QCoro::Task<bool> FSKitMount::extensionEnabled(Setup setup)
{
    co_return !(co_await askLayerProblem(std::move(setup)));
}

QCoro::Task<bool> FSKitMount::answer(std::chrono::milliseconds limit, std::function<QCoro::Task<bool>()> body,
                                     Sleep sleep)
{
    // A body that fails has no answer: false, as a late one.
    const std::optional<bool> answer = co_await answerWithin(limit, std::move(body), std::move(sleep));
    co_return answer.value_or(false);
}

} // namespace DriveCore
