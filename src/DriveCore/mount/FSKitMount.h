#pragma once

#include "DriveCore/support/Cancellation.h"
#include "DriveCore/support/Clock.h"
#include "DriveCore/support/UserTextError.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace DriveCore {

// The file-system layer that shows the engine's mount (in the backing folder) at the visible
// mount folder. Here it is a bindfs passthrough mounted with the FUSE subtype "ovra", so the
// mount table lists it as "fuse.ovra", read as "ovra".
namespace FSKitMount {

// A mount that failed.
using Problem = UserTextError<struct FSKitMountProblemTag>;

inline constexpr const char *extensionID = "com.corvane.drive.fskit";

// The failure text of a mount that failed for a reason not told apart below (177 bytes).
inline constexpr const char *mountFailedText =
    "Ovra couldn't show the drive in your file manager. Try again, or check that Ovra File System is on "
    "(bindfs installed and /dev/fuse usable; Show How\u2026 in Ovra's menu tells how).";
// The mount was refused by FUSE's mount helper; %1 is its reason, as it gives it.
inline constexpr const char *mountRefusedText =
    "Ovra couldn't show the drive in your file manager: the system refused the mount (%1). Try again; "
    "if it's refused again, Show How\u2026 in Ovra's menu tells what to check.";
QString unusableNameText(const QString &volumeName);

// What keeps the layer from mounting at all, each in the person's words.
inline constexpr const char *programMissingText =
    "Turn on Ovra File System to see your drive: install bindfs (Show How\u2026 in Ovra's menu tells how). Your "
    "files are safe; anything waiting uploads once it's on.";
inline constexpr const char *deviceMissingText =
    "Turn on Ovra File System to see your drive: this computer has no FUSE device (/dev/fuse), which it needs "
    "(Show How\u2026 in Ovra's menu tells how). Your files are safe; anything waiting uploads once it's on.";
inline constexpr const char *deviceDeniedText =
    "Turn on Ovra File System to see your drive: your account isn't allowed to use FUSE (/dev/fuse can't be "
    "opened; Show How\u2026 in Ovra's menu tells how). Your files are safe; anything waiting uploads once it's on.";
inline constexpr const char *helperMissingText =
    "Turn on Ovra File System to see your drive: install fuse3, which gives your account FUSE's mount helper "
    "(Show How\u2026 in Ovra's menu tells how). Your files are safe; anything waiting uploads once it's on.";

// Where the layer's tools are, and how long a mount may take to appear. Tests point these at
// their own.
struct Setup {
    QString program = QStringLiteral("/usr/bin/bindfs");
    QString fuseDevice = QStringLiteral("/dev/fuse");
    // FUSE's mount helper, which mounts for an account that is not root (set-user-ID root).
    QString mountHelper = QStringLiteral("/usr/bin/fusermount");
    std::chrono::milliseconds limit = std::chrono::seconds(20);
};

// bindfs's arguments: "--no-allow-other" ["-r"] "-o" <options> <backing> <mount>: a mount for
// this account alone, with the kernel's attribute and entry caches off, so that changes made
// below the layer show at once, writes in large pieces and extended attributes not supported
// (the engine keeps none). Throws Problem
// for a volume name that is empty or holds "," or "=" (the name once went into the mount
// options, and the rule stays).
QStringList mountArguments(const QString &backing, const QString &mount, const QString &volumeName, bool readOnly);

// Mounts the layer over `backing` at `at` and returns once the mount table shows it. Throws
// Problem for an unusable name, a failing command (its text telling the causes apart: the
// FUSE device, a mount the system refused, a folder that is not empty) or a mount that does not
// appear within the limit; ProcessRunner::LaunchError when bindfs cannot be started;
// CancelledError. The reason bindfs gives is logged, with the two folders' paths left out.
QCoro::Task<> mount(QString backing, QString at, QString volumeName, bool readOnly, CancelToken token = {});
QCoro::Task<> mount(QString backing, QString at, QString volumeName, bool readOnly, Setup setup,
                    CancelToken token = {});

// Polls every 0.2 s until isMounted(path) holds, testing before the deadline (so a limit of 0
// still tests once); Problem(mountFailedText) once `limit` has passed; CancelledError when
// `token` is cancelled.
QCoro::Task<> waitForMount(QString path, std::chrono::milliseconds limit,
                           std::function<bool(const QString &)> isMounted, CancelToken token = {});

// Whether the layer (type "ovra", any case) is mounted at exactly `path`.
bool isFSKitMounted(const QString &path);

// Whether the drive is mounted under either engine: the engine's own type exactly
// (DriveEngine::engineMountType), or the layer's type in any case.
bool isDriveMounted(const QString &path);
bool isDriveMounted(const QStringList &types);

// What keeps the layer from being mounted by this account, as one of the texts above, or none:
// bindfs can be run, the FUSE device opened for reading and writing, and (for an account that
// is not root) FUSE's mount helper is there, set-user-ID root. The drive's own options need
// nothing of /etc/fuse.conf. Never looks at a mount; cheap, but opens the device: call it on the
// thread pool.
std::optional<QString> layerProblem(const Setup &setup = {});
// Whether the layer can be mounted: layerProblem() finds nothing, asked on the thread pool.
QCoro::Task<bool> extensionEnabled();
QCoro::Task<bool> extensionEnabled(Setup setup);
QCoro::Task<std::optional<QString>> askLayerProblem(Setup setup = {});

// The text for a failed mount from what bindfs wrote to its standard error.
QString failureText(const QString &stderrText, const QString &mount);

// body()'s answer, or false when it has not answered within `limit`. The body runs on to its
// end after a time-out; its late answer is dropped. The limit is waited through `sleep`.
QCoro::Task<bool> answer(std::chrono::milliseconds limit, std::function<QCoro::Task<bool>()> body,
                         Sleep sleep = liveSleep());

} // namespace FSKitMount

} // namespace DriveCore
