/*
 * Tests the supervisor's small tools without any engine: finding a free local port, random
 * passwords, reading the last non-empty line of a log, and the guard on forced unmounts. The guard
 * lets an unmount reach only this drive's own mount and backing folders. The local recording
 * launcher stands in for process launching, so the unmount tests see which paths were passed on,
 * in what order and with what force.
 */
#include "DriveCore/drive/SupervisorTools.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/platform/FreePort.h"
#include "support/QtPrinters.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace DriveCore;
using TestSupport::await;
using TestSupport::failureOf;

namespace {

// Notes the unmounts it is asked for; launches nothing.
class RecordingLauncher : public ProcessLaunching {
public:
    // Any launch fails with LaunchError, so a tool that tried to start a process here would make
    // the test fail.
    std::shared_ptr<LaunchedProcess> launch(const QString &, const QStringList &, const Environment &,
                                            ExitCallback, const QString &) override
    {
        throw ProcessRunner::LaunchError(QStringLiteral("rclone"), QStringLiteral("not in this test"));
    }
    QCoro::Task<> unmount(QString path, bool force) override
    {
        unmounts << (force ? QStringLiteral("force ") : QString()) + path;
        co_return;
    }

    QStringList unmounts;
};

} // namespace

TEST(FreePort, FindsAPortThatCanBeBound)
{
    const int port = FreePort::find();
    EXPECT_GE(port, 1);
    EXPECT_LE(port, 65535);
    QTcpServer server;
    // Binding it on localhost shows the port was free when checked. Another process could still
    // take it afterwards.
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, quint16(port)));
}

TEST(SupervisorTools, RandomPasswordsAreLongLowerCaseHexAndNew)
{
    const QString first = SupervisorTools::randomPassword();
    // The anchors reject any extra character around the 64 digits. A second call must give a
    // different value, so the password is not fixed.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    EXPECT_TRUE(hex.match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(SupervisorTools::randomPassword(), first);
}

TEST(SupervisorTools, LastNonEmptyLineOfTheLog)
{
    QTemporaryDir folder;
    // Truncates and rewrites the same file for each case, so no case sees bytes left over from the
    // one before.
    const auto lastLine = [&](const QByteArray &contents) {
        const QString path = folder.filePath(QStringLiteral("rclone.log"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(contents);
        file.close();
        return SupervisorTools::lastNonEmptyLine(path);
    };
    struct Case {
        QByteArray contents;
        std::optional<QString> line;
    };
    // 34,463 + 2 + 65,535 = 100,000 bytes. The two-byte character sits at bytes 34,463 and 34,464,
    // so a read from byte 34,464 starts on its second byte.
    const QByteArray cutCharacter = QByteArray(34'463, 'a') + "\xc3\xa9" + QByteArray(65'535, 'z');
    // Along with the plain cases, these show that \r\n endings are stripped and that spaces and
    // tabs are trimmed. The multi-byte separators and \v, \f and \r end lines too, as the answer
    // newer shows. An invalid byte becomes a replacement character rather than an error.
    const std::vector<Case> cases{
        {"x\n   \n\n", "x"},
        {"first\r\nsecond\r\n", "second"},
        {"  \tpadded line \t \n", "padded line"},
        {"older\xe2\x80\xa8newer\xe2\x80\xa9\xc2\x85\v\f\r", "newer"},
        {"a\nbad \xff byte", "bad \ufffd byte"},
        {"", std::nullopt},
        {"\n\n \t \r\n", std::nullopt},
        // A 100,000-byte log is read from byte 34,464 on.
        {QByteArray(34'464, 'a') + QByteArray(65'536, 'b'), QString(65'536, u'b')},
        {QByteArray(99'970, 'c')
             + "\nolder\xe2\x80\xa8"
               "last entry \xe2\x80\xa8 \t",
         "last entry"},
        // The cut falls inside a character.
        {cutCharacter, u'\ufffd' + QString(65'535, u'z')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lastLine(c.contents), c.line) << c.contents.left(40).toStdString();
    // A file that does not exist gives nullopt, the same as a log with no content.
    EXPECT_EQ(SupervisorTools::lastNonEmptyLine(folder.filePath(QStringLiteral("missing.log"))), std::nullopt);
}

TEST(SupervisorTools, UnmountsOnlyThisDrivesOwnFolders)
{
    QTemporaryDir home;
    TestSupport::ScopedEnvironment env;
    env.set("HOME", home.path().toUtf8());
    env.set("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    DriveSettings settings{.driveName = QStringLiteral("Drive"), .deviceID = QUuid::createUuid()};
    const QString mountPath = home.filePath(QStringLiteral("Mounts/Drive"));
    const QString backing = DriveLayout::backingPath(settings.deviceID);
    // Exactly two paths may be unmounted: the mount folder under ~/Mounts and the backing folder.
    // Without settings, nothing may be.
    EXPECT_EQ(SupervisorTools::allowedMountPaths(settings), (QStringList{mountPath, backing}));
    EXPECT_TRUE(SupervisorTools::allowedMountPaths(std::nullopt).isEmpty());

    auto launcher = std::make_shared<RecordingLauncher>();
    // A trailing slash and a trailing /./ are removed before comparing, and the launcher receives
    // the clean path, forced.
    await(SupervisorTools::forceUnmount(launcher, settings, mountPath + QStringLiteral("/")));
    await(SupervisorTools::forceUnmount(launcher, settings, backing + QStringLiteral("/./")));
    EXPECT_EQ(launcher->unmounts, (QStringList{"force " + mountPath, "force " + backing}));

    const QString other = home.filePath(QStringLiteral("Mounts/Other"));
    // A sibling under Mounts is refused, and so is the drive's own path when there are no
    // settings. The count staying at 2 shows neither refusal reached the launcher.
    const auto refused =
        failureOf<SupervisorTools::UnmountRefused>(SupervisorTools::forceUnmount(launcher, settings, other));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description, "Refusing to unmount " + other + ": not this drive's mount path");
    EXPECT_TRUE(
        failureOf<SupervisorTools::UnmountRefused>(SupervisorTools::forceUnmount(launcher, std::nullopt, mountPath)));
    EXPECT_EQ(launcher->unmounts.size(), 2);

    // A name that could reach outside ~/Mounts allows the backing folder alone.
    settings.driveName = QStringLiteral("../Drive");
    EXPECT_EQ(SupervisorTools::allowedMountPaths(settings), QStringList{backing});
}

TEST(SupervisorTools, AllowedMountPathNeedsASafeName)
{
    TestSupport::ScopedEnvironment env;
    // A fixed HOME makes the expected path a plain literal. A name with a non-ASCII letter is
    // accepted as it stands.
    env.set("HOME", "/home/tester");
    EXPECT_EQ(SupervisorTools::allowedMountPath(QStringLiteral("My Drive \u00e9")),
              QStringLiteral("/home/tester/Mounts/My Drive \u00e9"));
    // Rejected: no name, an empty name, the current or parent folder, a name with a slash, the
    // root, and a name cut by a NUL.
    for (const std::optional<QString> &name : std::vector<std::optional<QString>>{
             std::nullopt, QString(), ".", "..", "a/b", "/", QStringLiteral("a") + QChar(u'\0') + "b"})
        EXPECT_EQ(SupervisorTools::allowedMountPath(name), std::nullopt) << name.value_or("<none>").toStdString();
}
