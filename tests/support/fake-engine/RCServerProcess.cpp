/*
 * Starts a remote-control server on a free port and keeps a client to it, trying up to five ports.
 * start must come first, since answersAsItself, stop and output use the process and client it sets
 * up, and stop and output both gather the merged output into m_output.
 */
#include "support/fake-engine/RCServerProcess.h"

#include "support/FreePort.h"
#include "support/StopProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QThread>

namespace TestSupport {

bool RCServerProcess::start(const QString &program, const Arguments &arguments,
                            const DriveCore::Environment &environment, const QString &user, const QString &pass)
{
    QProcessEnvironment processEnvironment;
    for (auto it = environment.begin(); it != environment.end(); ++it)
        processEnvironment.insert(it.key(), it.value());
    // Each attempt picks a fresh port; a process that cannot start ends everything with false.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = freePort();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setProcessEnvironment(processEnvironment);
        m_process.start(program, arguments(port));
        if (!m_process.waitForStarted())
            return false;
        m_client.emplace(port, user, pass);
        const QDeadlineTimer deadline(std::chrono::minutes(2));
        while (m_process.state() == QProcess::Running && !deadline.hasExpired()) {
            // An answer from some other process gives up this port at once rather than waiting out
            // the two minutes.
            if (QCoro::waitFor(m_client->ping())) {
                if (answersAsItself())
                    return true;
                break;
            }
            QThread::msleep(20);
        }
        // Reached on exit, timeout or a foreign answer.
        stop();
    }
    return false;
}

// Another server may have taken the port between choosing it and the start (then the process
// exits), and may even take the same credentials: the answer must come from the process itself.
bool RCServerProcess::answersAsItself()
{
    try {
        const QJsonObject reply = QCoro::waitFor(m_client->call(QStringLiteral("core/pid"), {}));
        return reply.value(QStringLiteral("pid")).toInteger() == m_process.processId();
    } catch (const std::exception &) {
        return false;
    }
}

void RCServerProcess::stop()
{
    TestSupport::stopProcess(m_process);
    // Kept so that output() still shows the stopped process's lines.
    m_output += m_process.readAll();
}

QString RCServerProcess::output()
{
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output);
}

} // namespace TestSupport
