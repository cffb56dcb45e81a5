#include "DriveCore/model/RcloneLocator.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace DriveCore;

namespace {

class RcloneLocatorTest : public ::testing::Test {
protected:
    // Makes a file (and its folders), executable or not.
    QString make(const QString &relative, bool executable = true)
    {
        const QString path = root.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\n");
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }

    // Writes an executable script that prints `name` and its arguments.
    QString engineNamed(const QString &relative, const QString &name)
    {
        const QString path = make(relative);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Append);
        file.write(QStringLiteral("echo %1 \"$@\"\n").arg(name).toUtf8());
        return path;
    }

    // What scripts/run does before it starts the program in `tree`: the engine it chose, or its
    // error output.
    QString runEngine(const QString &tree, const QString &variable = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QString::fromLatin1(RcloneLocator::environmentKey));
        if (!variable.isEmpty())
            environment.insert(QString::fromLatin1(RcloneLocator::environmentKey), variable);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(CORVANE_SOURCE_DIR "/scripts/run-engine"), {tree});
        if (!process.waitForFinished(120'000) || process.exitCode() != 0)
            return QStringLiteral("failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    }

    // What the engine the program finds prints for `argument`.
    static QString output(const std::optional<QString> &engine, const QString &argument)
    {
        if (!engine)
            return QStringLiteral("no engine");
        QProcess process;
        process.start(*engine, {argument});
        process.waitForFinished(120'000);
        return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    }

    QTemporaryDir root;
    const QString marker = QString::fromLatin1(RcloneLocator::repoMarkerPath);
};

TEST_F(RcloneLocatorTest, TheInstalledHelperWinsThenTheVariableThenTheDevelopmentBuild)
{
    const QString app = make(QStringLiteral("prefix/bin/corvane-drive"));
    const QString other = make(QStringLiteral("elsewhere/rclone"));
    const QMap<QString, QString> variable{{QStringLiteral("CORVANE_DRIVE_RCLONE"), other}};

    const QString helper = make(QStringLiteral("prefix/libexec/corvane-drive/rclone"));
    EXPECT_EQ(RcloneLocator::locate(app, variable), helper);

    make(QStringLiteral("prefix/libexec/corvane-drive/rclone"), false);
    EXPECT_EQ(RcloneLocator::locate(app, variable), other) << "a helper that cannot run is passed over";

    const QMap<QString, QString> missing{
        {QStringLiteral("CORVANE_DRIVE_RCLONE"), root.filePath(QStringLiteral("nothing"))}};
    EXPECT_EQ(RcloneLocator::locate(app, missing), std::nullopt);
    make(marker, false);
    const QString build = make(QStringLiteral("build/rclone"));
    EXPECT_EQ(RcloneLocator::locate(app, missing), build) << "a missing program falls through to the development build";
    EXPECT_EQ(RcloneLocator::locate(app, {}), build);
    QDir(root.filePath(QStringLiteral("elsewhere"))).mkpath(QStringLiteral("folder"));
    const QMap<QString, QString> folder{
        {QStringLiteral("CORVANE_DRIVE_RCLONE"), root.filePath(QStringLiteral("elsewhere/folder"))}};
    EXPECT_EQ(RcloneLocator::locate(app, folder), build) << "a folder is not a program";
}

TEST_F(RcloneLocatorTest, TheDevelopmentBuildNeedsTheMarkerAndTheRootIsNeverSearched)
{
    const QString app = make(QStringLiteral("tree/inner/bin/corvane-drive"));
    make(QStringLiteral("tree/inner/build/rclone")); // no marker beside it
    EXPECT_EQ(RcloneLocator::repoBuild(app), std::nullopt);
    make(QStringLiteral("tree/") + marker, false);
    const QString outer = make(QStringLiteral("tree/build/rclone"));
    EXPECT_EQ(RcloneLocator::repoBuild(app), outer) << "the search goes on upwards";

    // Through a symbolic link the search starts from the real program.
    QFile::link(app, root.filePath(QStringLiteral("link")));
    EXPECT_EQ(RcloneLocator::repoBuild(root.filePath(QStringLiteral("link"))), outer);

    EXPECT_EQ(RcloneLocator::repoBuild(QStringLiteral("/corvane-drive")), std::nullopt);
}

// The marker is this repository's own file, so that a program built here finds an engine put
// into the tree's build folder.
TEST_F(RcloneLocatorTest, FindsTheEngineInThisSourceTreesBuildFolder)
{
    const QString source = QStringLiteral(CORVANE_SOURCE_DIR);
    EXPECT_TRUE(QFileInfo(source + u'/' + marker).isFile())
        << marker.toStdString() << " is not in " << source.toStdString();

    // The tree's shape, with the program where the build puts it.
    make(QStringLiteral("tree/") + marker, false);
    const QString app = make(QStringLiteral("tree/build/bin/corvane-drive"));
    const QString engine = make(QStringLiteral("tree/build/rclone"));
    EXPECT_EQ(RcloneLocator::locate(app, {}), engine);
}

// A login start carries no variable: the program must find the engine that scripts/run used.
TEST_F(RcloneLocatorTest, AStartWithoutTheVariableFindsTheEngineScriptsRunUsed)
{
    // The script names engines by their real paths.
    const auto real = [](const QString &path) { return QFileInfo(path).canonicalFilePath(); };
    const QString tree = root.filePath(QStringLiteral("tree"));
    make(QStringLiteral("tree/") + marker, false);
    const QString app = make(QStringLiteral("tree/build/bin/corvane-drive"));
    const QString upstream = engineNamed(QStringLiteral("tree/tools/upstream-engine"), QStringLiteral("upstream"));
    const QString own = engineNamed(QStringLiteral("own engine/rclone"), QStringLiteral("own"));

    // Nothing else: Debian's rclone, also for the next start without the variable.
    EXPECT_EQ(runEngine(tree), real(upstream));
    EXPECT_EQ(output(RcloneLocator::locate(app, {}), QStringLiteral("version")), QStringLiteral("upstream version"));

    // An engine named by the variable: the next start without it runs that one; and without the
    // variable again, Debian's rclone.
    EXPECT_EQ(runEngine(tree, own), real(own));
    EXPECT_EQ(output(RcloneLocator::locate(app, {}), QStringLiteral("mount")), QStringLiteral("own mount"));
    EXPECT_EQ(runEngine(tree), real(upstream));
    EXPECT_EQ(output(RcloneLocator::locate(app, {}), QStringLiteral("x")), QStringLiteral("upstream x"));

    // A variable given to the program still wins over what scripts/run left.
    EXPECT_EQ(RcloneLocator::locate(app, {{QString::fromLatin1(RcloneLocator::environmentKey), own}}), own);

    // An engine a developer put into the build folder is used and stays.
    QFile::remove(root.filePath(QStringLiteral("tree/build/rclone")));
    const QString developers = engineNamed(QStringLiteral("tree/build/rclone"), QStringLiteral("developer"));
    EXPECT_EQ(runEngine(tree), real(developers));
    EXPECT_EQ(runEngine(tree, own), real(own));
    EXPECT_EQ(output(RcloneLocator::locate(app, {}), QStringLiteral("x")), QStringLiteral("developer x"));

    // An installed helper beside the program wins, and nothing is written.
    const QString helper = engineNamed(QStringLiteral("tree/build/libexec/corvane-drive/rclone"), QStringLiteral("helper"));
    EXPECT_EQ(runEngine(tree, own), real(helper));
    EXPECT_EQ(output(RcloneLocator::locate(app, {}), QStringLiteral("x")), QStringLiteral("helper x"));
    EXPECT_EQ(output(developers, QStringLiteral("x")), QStringLiteral("developer x"));
}

} // namespace
