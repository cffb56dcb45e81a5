#include "DriveCore/platform/Folders.h"
#include "support/FuseMount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <latch>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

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

// The file systems a move meets: one that refuses to replace in a rename; bindfs (the layer,
// and many other FUSE file systems), which cannot but has hard links; and the engine's own
// mount, which has neither.
enum class Disk { plain, withLinks, withoutLinks };

struct OnDisk {
    explicit OnDisk(Disk disk) : mount(root.filePath(QStringLiteral("mount")))
    {
        const QString source = root.filePath(QStringLiteral("source"));
        EXPECT_TRUE(QDir().mkpath(source) && QDir().mkpath(mount.mountPoint()));
        if (disk == Disk::plain)
            folder = source;
        else if (disk == Disk::withLinks ? mount.mountBindfs(source) : mount.mountEngine(source))
            folder = mount.mountPoint();
        else
            ADD_FAILURE() << mount.output().toStdString();
    }

    QString filePath(const char *name) const { return folder + u'/' + QString::fromUtf8(name); }

    QTemporaryDir root;
    TestSupport::FuseMount mount;
    QString folder;
};

class FoldersOnDiskTest : public ::testing::TestWithParam<Disk> {};

// A move never takes the place of what is at the target, whatever it is.
TEST_P(FoldersOnDiskTest, MovesAFileOnlyWhereNothingIsYet)
{
    const OnDisk root(GetParam());
    ASSERT_FALSE(root.folder.isEmpty());
    write(root.filePath("theirs.txt"), "theirs");
    ASSERT_TRUE(QDir(root.folder).mkdir(QStringLiteral("folder")));
    // The engine's mount shows no links.
    const bool links = GetParam() != Disk::withoutLinks;
    if (links)
        ASSERT_TRUE(QFile::link(root.filePath("nowhere"), root.filePath("dangling")));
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
        if (!links && c.target == std::string_view("dangling"))
            continue;
        const QString from = root.filePath("staged");
        write(from, "ours");
        const QString to = root.filePath(c.target);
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
    if (links)
        EXPECT_TRUE(QFileInfo(root.filePath("dangling")).isSymLink());
    EXPECT_THROW(Folders::moveUnlessPresent(root.filePath("staged"), root.filePath("missing/new.txt")),
                 std::system_error);
}

std::string diskName(const ::testing::TestParamInfo<Disk> &info)
{
    switch (info.param) {
    case Disk::plain:
        return "Plain";
    case Disk::withLinks:
        return "WithLinks";
    case Disk::withoutLinks:
        break;
    }
    return "WithoutLinks";
}

INSTANTIATE_TEST_SUITE_P(Disks, FoldersOnDiskTest, ::testing::Values(Disk::plain, Disk::withLinks, Disk::withoutLinks),
                         diskName);

// Where a rename cannot refuse to replace but links exist, a file that another process makes at
// the target while a move runs is never replaced: the name goes to exactly one of the two.
TEST(Folders, AMoveRacingAFileMadeAtItsTargetNeverReplacesIt)
{
    const OnDisk root(Disk::withLinks);
    ASSERT_FALSE(root.folder.isEmpty());
    int made = 0;
    for (int i = 0; i < 200; ++i) {
        const QString from = root.folder + QStringLiteral("/staged %1").arg(i);
        const QString to = root.folder + QStringLiteral("/target %1").arg(i);
        write(from, "ours");
        std::latch start(2);
        bool theirs = false;
        std::thread maker([&] {
            start.arrive_and_wait();
            const int fd = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                theirs = ::write(fd, "theirs", 6) == 6;
                ::close(fd);
            }
        });
        start.arrive_and_wait();
        const bool moved = Folders::moveUnlessPresent(from, to);
        maker.join();
        made += theirs;
        EXPECT_NE(moved, theirs) << i;
        EXPECT_EQ(readFile(to), theirs ? "theirs" : "ours") << i;
    }
    // Both outcomes came up, or the race was never run.
    EXPECT_GT(made, 0);
    EXPECT_LT(made, 200);
}

} // namespace

// A name's bytes come back as they were, whatever they are; valid UTF-8 reads as text.
TEST(Folders, DecodesAndEncodesNamesLosingNothing)
{
    const struct {
        QByteArray bytes;
        QString text; // empty: only the round trip is checked
    } cases[] = {
        {.bytes = "plain.txt", .text = QStringLiteral("plain.txt")},
        {.bytes = "\xEF\xBB\xBFnotes", .text = QString(QChar(0xFEFF)) + QStringLiteral("notes")},
        {.bytes = "caf\xC3\xA9 \xF0\x9F\x93\x81", .text = QStringLiteral("caf\u00E9 \U0001F4C1")},
        {.bytes = "a\xFF", .text = QStringLiteral("a") + QChar(0xDCFF)},
        {.bytes = "\xC0\xAF overlong"},
        {.bytes = "\xED\xA0\x80 surrogate"},
        {.bytes = "\xF4\x90\x80\x80 past the end"},
        {.bytes = "cut \xE2\x82"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        const QString text = Folders::decodeName(c.bytes);
        if (!c.text.isEmpty())
            EXPECT_EQ(text, c.text);
        EXPECT_EQ(Folders::encodeName(text), c.bytes);
    }
    EXPECT_NE(Folders::decodeName("a\xFE"), Folders::decodeName("a\xFF"));
}
