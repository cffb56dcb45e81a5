// What the file watch costs the application, and what it has the layer and the engine do, for
// the work a person does with a drive, beside the same work with the watch off. The drive is the
// file-system layer (bindfs, mounted as the drive mounts it) over Debian's rclone
// (tools/upstream-engine) and the loopback S3 service; change sync runs with the production set
// of sources and the watch tells the write set of every write, as the application makes them.
// The engine keeps every write in its cache for the bench's length (its write-back waits an
// hour), so no upload runs beside what is measured. 2,000 idle processes of the bench's own run
// throughout, as on a desktop: the watch looks at /proc.
//
// 1. A drive of 10,000 folders (100 of 100, each holding a file), left idle for 60 s once the
//    watch has walked it.
// 2. A copy (cp -r) of a tree of 5,050 folders and 10,000 small files into the drive, and its
//    time beside the same copy into the engine's own mount (no layer, no watch).
// 3. A reader: a file of the drive held open by one program while another opens, reads and
//    closes it every 100 ms, for 20 s.
// 4. 1,000 files of the drive truncated by path, 2 ms apart (2 s, and what the engine takes for
//    each).
// 5. An rm -rf of 100,000 files waiting on the engine (closed, not uploaded yet: the write set
//    is told of their closes as the watch tells it). The engine plays no part in what the watch
//    does for a removal, and 100,000 files through it would take most of an hour, so this one
//    runs on a plain folder under the same watch.
//
// For each: the application's CPU (this process: the watch, change sync and the write set),
// the layer's and the engine's, with the watch on and off, as seconds and as a share of one
// core over the work's time; and how far the watch fell behind its queue at most: the longest
// wait for it to read what was queued, asked every half second and once more when the work is
// done, as the application's refresh asks, leaving what the events leave open to the watch's own
// looks (those asks are the measure's own cost, in the application's figure). Goals: idle costs
// what a small drive's idle costs, the watch's extra cost is a few percent of a core at most, a
// copy into the drive is no slower than into the engine's own mount, and the watch is never
// more than a second behind.
//
//   build/bench/WatchCostBench
#include "DriveCore/engine/DriveEngine.h"
#include "DriveCore/engine/RCClient.h"
#include "DriveCore/mount/ChangeSync.h"
#include "DriveCore/mount/FSEventsChangeSource.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/LocalChangeSources.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/ProcessListing.h"
#include "support/FuseMount.h"
#include "support/S3Server.h"
#include "support/TestSupport.h"
#include "support/UpstreamEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace DriveCore;
using namespace std::chrono_literals;

namespace {

using Steady = std::chrono::steady_clock;

constexpr int idleProcesses = 2000;
constexpr auto idleTime = 60s;
constexpr int readerRounds = 200; // every 100 ms: 20 s
constexpr int truncated = 1000;
constexpr int removedFolders = 100;
constexpr int removedPerFolder = 1000;

double seconds(Steady::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// User and system CPU seconds of the process `pid` so far (every thread of it).
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which may hold spaces, start after its closing parenthesis.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

int processesOnTheMachine()
{
    int count = 0;
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *entry = ::readdir(proc))
            count += entry->d_name[0] >= '0' && entry->d_name[0] <= '9';
        ::closedir(proc);
    }
    return count;
}

void pauseFor(std::chrono::milliseconds duration)
{
    const timespec wait{time_t(duration.count() / 1000), long(duration.count() % 1000) * 1'000'000};
    ::nanosleep(&wait, nullptr);
}

// A child that ends with the bench: `body` runs in it and may use only what is safe after a
// fork in a process with threads (system calls; no allocation).
pid_t forkChild(const std::function<void()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close_range(3, ~0U, 0);
        body();
        ::_exit(0);
    }
    return pid;
}

// A program run as such a child, its output dropped.
pid_t spawn(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    return forkChild([&] {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execv(argv[0], argv.data());
    });
}

// Runs the event loop until `done`, looking every 100 ms; false after `limit`. Not while a
// measure runs: each wake-up of a thread costs CPU of its own (about 0.2 ms in a virtual machine).
bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer timer;
    bool met = false;
    const auto deadline = Steady::now() + limit;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        met = done();
        if (met || Steady::now() > deadline)
            loop.quit();
    });
    timer.start(100);
    loop.exec();
    return met;
}

// Runs the event loop for `duration`, waking for nothing of its own.
void runFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits for the child with the event loop running, woken by its end; whether it ended well
// within `limit`.
bool finished(pid_t pid, std::chrono::milliseconds limit = 30min)
{
    int status = 0;
    const int ended = int(::syscall(SYS_pidfd_open, pid, 0));
    if (ended >= 0) {
        QEventLoop loop;
        QSocketNotifier notifier(ended, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
        ::close(ended);
    }
    if (::waitpid(pid, &status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Idle processes of the bench's own, as a desktop runs them, until this goes.
class IdleProcesses {
public:
    explicit IdleProcesses(int count)
    {
        for (int i = 0; i < count; ++i)
            m_pids.push_back(spawn({"/bin/sleep", "86400"}));
    }
    ~IdleProcesses()
    {
        for (const pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> m_pids;
};

// The longest the watch took to read what was queued: a drain asked every half second while
// this runs, and one at the end.
class BehindProbe {
public:
    explicit BehindProbe(std::shared_ptr<WritesInProgress> writes) : m_writes(std::move(writes))
    {
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            while (!m_stop) {
                lock.unlock();
                drainOnce();
                lock.lock();
                m_wake.wait_for(lock, 500ms, [&] { return m_stop; });
            }
        });
    }
    ~BehindProbe() { stop(); }

    // Stops asking, then waits for the watch to read all it has; the longest wait, in seconds.
    double stop()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        drainOnce();
        return double(m_longest.load()) / 1e6;
    }

private:
    void drainOnce()
    {
        // What the record has to write is left out of the wait.
        m_writes->commit();
        const auto before = Steady::now();
        if (!m_writes->drain(10min, WritesInProgress::Settle::events))
            std::fprintf(stderr, "The watch did not read its queue within 10 minutes\n");
        const long long waited = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - before).count();
        long long seen = m_longest.load();
        while (waited > seen && !m_longest.compare_exchange_weak(seen, waited)) {
        }
    }

    std::shared_ptr<WritesInProgress> m_writes;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<long long> m_longest{0};
    std::thread m_thread;
};

// CPU seconds of the application (this process), the layer and the engine, and the time, over
// one piece of work.
struct Usage {
    double app = 0;
    double layer = 0;
    double engine = 0;
    double time = 0;
    std::optional<double> behind; // seconds; with the watch on
};

class Measure {
public:
    Measure(qint64 layer, qint64 engine) : m_layerPid(layer), m_enginePid(engine) { restart(); }
    void restart()
    {
        m_app = cpuSeconds(::getpid());
        m_layer = m_layerPid ? cpuSeconds(m_layerPid) : 0;
        m_engine = m_enginePid ? cpuSeconds(m_enginePid) : 0;
        m_start = Steady::now();
    }
    Usage taken() const
    {
        return {.app = cpuSeconds(::getpid()) - m_app,
                .layer = m_layerPid ? cpuSeconds(m_layerPid) - m_layer : 0,
                .engine = m_enginePid ? cpuSeconds(m_enginePid) - m_engine : 0,
                .time = seconds(Steady::now() - m_start)};
    }

private:
    qint64 m_layerPid;
    qint64 m_enginePid;
    double m_app = 0;
    double m_layer = 0;
    double m_engine = 0;
    Steady::time_point m_start;
};

// Change sync and the write set as the application makes them for a running drive.
class Watch {
public:
    Watch(const TestSupport::UpstreamEngine &engine, const QString &drive)
        : m_writes(std::make_shared<WritesInProgress>(engine.cacheDir() + u'/'
                                                      + QLatin1String(WritesInProgress::recordName))),
          m_files(ChangeSync::fileEvents(drive, m_writes))
    {
        m_writes->engineStarting();
        ChangeSync::Options options;
        options.remote = ChangeSyncRemote::of(engine.client());
        options.deviceID = engine.settings().deviceID;
        options.metaFs = QStringLiteral("drivecrypt:.corvane");
        options.sources = {
            m_files,
            CompletedUploadsChangeSource::make(engine.client(), QString::fromLatin1(RCClient::mountFs), 2s),
            RcloneLogChangeSource::make(engine.logFile(), engine.cacheDir(), 1s),
        };
        options.pollEvery = 30s;
        options.fullRefreshEvery = 600s;
        options.mountPath = drive;
        m_sync = ChangeSync::make(std::move(options));
        m_sync->start();
    }
    ~Watch()
    {
        m_sync->stop();
        m_writes->endWatch();
    }

    const std::shared_ptr<WritesInProgress> &writes() const { return m_writes; }
    const std::shared_ptr<FSEventsChangeSource> &files() const { return m_files; }

private:
    std::shared_ptr<WritesInProgress> m_writes;
    std::shared_ptr<FSEventsChangeSource> m_files;
    std::shared_ptr<ChangeSync> m_sync;
};

// Runs `work` (which returns whether it went well), measuring it; with a write set, until the
// watch has read everything the work queued.
std::optional<Usage> measured(const Measure &from, const std::shared_ptr<WritesInProgress> &writes,
                              const std::function<bool()> &work)
{
    Measure measure = from;
    measure.restart();
    std::optional<BehindProbe> probe;
    if (writes)
        probe.emplace(writes);
    const bool done = work();
    std::optional<double> behind;
    if (probe)
        behind = probe->stop();
    Usage usage = measure.taken();
    usage.behind = behind;
    if (!done)
        return std::nullopt;
    return usage;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString truncatedName(int i)
{
    return QStringLiteral("Truncated/t%1.txt").arg(i, 4, 10, QLatin1Char('0'));
}

// The tree a person copies in: 50 folders of 100 folders, each holding two small files.
bool makeCopiedTree(const QString &root)
{
    for (int group = 0; group < 50; ++group) {
        for (int folder = 0; folder < 100; ++folder) {
            const QString at = QStringLiteral("%1/g%2/f%3/")
                                   .arg(root)
                                   .arg(group, 2, 10, QLatin1Char('0'))
                                   .arg(folder, 3, 10, QLatin1Char('0'));
            if (!writeFile(at + QStringLiteral("a.txt"), "a small file\n")
                || !writeFile(at + QStringLiteral("b.txt"), "another small file\n"))
                return false;
        }
    }
    return true;
}

bool copyTree(const QString &from, const QString &to)
{
    return finished(
        spawn({"/bin/cp", "-r", QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString()}));
}

// One program holds the file open while another opens, reads and closes it every 100 ms.
bool readEvery100ms(const QString &file)
{
    const std::string path = QFile::encodeName(file).toStdString();
    const pid_t holder = forkChild([&] {
        if (::open(path.c_str(), O_RDONLY) < 0)
            ::_exit(1);
        ::pause();
    });
    const pid_t reader = forkChild([&] {
        char buffer[65536];
        for (int round = 0; round < readerRounds; ++round) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0)
                ::_exit(1);
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
            pauseFor(100ms);
        }
    });
    const bool read = finished(reader);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return read;
}

// Each file truncated by path, one every 2 ms, to `size`.
bool truncateEach(const std::vector<std::string> &paths, off_t size)
{
    return finished(forkChild([&] {
        for (const std::string &path : paths) {
            if (::truncate(path.c_str(), size) != 0)
                ::_exit(1);
            pauseFor(2ms);
        }
    }));
}

// 100,000 small files in 100 folders below `root`; their drive-relative paths (below the
// watched folder `watched`) in `made`.
bool makeRemovedFiles(const QString &root, const QString &watched, QStringList &made)
{
    const QString relative = root.mid(watched.size() + 1) + u'/';
    for (int folder = 0; folder < removedFolders; ++folder) {
        for (int file = 0; file < removedPerFolder; ++file)
            made.append(relative + QStringLiteral("d%1/file%2.txt").arg(folder).arg(file));
    }
    std::vector<std::string> folders;
    std::vector<std::string> files;
    for (int folder = 0; folder < removedFolders; ++folder) {
        const std::string at = QFile::encodeName(root).toStdString() + "/d" + std::to_string(folder);
        folders.push_back(at);
        for (int file = 0; file < removedPerFolder; ++file)
            files.push_back(at + "/file" + std::to_string(file) + ".txt");
    }
    return finished(forkChild([&] {
        for (std::size_t made = 0; made < files.size(); ++made) {
            if (made % removedPerFolder == 0 && ::mkdir(folders[made / removedPerFolder].c_str(), 0755) != 0)
                ::_exit(1);
            const int fd = ::open(files[made].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, "waiting\n", 8) != 8)
                ::_exit(1);
            ::close(fd);
        }
    }));
}

struct Row {
    std::string work;
    std::optional<Usage> on;
    std::optional<Usage> off;
    std::optional<double> engineMountTime; // the copy into the engine's own mount
};

std::string share(const std::optional<Usage> &usage, double Usage::*of)
{
    if (!usage)
        return "failed";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s %5.1f%%", (*usage).*of,
                  usage->time > 0 ? 100 * ((*usage).*of) / usage->time : 0);
    return text;
}

void print(const std::vector<Row> &rows)
{
    std::printf("\n%-46s %-16s %-16s | %-16s %-16s | %-16s %-16s | %-8s %-8s %-8s | %s\n", "work", "app CPU on",
                "app CPU off", "layer CPU on", "layer CPU off", "engine CPU on", "engine CPU off", "time on",
                "time off", "engine's", "watch behind");
    for (const Row &row : rows) {
        const auto time = [](const std::optional<Usage> &usage) {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f s", usage ? usage->time : 0.0);
            return std::string(usage ? text : "-");
        };
        char engineMount[32] = "-";
        if (row.engineMountTime)
            std::snprintf(engineMount, sizeof engineMount, "%.1f s", *row.engineMountTime);
        char behind[32] = "-";
        if (row.on && row.on->behind)
            std::snprintf(behind, sizeof behind, "%.3f s", *row.on->behind);
        std::printf("%-46s %-16s %-16s | %-16s %-16s | %-16s %-16s | %-8s %-8s %-8s | %s\n", row.work.c_str(),
                    share(row.on, &Usage::app).c_str(), share(row.off, &Usage::app).c_str(),
                    share(row.on, &Usage::layer).c_str(), share(row.off, &Usage::layer).c_str(),
                    share(row.on, &Usage::engine).c_str(), share(row.off, &Usage::engine).c_str(), time(row.on).c_str(),
                    time(row.off).c_str(), engineMount, behind);
    }
    std::printf("(CPU: seconds, and the share of one core over the work's time; the rm -rf runs on a plain folder, "
                "with no layer or engine)\n");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    TestSupport::S3Server server;
    if (!server.start()) {
        std::fprintf(stderr, "The S3 service did not start: %s\n", qPrintable(server.output()));
        return 1;
    }
    TestSupport::UpstreamEngine engine(server,
                                       {.settings = {.driveName = QStringLiteral("Bench Drive"),
                                                     .deviceID = QUuid::createUuid(),
                                                     .deviceName = QStringLiteral("Bench")},
                                        .engine = DriveEngine::fskit,
                                        .extraArguments = {QStringLiteral("--vfs-write-back"), QStringLiteral("1h")}});
    if (!engine.start()) {
        std::fprintf(stderr, "The engine did not start: %s\n", qPrintable(engine.output()));
        return 1;
    }
    QTemporaryDir work;
    const QString drive = work.filePath(QStringLiteral("Bench Drive"));
    QDir().mkpath(drive);
    TestSupport::FuseMount layer(drive);
    QStringList layerOptions =
        FSKitMount::mountArguments(engine.mountPoint(), drive, QStringLiteral("Bench Drive"), false);
    layerOptions = layerOptions.mid(1, layerOptions.size() - 3); // less the folders and --no-allow-other
    if (!layer.mountBindfs(engine.mountPoint(), layerOptions)) {
        std::fprintf(stderr, "The layer did not mount: %s\n", qPrintable(layer.output()));
        return 1;
    }
    const Measure measure(layer.daemonPid(), engine.processId());

    // The drive of 10,000 folders, each holding a file (the storage has no folders of its own),
    // and the files the reader and the truncates work on, written into the bucket as another
    // computer would: the engine truncates by path only a file it has stored.
    std::printf("Writing a drive of 10,000 folders into the bucket...\n");
    {
        const QTemporaryDir tree;
        bool written = writeFile(tree.filePath(QStringLiteral("Reader/played.bin")), QByteArray(1'000'000, 'p'));
        for (int i = 0; i < truncated && written; ++i)
            written = writeFile(tree.filePath(truncatedName(i)), QByteArray(100, 't'));
        for (int top = 0; top < 100 && written; ++top) {
            for (int inner = 0; inner < 100 && written; ++inner)
                written = writeFile(tree.filePath(QStringLiteral("Folders/Top %1/Inner %2/f.txt").arg(top).arg(inner)),
                                    "f\n");
        }
        if (!written) {
            std::fprintf(stderr, "Could not write the tree\n");
            return 1;
        }
        TestSupport::await(engine.client().call<RCClient::Empty>(
                               QStringLiteral("sync/copy"),
                               {{QStringLiteral("srcFs"), tree.path()},
                                {QStringLiteral("dstFs"), QString::fromLatin1(RCClient::mountFs)},
                                {QStringLiteral("_config"),
                                 QJsonObject{{QStringLiteral("Transfers"), 16}, {QStringLiteral("Checkers"), 16}}}},
                               30min),
                           30min);
        TestSupport::await(engine.client().refreshTree(QString::fromLatin1(RCClient::mountFs)), 10min);
    }
    const std::size_t folders = 1 + 1 + 100 + 100 * 100 + 2; // the top level, Reader and Truncated too
    const QString played = drive + QStringLiteral("/Reader/played.bin");
    std::vector<std::string> truncatedPaths;
    for (int i = 0; i < truncated; ++i)
        truncatedPaths.push_back(QFile::encodeName(drive + u'/' + truncatedName(i)).toStdString());
    const QString tree = work.filePath(QStringLiteral("src-synth"));
    if (!makeCopiedTree(tree)) {
        std::fprintf(stderr, "Could not write the files the work needs\n");
        return 1;
    }

    const IdleProcesses idle(idleProcesses);
    runFor(2s);
    std::printf("%d processes on the machine, %d of them the bench's own idle ones\n", processesOnTheMachine(),
                idleProcesses);

    Row idleRow{.work = "idle 60 s, 10,000 folders"};
    Row copyRow{.work = "cp -r of 5,050 folders, 10,000 files"};
    Row readerRow{.work = "reader every 100 ms beside a holder, 20 s"};
    Row truncateRow{.work = "1,000 truncates by path, 2 ms apart"};
    Row removeRow{.work = "rm -rf of 100,000 waiting files"};
    const auto idleMinute = [] {
        runFor(idleTime);
        return true;
    };

    std::printf("With the watch off: idle...\n");
    idleRow.off = measured(measure, nullptr, idleMinute);
    {
        std::printf("With the watch on: its first walk...\n");
        const auto begun = Steady::now();
        const Watch watch(engine, drive);
        if (!runUntil([&] { return watch.files()->watchedFolders() >= folders; }, 30min)) {
            std::fprintf(stderr, "The watch's first walk watched %zu of %zu folders\n",
                         watch.files()->watchedFolders().value_or(0), folders);
            return 1;
        }
        const FSEventsChangeSource::WalkCounts walked = watch.files()->walkCounts();
        std::printf("The first walk: %zu folders watched, %zu listed, %zu watches put, %.1f s from the start\n",
                    *watch.files()->watchedFolders(), walked.listings, walked.watchesPut,
                    seconds(Steady::now() - begun));
        // The start's other work (its first poll, the look at what is open) out of the way.
        runFor(5s);
        const FSEventsChangeSource::WalkCounts beforeIdle = watch.files()->walkCounts();
        std::printf("idle...\n");
        idleRow.on = measured(measure, watch.writes(), idleMinute);
        const FSEventsChangeSource::WalkCounts afterIdle = watch.files()->walkCounts();
        std::printf("Over the idle minute: %zu folders listed, %zu watches put\n",
                    afterIdle.listings - beforeIdle.listings, afterIdle.watchesPut - beforeIdle.watchesPut);
        std::printf("cp -r...\n");
        const std::uint64_t looksBefore = ProcessListing::openFileWalks();
        copyRow.on =
            measured(measure, watch.writes(), [&] { return copyTree(tree, drive + QStringLiteral("/Copy on")); });
        const FSEventsChangeSource::WalkCounts afterCopy = watch.files()->walkCounts();
        std::printf("Over the copy: %zu folders listed, %zu watches put, %llu looks at /proc\n",
                    afterCopy.listings - afterIdle.listings, afterCopy.watchesPut - afterIdle.watchesPut,
                    static_cast<unsigned long long>(ProcessListing::openFileWalks() - looksBefore));
        std::printf("reader...\n");
        readerRow.on = measured(measure, watch.writes(), [&] { return readEvery100ms(played); });
        std::printf("truncates...\n");
        truncateRow.on = measured(measure, watch.writes(), [&] { return truncateEach(truncatedPaths, 50); });
    }
    std::printf("With the watch off: cp -r...\n");
    copyRow.off = measured(measure, nullptr, [&] { return copyTree(tree, drive + QStringLiteral("/Copy off")); });
    std::printf("cp -r into the engine's own mount...\n");
    const std::optional<Usage> engineCopy = measured(
        measure, nullptr, [&] { return copyTree(tree, engine.mountPoint() + QStringLiteral("/Copy engine")); });
    if (engineCopy)
        copyRow.engineMountTime = engineCopy->time;
    std::printf("reader...\n");
    readerRow.off = measured(measure, nullptr, [&] { return readEvery100ms(played); });
    std::printf("truncates...\n");
    truncateRow.off = measured(measure, nullptr, [&] { return truncateEach(truncatedPaths, 60); });

    // The removal, on a plain folder: no layer, no engine.
    const Measure alone(0, 0);
    const QString plain = work.filePath(QStringLiteral("plain"));
    QDir().mkpath(plain);
    const QString removed = plain + QStringLiteral("/Copied");
    const std::string removedNative = QFile::encodeName(removed).toStdString();
    QStringList waiting;
    {
        std::printf("rm -rf, the watch off...\n");
        QDir().mkpath(removed);
        if (makeRemovedFiles(removed, plain, waiting))
            removeRow.off =
                measured(alone, nullptr, [&] { return finished(spawn({"/bin/rm", "-rf", removedNative})); });
    }
    {
        std::printf("rm -rf, the watch on...\n");
        QTemporaryDir cache;
        const auto writes = std::make_shared<WritesInProgress>(cache.filePath(QStringLiteral("writing.json")));
        writes->engineStarting();
        QDir().mkpath(removed);
        waiting.clear();
        if (makeRemovedFiles(removed, plain, waiting)) {
            FSEventsChangeSource watch(plain, 500ms, FSEventsChangeSource::TreeWalk::itself, writes);
            watch.start([](const LocalChange &) {});
            runUntil([&] { return watch.watchedFolders().has_value(); }, 10min);
            // Closed and waiting on the engine, as the watch tells the set when they are written.
            for (const QString &file : waiting)
                writes->closed(file);
            removeRow.on = measured(alone, writes, [&] { return finished(spawn({"/bin/rm", "-rf", removedNative})); });
            if (!writes->awaitingEngine().isEmpty())
                std::printf("%lld files still waiting after the rm -rf\n",
                            static_cast<long long>(writes->awaitingEngine().size()));
            watch.stop();
        }
        writes->endWatch();
    }

    print({idleRow, copyRow, readerRow, truncateRow, removeRow});
    return 0;
}
