#include "DriveCore/platform/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <system_error>

using namespace DriveCore;

namespace {

void write(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size()) << path.toStdString();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A move never takes the place of what is at the target, whatever it is.
TEST(Folders, MovesAFileOnlyWhereNothingIsYet)
{
    QTemporaryDir root;
    write(root.filePath(QStringLiteral("theirs.txt")), "theirs");
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("folder")));
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("nowhere")), root.filePath(QStringLiteral("dangling"))));
    const struct {
        const char *target;
        bool moved;
    } cases[] = {
        {"new.txt", true},
        {"theirs.txt", false},
        {"folder", false},
        {"dangling", false},
    };
    for (const auto &c : cases) {
        const QString from = root.filePath(QStringLiteral("staged"));
        write(from, "ours");
        const QString to = root.filePath(QString::fromUtf8(c.target));
        const QByteArray before = readFile(to);
        EXPECT_EQ(Folders::moveUnlessPresent(from, to), c.moved) << c.target;
        if (c.moved) {
            EXPECT_EQ(readFile(to), "ours") << c.target;
            EXPECT_FALSE(QFile::exists(from)) << c.target;
        } else {
            EXPECT_EQ(readFile(to), before) << c.target;
            EXPECT_EQ(readFile(from), "ours") << c.target << ": stays where it was";
        }
    }
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("dangling"))).isSymLink());
    EXPECT_THROW(Folders::moveUnlessPresent(root.filePath(QStringLiteral("staged")),
                                            root.filePath(QStringLiteral("missing/new.txt"))),
                 std::system_error);
}

} // namespace
