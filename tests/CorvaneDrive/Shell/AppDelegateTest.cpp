// The quit question at the desktop seam: the delegate over a model of fakes, its question
// replaced, the power-off raised as the logind watch raises it.
#include "../../DriveCore/model/AppModelFixture.h"

#include "CorvaneDrive/Shell/AppDelegate.h"
#include "DriveCore/platform/PowerOffWatch.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using namespace DriveCore;

namespace {

class AppDelegateTest : public AppModelTest::ModelTest {
protected:
    void SetUp() override
    {
        setUpDrive();
        pendingCount = 2;
        // No buses: the delegate runs without tray, plug-in or logind.
        delegate.emplace(
            std::make_unique<AppModel>(supervisor, secrets, defaults, network, hooks, rcloneFound, connection),
            QDBusConnection(QStringLiteral("none")), QDBusConnection(QStringLiteral("none")));
        QObject::connect(&*delegate, &AppDelegate::quitReady, [this] { ++quitsReady; });
        delegate->desktop().activate = [] {};
        delegate->desktop().confirmQuitWhileUploading = [this] {
            // Once: a second question would come back here.
            if (++asked == 1 && whileAsked)
                whileAsked();
            return answer;
        };
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(waitFor([&] { return delegate->model().phase().kind == AppModelPhase::running; }));
    }
    void TearDown() override
    {
        delegate.reset();
        ModelTest::TearDown();
    }

    void powerOff() { emit delegate->findChild<PowerOffWatch *>()->poweringOff(); }

    std::optional<AppDelegate> delegate;
    int asked = 0;
    int quitsReady = 0;
    bool answer = false; // "Wait"
    std::function<void()> whileAsked;
};

TEST_F(AppDelegateTest, ASecondQuitWhileAskedIsRefusedAndWaitKeepsTheDrive)
{
    whileAsked = [this] { delegate->requestQuit(); };
    delegate->requestQuit();
    ASSERT_TRUE(waitFor([&] { return asked > 0 && !delegate->quitInProgress(); }));
    settle();
    EXPECT_EQ(asked, 1) << "the second quit asked again";
    EXPECT_EQ(quitsReady, 0);
    EXPECT_FALSE(supervisor->events.contains(QStringLiteral("stop")));
}

TEST_F(AppDelegateTest, APowerOffWhileAskedQuitsWhateverTheAnswer)
{
    whileAsked = [this] { powerOff(); };
    delegate->requestQuit();
    EXPECT_TRUE(waitFor([&] { return quitsReady == 1; }))
        << "APowerOffWhileAskedQuitsWhateverTheAnswer: the power-off was lost to \"Wait\"";
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(supervisor->events.contains(QStringLiteral("stop")));
}

TEST_F(AppDelegateTest, WaitThenPowerOffQuitsWithoutAskingAgain)
{
    delegate->requestQuit();
    ASSERT_TRUE(waitFor([&] { return asked == 1 && !delegate->quitInProgress(); }));
    EXPECT_EQ(quitsReady, 0);
    powerOff();
    EXPECT_TRUE(waitFor([&] { return quitsReady == 1; })) << "WaitThenPowerOffQuitsWithoutAskingAgain: no quit";
    EXPECT_EQ(asked, 1) << "a power-off asked";
    EXPECT_TRUE(supervisor->events.contains(QStringLiteral("stop")));
}

// The question itself, as a person meets it: the power-off closes it as "Quit Anyway".
TEST_F(AppDelegateTest, APowerOffClosesTheQuestionOnScreenAndQuits)
{
    delegate->desktop().confirmQuitWhileUploading = nullptr;
    QTimer watch;
    bool shown = false;
    bool stayed = false;
    QElapsedTimer sincePowerOff;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto *question = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!question || !question->isVisible())
            return;
        if (!shown) {
            shown = true;
            powerOff();
            sincePowerOff.start();
        } else if (sincePowerOff.elapsed() > 10'000) {
            // Still waiting for an answer: closed here, or the test would wait with it.
            stayed = true;
            question->reject();
        }
    });
    watch.start(20);
    delegate->requestQuit();
    EXPECT_TRUE(waitFor([&] { return quitsReady == 1; }))
        << "APowerOffClosesTheQuestionOnScreenAndQuits: the question held the power-off";
    EXPECT_TRUE(shown);
    EXPECT_FALSE(stayed) << "the question stayed up after the power-off";
    EXPECT_TRUE(supervisor->events.contains(QStringLiteral("stop")));
}

} // namespace
