#pragma once

#include "DriveCore/keys/DriveConnection.h"
#include "DriveCore/keys/SecretStore.h"
#include "DriveCore/support/Cancellation.h"
#include "DriveCore/support/Clock.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace DriveCore {

// One progress report of a copy of the whole drive.
struct CopyProgress {
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0; // as far as the engine knows at that moment

    bool operator==(const CopyProgress &) const = default;
};

// Copying every file of the drive into an ordinary folder, and measuring the drive beforehand,
// each with a one-shot engine command of the storage connection (its program and environment)
// that reads straight from the bucket (no mount needed).
namespace CopyAllFiles {

// The figures of one statistics reply of the engine ("core/stats"): its "bytes" and
// "totalBytes" ("bytes" again when the total is missing). None for a reply without them.
std::optional<CopyProgress> progress(const QByteArray &statsReply);

// Copies the drive's files into the folder at `destination`, leaving files that already exist there
// untouched (the drive's copy of one whose size differs is fetched, then left out). The engine runs
// as a remote-control server of its own for the copy, which is one job of it: `onProgress` gets its
// figures about once a second, in order, on this thread, and they never go back. The engine writes
// into a folder the copy makes beside the destination (".<name>.partial", marked as the copy's), and
// a file moves into `destination` only once the engine has reported it copied whole, and only where
// nothing is yet: however the copy or its engine ends (stopped, killed, frozen), `destination` never
// holds a file cut short, and a file the person saves there meanwhile stays as it is. That folder is
// removed when the copy ends, and by the next copy (or clearLeftBehind) when a copy could not; only
// a folder a copy made is ever removed. Files already copied stay whatever the outcome. A stop ends
// within a few seconds, also when the engine no longer answers (it is killed then). A pass that
// fails is run again, after a pause on `pause` that grows each time, up to three in all: what it
// copied whole is skipped. Keys the storage refuses, or a bucket it does not have, end the copy at
// once. The engine ends with our process, however that ends. Throws RcloneCommand::ObscureError
// (nothing started), ProcessRunner::LaunchError, AppModelError saying in the person's words what
// failed where the folders are at fault: the folder that holds `destination` takes no new entries
// (cannotWriteText, naming that folder rather than the copy's own), a file is where a folder must
// be (fileInTheWayText), what an earlier copy left there cannot be removed, something not the
// copy's own has the copy's folder's name (stagingInTheWayText), a file cannot be put in place
// (naming the file or folder at fault), or files were not copied whole; ConnectionError
// classified from the copy's error or from the redacted tail of the engine's standard error when
// it ended (or naming the signal that ended it), and CancelledError once `token` is cancelled,
// even when the copy then reports success. A file kept out of the folder is told rather than the
// engine's error, which then mostly comes of the same cause.
QCoro::Task<> copyAll(DriveConnection connection, QString destination, StorageSecrets secrets, QString passphrase,
                      std::function<void(const CopyProgress &)> onProgress, CancelToken token = {},
                      Sleep pause = liveSleep());

// Why a copy into the folder beside which `staging` lies cannot start: something there, not the
// copy's own, has the name of the folder the copy keeps its unfinished files in.
QString stagingInTheWayText(const QString &staging);

// A file, not a folder, is at `path`, where the copy needs a folder.
QString fileInTheWayText(const QString &path);
// `path`, inside the destination, leads to another file system, where no file can be moved in.
QString otherDiskText(const QString &path);
// Why the copy cannot add entries to `folder`, from the system's error number (read-only disk, no
// permission, disk full, or gone), with what to do.
QString cannotWriteText(const QString &folder, int error);

// Removes what a copy into `destination` left beside it when it was cut off with its
// application: the copy's own folder with the unfinished files in it; anything else of that name
// stays. Blocking file work; never throws.
void clearLeftBehind(const QString &destination);

// The total size in bytes of every file in the drive. Throws as copyAll (CancelledError once
// `token` is cancelled), and JsonDecodingError for a size reply that does not decode.
QCoro::Task<qint64> driveSize(DriveConnection connection, StorageSecrets secrets, QString passphrase,
                              CancelToken token = {});

} // namespace CopyAllFiles

} // namespace DriveCore
