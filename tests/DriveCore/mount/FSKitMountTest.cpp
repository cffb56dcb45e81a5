#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/platform/MountTable.h"
#include "DriveCore/platform/ProcessRunner.h"
#include "DriveCore/support/Tasks.h"
#include "support/FuseMount.h"
#include "support/LogCapture.h"
#include "support/ManualSleeps.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::failureOf;
using TestSupport::FuseMount;

namespace {

void writeFile(const QString &path, const QByteArray &contents)
{
    // A fatal assertion here returns only from this helper, so the calling test keeps running and
    // fails later on the contents instead.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A failed open yields a marker text rather than an empty array, so an unreadable file never
    // matches expected empty contents.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The generic failure text, reused wherever no more specific reason is recognised or the wait runs
// out.
const QString failedText = QString::fromUtf8(FSKitMount::mountFailedText);

} // namespace

class FSKitMountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("Backing")));
        ASSERT_TRUE(QDir(root.path()).mkpath(mountPoint));
        // The accented name checks that non-ASCII file names pass through the layer unchanged.
        writeFile(root.filePath(QStringLiteral("Backing/notes \u00e9.txt")), "first");
    }

    // A stand-in for bindfs that notes its arguments and then runs `body`.
    FSKitMount::Setup fakeProgram(const QString &body)
    {
        // The script overwrites `calls` with one argument per line on every run, so the file
        // exists only if the program was launched. The 300 ms limit bounds how long a mount is
        // awaited after the program exits.
        return {.program = TestSupport::writeScript(root.filePath(QStringLiteral("fake-bindfs")),
                                                    QStringLiteral("printf '%s\\n' \"$@\" > '%1'\n").arg(calls) + body),
                .limit = 300ms};
    }

    // Members initialise in declaration order, so `root` must come first: the paths below are
    // built from it.
    QTemporaryDir root;
    const QString backing = root.filePath(QStringLiteral("Backing"));
    const QString mountPoint = root.filePath(QStringLiteral("Mounts/My Drive"));
    const QString calls = root.filePath(QStringLiteral("calls"));
    // Declared after `mountPoint`, which it is constructed from.
    FuseMount guard{mountPoint};
};

TEST_F(FSKitMountTest, BuildsTheCommandLine)
{
    EXPECT_EQ(FSKitMount::mountArguments(backing, mountPoint, QStringLiteral("My Drive"), false),
              (QStringList{"--no-allow-other", "-o",
                           "subtype=ovra,attr_timeout=0,entry_timeout=0,big_writes,xattr-none", backing, mountPoint}));
    // Read-only differs only by the `-r` placed before `-o`; the option string and the trailing
    // backing and mount paths stay the same.
    EXPECT_EQ(FSKitMount::mountArguments(backing, mountPoint, QStringLiteral("My Drive"), true),
              (QStringList{"--no-allow-other", "-r", "-o",
                           "subtype=ovra,attr_timeout=0,entry_timeout=0,big_writes,xattr-none", backing, mountPoint}));
    // Pins the UTF-8 byte length of the generic failure text, so any edit to that text shows up
    // here.
    EXPECT_EQ(failedText.toUtf8().size(), 177);
}

TEST_F(FSKitMountTest, RefusesNamesThatCannotBeUsedAndRunsNothing)
{
    const FSKitMount::Setup setup = fakeProgram(QStringLiteral("exit 0"));
    // An empty name, a name with a comma and a name with an equals sign each fail with the same
    // sentence, quoting the name.
    for (const QString &name : {QString(), QStringLiteral("a,b"), QStringLiteral("a=b")}) {
        const auto problem = failureOf<FSKitMount::Problem>(FSKitMount::mount(backing, mountPoint, name, false, setup));
        ASSERT_TRUE(problem) << name.toStdString();
        EXPECT_EQ(problem->description,
                  QStringLiteral("The drive name \u201c%1\u201d can't be used with the new drive engine.").arg(name));
    }
    // Only the fake script's first line creates `calls`, so its absence proves the program never
    // ran for any of the refused names.
    EXPECT_FALSE(QFile::exists(calls));
}

TEST_F(FSKitMountTest, MountsTheLayerAndShowsChangesBelowItAtOnce)
{
    // No Setup is passed, so this uses the real program and FUSE device and needs both on the
    // machine.
    await(FSKitMount::mount(backing, mountPoint, QStringLiteral("My Drive"), false));
    EXPECT_EQ(MountTable::typesMountedAt(mountPoint), QStringList{"ovra"});
    EXPECT_TRUE(FSKitMount::isFSKitMounted(mountPoint));
    EXPECT_TRUE(FSKitMount::isDriveMounted(mountPoint));
    // For this account alone: an ordinary account may not ask for allow_other (Debian's
    // /etc/fuse.conf), and the person's drive is theirs.
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = table.readAll().split('\n');
    // mountinfo writes a space in a path as \040; the surrounding spaces make the match a whole
    // field, so a folder such as "My Drive2" could not match.
    const QByteArray listed = ' ' + QFile::encodeName(mountPoint).replace(" ", "\\040") + ' ';
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const QByteArray &l) { return l.contains(listed); });
    ASSERT_NE(line, lines.end());
    EXPECT_FALSE(line->contains("allow_other")) << line->toStdString();

    const QString through = mountPoint + QStringLiteral("/notes \u00e9.txt");
    EXPECT_EQ(readFile(through), "first");
    // "first" is 5 bytes.
    EXPECT_EQ(QFileInfo(through).size(), 5);
    // Changed below the layer: no cached size or contents may show.
    writeFile(backing + QStringLiteral("/notes \u00e9.txt"), "second version");
    // "second version" is 14 bytes; the new size shows at once because attr_timeout=0 leaves no
    // cached attributes.
    EXPECT_EQ(QFileInfo(through).size(), 14);
    EXPECT_EQ(readFile(through), "second version");
    // Same size and the same modification time: only a page cache dropped at open shows it.
    const QByteArray below = QFile::encodeName(backing + QStringLiteral("/notes \u00e9.txt"));
    // The next text, "SECOND VERSION", is also 14 bytes, and the old access and modification times
    // are put back after writing it. Neither size nor time changes, so only contents re-read at
    // open can show it.
    struct stat before{};
    ASSERT_EQ(::stat(below.constData(), &before), 0);
    writeFile(backing + QStringLiteral("/notes \u00e9.txt"), "SECOND VERSION");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, below.constData(), times, 0), 0);
    EXPECT_EQ(readFile(through), "SECOND VERSION");
    writeFile(backing + QStringLiteral("/new.txt"), "n");
    // With entry_timeout=0, both the new file appearing and its removal are seen on the very next
    // lookup.
    EXPECT_TRUE(QFileInfo::exists(mountPoint + QStringLiteral("/new.txt")));
    QFile::remove(backing + QStringLiteral("/new.txt"));
    EXPECT_FALSE(QFileInfo::exists(mountPoint + QStringLiteral("/new.txt")));
}

// bindfs and FUSE's helper refuse; the person reads why, and what to do.
TEST_F(FSKitMountTest, ARealMountThatIsRefusedSaysWhy)
{
    // A file in the mount folder makes it non-empty, which is reported with the stray-files text
    // for that folder.
    writeFile(mountPoint + QStringLiteral("/stray.txt"), "s");
    auto problem =
        failureOf<FSKitMount::Problem>(FSKitMount::mount(backing, mountPoint, QStringLiteral("My Drive"), false));
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->description, MountFolder::strayFilesText(mountPoint));
    ASSERT_TRUE(QFile::remove(mountPoint + QStringLiteral("/stray.txt")));

    // Root mounts without the helper, which alone checks the folder's owner and mode.
    if (::geteuid() == 0)
        return;
    // Without owner write permission the helper refuses the folder.
    ASSERT_TRUE(QFile::setPermissions(mountPoint, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    problem = failureOf<FSKitMount::Problem>(FSKitMount::mount(backing, mountPoint, QStringLiteral("My Drive"), false));
    // Permissions are restored before the assertions, so a failure cannot leave a folder that the
    // temporary directory's cleanup cannot empty.
    QFile::setPermissions(mountPoint, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->description,
              QString::fromUtf8(FSKitMount::mountRefusedText)
                  .arg(QStringLiteral("user has no write access to mountpoint ") + mountPoint));
}

TEST_F(FSKitMountTest, LargeWritesArriveWholeAndExtendedAttributesAreNotSupported)
{
    await(FSKitMount::mount(backing, mountPoint, QStringLiteral("My Drive"), false));

    // Larger than one piece the layer passes on, and not a multiple of one.
    QByteArray contents(3 * 1024 * 1024 + 4097, Qt::Uninitialized);
    for (qsizetype i = 0; i < contents.size(); ++i)
        contents[i] = char((i * 7919) >> 3);
    writeFile(mountPoint + QStringLiteral("/large.bin"), contents);
    EXPECT_EQ(readFile(backing + QStringLiteral("/large.bin")), contents);
    EXPECT_EQ(readFile(mountPoint + QStringLiteral("/large.bin")), contents);

    // Not supported rather than an I/O error, so copies that keep attributes where they can
    // (cp -a) go through.
    const QByteArray through = QFile::encodeName(mountPoint + QStringLiteral("/large.bin"));
    char value[16];
    // errno is checked right after each call, before any other call can change it.
    EXPECT_EQ(::getxattr(through.constData(), "user.note", value, sizeof value), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(::setxattr(through.constData(), "user.note", "v", 1, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(::listxattr(through.constData(), value, sizeof value), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(FSKitMountTest, MountsReadOnly)
{
    await(FSKitMount::mount(backing, mountPoint, QStringLiteral("My Drive"), true));
    const int fd =
        ::open(QFile::encodeName(mountPoint + QStringLiteral("/other.txt")).constData(), O_CREAT | O_WRONLY, 0644);
    // Creating a file on a read-only mount must fail with EROFS.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    // The descriptor is closed only if the open unexpectedly succeeded.
    if (fd >= 0)
        ::close(fd);
}

TEST_F(FSKitMountTest, AFailingCommandIsLoggedWithItsReasonAndReportedInThePersonsWords)
{
    TestSupport::LogCapture log;
    const FSKitMount::Setup setup = fakeProgram(
        QStringLiteral("echo \"fusermount: user has no write access to mountpoint %1\" >&2; exit 3").arg(mountPoint));
    const auto problem = failureOf<FSKitMount::Problem>(
        FSKitMount::mount(backing, mountPoint, QStringLiteral("My Drive"), false, setup));
    ASSERT_TRUE(problem);
    // The description shown to the person keeps the full mount folder path.
    EXPECT_EQ(problem->description,
              QString::fromUtf8(FSKitMount::mountRefusedText)
                  .arg(QStringLiteral("user has no write access to mountpoint ") + mountPoint));
    // The reason is the system's, not the person's; the folder is theirs.
    EXPECT_EQ(log.messages(QStringLiteral("fskit-mount")),
              QStringList{"mount -t ovra failed (status 3): fusermount: user has no write access to mountpoint "
                          "<mount folder>"});
    // The command got the layer's arguments and nothing else.
    EXPECT_EQ(readFile(calls),
              "--no-allow-other\n-o\nsubtype=ovra,attr_timeout=0,entry_timeout=0,big_writes,xattr-none\n"
                  + QFile::encodeName(backing) + '\n' + QFile::encodeName(mountPoint) + '\n');
}

TEST_F(FSKitMountTest, ACommandThatSucceedsWithoutAMountFailsAfterTheLimit)
{
    QElapsedTimer timer;
    timer.start();
    const auto problem = failureOf<FSKitMount::Problem>(FSKitMount::mount(
        backing, mountPoint, QStringLiteral("My Drive"), false, fakeProgram(QStringLiteral("exit 0"))));
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->description, failedText);
    EXPECT_GE(timer.elapsed(), 300);

    FSKitMount::Setup missing;
    missing.program = root.filePath(QStringLiteral("no-bindfs"));
    // A program that does not exist fails to launch, reported as a LaunchError rather than a
    // Problem, and no limit is awaited.
    EXPECT_TRUE(failureOf<ProcessRunner::LaunchError>(
        FSKitMount::mount(backing, mountPoint, QStringLiteral("My Drive"), false, missing)));
}

TEST_F(FSKitMountTest, WaitTestsBeforeTheDeadlineAndStopsWhenCancelled)
{
    int tests = 0;
    // Builds a mount test that counts its calls and always gives the same answer.
    const auto count = [&](bool answer) {
        return [&tests, answer](const QString &) {
            ++tests;
            return answer;
        };
    };
    // Even with a zero deadline the mount is tested once before giving up.
    await(FSKitMount::waitForMount(mountPoint, 0ms, count(true)));
    EXPECT_EQ(tests, 1);
    tests = 0;
    EXPECT_EQ(failureOf<FSKitMount::Problem>(FSKitMount::waitForMount(mountPoint, 0ms, count(false))),
              FSKitMount::Problem(failedText));
    EXPECT_EQ(tests, 1);

    CancelSource cancel;
    cancel.request_stop();
    tests = 0;
    // A stop requested beforehand ends the wait with CancelledError before any test runs.
    EXPECT_TRUE(failureOf<CancelledError>(FSKitMount::waitForMount(mountPoint, 5s, count(true), cancel.get_token())));
    EXPECT_EQ(tests, 0);
}

TEST(FSKitMount, DriveTypes)
{
    struct Case {
        QStringList types;
        bool mounted;
    };
    // "ovra" matches in any letter case, "rclone" only in lower case and anywhere in the list; an
    // empty list means no drive.
    const std::vector<Case> cases{
        {{"ovra"}, true},    {{"OVRA"}, true},          {{"ext4", "rclone"}, true},
        {{"RCLONE"}, false}, // the engine's type is exact
        {{"nfs"}, false},    {{"ext4", "fuse"}, false}, {{}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FSKitMount::isDriveMounted(c.types), c.mounted) << c.types.join(u',').toStdString();
}

// What the mount needs, each missing piece told apart in the person's words.
TEST(FSKitMount, TheLayerIsEnabledWhenEverythingTheMountNeedsIsThere)
{
    QTemporaryDir root;
    const QString plainFile = TestSupport::writeScript(root.filePath(QStringLiteral("not-set-user-id")), "exit 0");
    struct Case {
        const char *name;
        std::function<void(FSKitMount::Setup &)> change;
        std::optional<QString> problem;
    };
    // Each case changes one field of a default Setup, and layerProblem gives that case's text, or
    // none when the mount can proceed.
    const std::vector<Case> cases{
        {"everything there", [](FSKitMount::Setup &) {}, std::nullopt},
        {"no bindfs", [](FSKitMount::Setup &setup) { setup.program = QStringLiteral("/nonexistent/bindfs"); },
         QString::fromUtf8(FSKitMount::programMissingText)},
        {"no FUSE device", [](FSKitMount::Setup &setup) { setup.fuseDevice = QStringLiteral("/nonexistent/fuse"); },
         QString::fromUtf8(FSKitMount::deviceMissingText)},
        // Root may open any file: a folder cannot be opened for writing by anyone.
        {"a FUSE device that cannot be opened", [&root](FSKitMount::Setup &setup) { setup.fuseDevice = root.path(); },
         QString::fromUtf8(FSKitMount::deviceDeniedText)},
        {"no mount helper",
         [](FSKitMount::Setup &setup) { setup.mountHelper = QStringLiteral("/nonexistent/fusermount"); },
         ::geteuid() == 0 ? std::nullopt : std::optional(QString::fromUtf8(FSKitMount::helperMissingText))},
        {"a mount helper that is not set-user-ID root",
         [&plainFile](FSKitMount::Setup &setup) { setup.mountHelper = plainFile; },
         ::geteuid() == 0 ? std::nullopt : std::optional(QString::fromUtf8(FSKitMount::helperMissingText))},
    };
    for (const Case &c : cases) {
        FSKitMount::Setup setup;
        c.change(setup);
        EXPECT_EQ(FSKitMount::layerProblem(setup), c.problem) << c.name;
        // extensionEnabled is true exactly when layerProblem finds nothing.
        EXPECT_EQ(await(FSKitMount::extensionEnabled(setup)), !c.problem) << c.name;
    }
}

TEST(FSKitMount, AFailedMountIsToldByWhatStoppedIt)
{
    const QString mount = QStringLiteral("/home/ann/Mounts/Ovra");
    struct Case {
        QString stderrText;
        QString text;
    };
    // Known stderr lines map to specific texts; for fusermount and fusermount3 the text after the
    // prefix is filled into the refused text. Unrecognised or empty output gives the generic text.
    const std::vector<Case> cases{
        {"fuse: device not found, try 'modprobe fuse' first\n", QString::fromUtf8(FSKitMount::deviceMissingText)},
        {"fuse: failed to open /dev/fuse: Permission denied\n", QString::fromUtf8(FSKitMount::deviceDeniedText)},
        {"fuse: mountpoint is not empty\nfuse: if you are sure this is safe, use the 'nonempty' mount option\n",
         MountFolder::strayFilesText(mount)},
        {"fusermount: option allow_other only allowed if 'user_allow_other' is set in /etc/fuse.conf\n",
         QString::fromUtf8(FSKitMount::mountRefusedText)
             .arg("option allow_other only allowed if 'user_allow_other' is set in /etc/fuse.conf")},
        {"fusermount3: mount failed: Operation not permitted\n",
         QString::fromUtf8(FSKitMount::mountRefusedText).arg("mount failed: Operation not permitted")},
        {"bindfs: something else\n", failedText},
        {"", failedText},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FSKitMount::failureText(c.stderrText, mount), c.text) << c.stderrText.toStdString();
}

TEST(FSKitMount, AnswerWithinALimit)
{
    // Sleeps here wait until the test releases their duration, so timing is driven step by step
    // rather than by the clock.
    TestSupport::ManualSleeps sleeps;
    const auto after = [&sleeps](std::chrono::milliseconds delay, bool value, bool *ended = nullptr) {
        // The body sleeps `delay`, marks that it ended if asked, then answers `value`.
        return [&sleeps, delay, value, ended]() -> QCoro::Task<bool> {
            co_await sleeps.sleep()(delay, {});
            if (ended)
                *ended = true;
            co_return value;
        };
    };
    const auto start = [&](std::chrono::milliseconds limit, std::function<QCoro::Task<bool>()> body) {
        auto answer = std::make_shared<std::optional<bool>>();
        // The shared pointer is taken by value, so the coroutine keeps the result slot alive on
        // its own.
        const auto keep = [](QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> into) -> QCoro::Task<> {
            into->emplace(co_await std::move(task));
        };
        {
            // The task object goes out of scope at once; the result is seen only through `answer`.
            auto detached = keep(FSKitMount::answer(limit, std::move(body), sleeps.sleep()), answer);
        }
        return answer;
    };

    // An answer before the limit is the answer.
    auto early = start(1s, after(50ms, true));
    // Both the body's 50 ms sleep and the 1 s limit are pending at this point.
    ASSERT_EQ(sleeps.waiting(50ms), 1);
    ASSERT_EQ(sleeps.waiting(1s), 1);
    sleeps.release(50ms);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return early->has_value(); }));
    EXPECT_TRUE(**early);
    sleeps.release(1s);
    EXPECT_TRUE(TestSupport::spinUntil([&] { return sleeps.idle(); }));
    EXPECT_TRUE(**early) << "the limit running out afterwards changes nothing";

    // No answer in time is false; the late answer changes nothing, and the body runs on.
    bool bodyEnded = false;
    // A 100 ms limit against a 400 ms body: the limit is released first.
    auto late = start(100ms, after(400ms, true, &bodyEnded));
    sleeps.release(100ms);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return late->has_value(); }));
    // The answer is false as soon as the limit passes, while the body is still asleep.
    EXPECT_FALSE(**late);
    EXPECT_FALSE(bodyEnded);
    sleeps.release(400ms);
    EXPECT_TRUE(TestSupport::spinUntil([&] { return bodyEnded; }));
    EXPECT_FALSE(**late);

    // A body that answers at once; a failing body answers false.
    EXPECT_TRUE(await(FSKitMount::answer(100ms, []() -> QCoro::Task<bool> { co_return true; }, sleeps.sleep())));
    // A body that throws gives false rather than passing the exception on.
    EXPECT_FALSE(await(FSKitMount::answer(
        100ms,
        []() -> QCoro::Task<bool> {
            throw std::runtime_error("no");
            co_return true;
        },
        sleeps.sleep())));
    // Wakes the 100 ms limit sleeps still pending from the two immediate answers, so no sleeper is
    // left behind.
    sleeps.releaseAll();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return sleeps.idle(); }));
}
