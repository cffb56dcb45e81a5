// Runs one copy of the whole drive as the application does, on its main thread, for a test that
// kills this program while the copy runs. Arguments: the engine program, the destination, the
// storage's endpoint, bucket, access key id and secret access key, and the passphrase. Exits 0
// once the copy has finished, 1 when it failed.
#include "DriveCore/keys/DriveConnection.h"
#include "DriveCore/services/CopyAllFiles.h"

#include <QCoreApplication>
#include <QTimer>

#include <optional>

using namespace DriveCore;

namespace {

QCoro::Task<> copyAndExit(DriveConnection connection, QString destination, StorageSecrets secrets, QString passphrase)
{
    int status = 0;
    try {
        co_await CopyAllFiles::copyAll(connection, destination, secrets, passphrase, {});
    } catch (...) {
        status = 1;
    }
    QCoreApplication::exit(status);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 8)
        return 2;
    const DriveConnection connection(arguments[1]);
    const StorageSecrets secrets{arguments[3], arguments[4], arguments[5], arguments[6]};
    std::optional<QCoro::Task<>> copy;
    QTimer::singleShot(0, [&] { copy = copyAndExit(connection, arguments[2], secrets, arguments[7]); });
    return app.exec();
}
