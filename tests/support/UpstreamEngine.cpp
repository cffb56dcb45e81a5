/*
 * Runs the engine program as a child process that mounts a drive backed by an S3 server, with a
 * temporary home of its own. The constructor works out the mount point, cache folder and log file
 * by calling DriveLayout under a MachineHome set to that home. It also builds the child's whole
 * environment from the server's secrets, the obscured passphrase and a random password for the
 * engine's client. start launches the engine on a free port, waits until the client answers and
 * the mount appears, and retries only when the port was taken. stop interrupts the engine, keeps
 * its output and unmounts; the destructor calls stop.
 */
#include "support/UpstreamEngine.h"

#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/keys/SecretStore.h"
#include "support/FreePort.h"
#include "support/S3Server.h"
#include "support/ScopedEnvironment.h"
#include "support/StopProcess.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <sys/prctl.h>

namespace TestSupport {

namespace {

// Paths in /proc/self/mountinfo write space, tab, newline and backslash as octal escapes.
QString unescapeMountPath(const QByteArray &field)
{
    // Each backslash followed by three octal digits becomes one byte. For example, "a\040b" turns
    // into "a b", since 040 is 32. A backslash without three valid digits after it is kept as it
    // is.
    QByteArray path;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                path += char(value);
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return QFile::decodeName(path);
}

// The drive's folders and command line follow the user's home; for one machine of a test that
// is the engine's own temporary home.
class MachineHome {
public:
    // Sets HOME and the XDG data and state homes under `home` through a ScopedEnvironment member;
    // it is only built in short scopes around DriveLayout and RcloneCommand calls.
    explicit MachineHome(const QString &home)
    {
        m_environment.set("HOME", QFile::encodeName(home));
        m_environment.set("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
        m_environment.set("XDG_STATE_HOME", QFile::encodeName(home + QStringLiteral("/.local/state")));
    }

private:
    ScopedEnvironment m_environment;
};

} // namespace

QString UpstreamEngine::program()
{
    return QStringLiteral(CORVANE_TOOLS_DIR "/upstream-engine");
}

bool UpstreamEngine::isMounted(const QString &path)
{
    // An unreadable table counts as not mounted.
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QString wanted = QDir::cleanPath(path);
    for (const QByteArray &line : table.readAll().split('\n')) {
        // In a mountinfo line the mount point is the fifth field, and the file system type follows
        // a lone "-". The number of optional fields before that "-" varies, so it is found by
        // search.
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype separator = fields.indexOf("-");
        if (fields.size() < 5 || separator < 0 || separator + 1 >= fields.size())
            continue;
        // Only FUSE mounts of rclone count; `wanted` is cleaned and the field unescaped so that
        // both sides compare in the same form.
        if (fields[separator + 1] == "fuse.rclone" && unescapeMountPath(fields[4]) == wanted)
            return true;
    }
    return false;
}

UpstreamEngine::UpstreamEngine(const S3Server &server, Options options)
    : m_options(std::move(options)), m_pass(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    using namespace DriveCore;
    {
        const MachineHome machine(m_home.path());
        // The nfs engine mounts at the drive's own mount path, and every other engine at a backing
        // path named by the device ID.
        m_mountPoint = m_options.engine == DriveEngine::nfs ? DriveLayout::mountPath(m_options.settings.driveName)
                                                            : DriveLayout::backingPath(m_options.settings.deviceID);
        m_cacheDir = DriveLayout::cacheDir(m_options.settings.deviceID);
        m_logFile = DriveLayout::logFile();
    }
    // Only what the drive gives its engine: nothing of the test's own environment (such as
    // AWS_CA_BUNDLE) reaches it.
    m_environment = RcloneCommand::environment(server.secrets(), RcloneCommand::obscure(m_options.passphrase));
    m_environment.insert(RcloneCommand::rcEnvironment(QString::fromLatin1(user), m_pass));
    // A fixed PATH lets the engine find system tools without the test's PATH.
    m_environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    m_environment.insert(QStringLiteral("HOME"), m_home.path());
}

UpstreamEngine::~UpstreamEngine()
{
    // stop already tries to unmount. If the mount survives, the home is left in place, because
    // removing it would descend into the mount.
    stop();
    // Never walk into a mount that is still there when removing the home.
    if (isMounted(m_mountPoint))
        m_home.setAutoRemove(false);
}

QStringList UpstreamEngine::arguments(int port) const
{
    // Built under the same MachineHome as the constructor's paths, so the paths in the command
    // line fall inside `m_home`.
    const MachineHome machine(m_home.path());
    return DriveCore::RcloneCommand::mountArguments(m_options.settings, port, m_options.readOnly, m_options.engine)
        + m_options.extraArguments;
}

bool UpstreamEngine::start()
{
    QDir().mkpath(m_mountPoint);
    QDir().mkpath(QFileInfo(m_logFile).path());
    // A fresh QProcessEnvironment holds only `m_environment`, so nothing of the test process is
    // inherited.
    QProcessEnvironment environment;
    for (auto it = m_environment.begin(); it != m_environment.end(); ++it)
        environment.insert(it.key(), it.value());
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // A test process that dies takes its engine along; the engine unmounts on the signal.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });

    // Each attempt takes a new free port; only an "address already in use" failure leads to
    // another attempt, up to five.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = freePort();
        m_process.start(program(), arguments(port));
        // A program that cannot be launched fails at once, without retrying.
        if (!m_process.waitForStarted())
            return false;
        m_client.emplace(port, QString::fromLatin1(user), m_pass);
        // For an engine that hangs, not one that starts slowly on a busy machine.
        const QDeadlineTimer deadline(std::chrono::minutes(2));
        bool answers = false;
        while (m_process.state() == QProcess::Running && !deadline.hasExpired()) {
            // Once the client has answered, short-circuiting skips further pings, and only the
            // mount is polled.
            answers = answers || QCoro::waitFor(m_client->ping());
            if (answers && isMounted(m_mountPoint))
                return true;
            QThread::msleep(50);
        }
        // Checks the combined output and log. stop runs before deciding, so the engine is down and
        // any mount is removed before a retry or a failure.
        const bool portTaken = output().contains(QStringLiteral("address already in use"));
        stop();
        if (!portTaken)
            return false;
    }
    return false;
}

void UpstreamEngine::stop()
{
    // SIGINT gives the engine the chance to unmount itself; only after 60 s without exit does
    // stopProcess take over.
    if (m_process.state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process.processId()), SIGINT);
        if (!m_process.waitForFinished(60'000))
            stopProcess(m_process);
    }
    // Output left after the exit is kept, so output() still shows it.
    m_output += m_process.readAll();
    // Runs even when no process is running, so a mount left by an engine that died is also
    // removed.
    unmount();
}

void UpstreamEngine::unmount()
{
    if (!isMounted(m_mountPoint))
        return;
    // Lazily: a test may still hold something open in the drive.
    for (const auto &[program, arguments] :
         {std::pair{QStringLiteral("fusermount3"), QStringList{QStringLiteral("-uz"), m_mountPoint}},
          std::pair{QStringLiteral("umount"), QStringList{QStringLiteral("-l"), m_mountPoint}}}) {
        // fusermount3 -uz is tried first, then umount -l; whichever removes the mount ends the
        // loop, and if neither does, the mount is left.
        QProcess::execute(program, arguments);
        if (!isMounted(m_mountPoint))
            return;
    }
}

QString UpstreamEngine::output()
{
    // `m_output` keeps growing across stop and restart, so it includes earlier attempts' output.
    m_output += m_process.readAll();
    QFile log(m_logFile);
    const QByteArray logText = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    // Only the last 20,000 bytes of the log are shown.
    return QString::fromUtf8(m_output) + QStringLiteral("\n--- log ---\n") + QString::fromUtf8(logText.right(20'000));
}

} // namespace TestSupport
