// One refresh pass of the app model with the production hooks against the fake engine holding
// 1,000 finished uploads and 1,000 kept items: the three replies of the uploads snapshot, the
// pins and the upload queue, the rows and status line, the kept files and the badge snapshot
// (encoded as for the plug-in). The pass runs every 2 s while a window is open.
#include "DriveCore/model/AppModel.h"
#include "DriveCore/platform/UserDefaults.h"
#include "support/fake-engine/FakeEngine.h"
#include "support/fake-engine/FakeEngineModel.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace DriveCore;

namespace {

// Builds what the fake engine answers: for each method name, the reply it returns, plus the
// disk-cache figures. The result holds 1,000 uploads, 1,000 pins and 100 queued names.
QJsonObject scenario(const QString &bucket)
{
    QJsonArray transferred;
    QJsonArray pins;
    QJsonArray queue;
    for (int i = 0; i < 1000; ++i) {
        // Every hundredth upload carries an error (i = 0, 100, …, 990, so ten of them), and the
        // rows mix failed uploads with clean ones.
        transferred.append(QJsonObject{{"name", QStringLiteral("Projects/%1/report.pdf").arg(i)},
                                       {"size", 100000},
                                       {"error", i % 100 == 0 ? "connection reset" : ""},
                                       {"completed_at", "2026-03-04T12:00:00Z"},
                                       {"group", "global_stats"},
                                       {"dstFs", "drivecrypt:Drive"}});
        // Even i are done, with bytesDone equal to bytes. Odd i are still keeping at 2,500 of
        // 5,000. Every tenth pin is a folder.
        pins.append(QJsonObject{{"path", QStringLiteral("Kept/%1").arg(i)},
                                {"isDir", i % 10 == 0},
                                {"files", 1},
                                {"filesDone", 1},
                                {"bytes", 5000},
                                {"bytesDone", i % 2 == 0 ? 5000 : 2500},
                                {"state", i % 2 == 0 ? "done" : "keeping"}});
        // Only the first 100 rounds add a queued name, matching uploadsQueued 100 in diskCache.
        if (i < 100)
            queue.append(QJsonObject{{"name", QStringLiteral("Queued/%1.txt").arg(i)}});
    }
    return {{"bucket", bucket},
            {"diskCache", QJsonObject{{"uploadsInProgress", 2}, {"uploadsQueued", 100}, {"erroredFiles", 0}}},
            {"methods",
             QJsonObject{{"core/transferred", QJsonObject{{"reply", QJsonObject{{"transferred", transferred}}}}},
                         {"vfs/pins", QJsonObject{{"reply", QJsonObject{{"pins", pins}, {"state", "keeping"}}}}},
                         {"vfs/queue", QJsonObject{{"reply", QJsonObject{{"queue", queue}}}}}}}};
}

// These are globals because the benchmark function receives only its State. main fills them before
// the run and resets the model before the engine it reads from.
std::unique_ptr<TestSupport::FakeEngine> engine;
std::unique_ptr<AppModel> model;

void refreshPass(benchmark::State &state)
{
    // Each iteration waits for one whole refresh, so the time covers the engine's replies as well
    // as the model's own work.
    for (auto _ : state)
        QCoro::waitFor(model->refresh());
    // This check runs once, after the loop. If the model did not take the 1,000 uploads and 1,000
    // kept items, the timings did not measure a real pass.
    if (model->uploads().size() != 1000 || model->keptItems().size() != 1000)
        state.SkipWithError("the pass did not read the engine's figures");
}
BENCHMARK(refreshPass)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

int main(int argc, char **argv)
{
    // HOME and the XDG folders point into a temporary folder before the application starts.
    // Settings and state placed by those variables then land in a folder removed at exit.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_STATE_HOME", (home.path() + QStringLiteral("/state")).toUtf8());
    QCoreApplication app(argc, argv);
    // Initialize takes its own flags out of argc and argv.
    benchmark::Initialize(&argc, argv);

    engine = std::make_unique<TestSupport::FakeEngine>();
    // The scenario needs the engine's bucket name, so it is set after the engine is made and
    // before it starts.
    engine->setScenario(scenario(engine->bucket()));
    if (!engine->start()) {
        fprintf(stderr, "the fake engine did not start: %s\n", qPrintable(engine->server().output()));
        return 1;
    }
    auto defaults = UserDefaults::standard();
    DriveSettings{.driveName = "Bench Drive", .deviceID = QUuid::createUuid(), .deviceName = "Bench"}.save(*defaults);
    DriveEngine(DriveEngine::nfs).save(*defaults);
    // Live hooks, with change sync, cache folders and the sleep replaced below, so the timed
    // passes are the only refreshes that run.
    AppModelHooks hooks = AppModelHooks::live(QStringLiteral("/nonexistent/rclone"));
    hooks.makeChangeSync = [](RCClient, DriveSettings, std::shared_ptr<WritesInProgress>) {
        return std::make_shared<TestSupport::NoChangeSync>();
    };
    hooks.cacheFolders = [](DriveSettings) -> QCoro::Task<std::set<std::string>> { co_return {}; };
    // The loops wait a day between passes: only the measured passes run.
    hooks.sleep = [](std::chrono::milliseconds, CancelToken token) {
        return DriveCore::sleep(std::chrono::hours(24), token);
    };
    model = std::make_unique<AppModel>(std::make_shared<TestSupport::RunningSupervisor>(engine->client()),
                                       std::make_shared<TestSupport::FixedKeys>(), defaults,
                                       std::make_shared<TestSupport::QuietNetwork>(), hooks, true, nullptr);
    // Launch completes before any pass is timed.
    QCoro::waitFor(model->launch());

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The model shuts down while the engine still answers, and only then are both released.
    QCoro::waitFor(model->shutdown());
    model.reset();
    engine.reset();
    return 0;
}
