// The quit question at the desktop seam: the delegate over a model of fakes, its question
// replaced, the power-off raised as the logind watch raises it.
#include "../../DriveCore/model/AppModelFixture.h"

#include "CorvaneDrive/Shell/AppDelegate.h"
#include "DriveCore/platform/PowerOffWatch.h"
#include "DriveCore/support/AppModelError.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using namespace DriveCore;

namespace {

// A layer whose reconnect the system refuses, once the test says so.
class RefusingSupervisor : public AppModelTest::FakeSupervisor {
public:
    QCoro::Task<> reconnectFSKit() override
    {
        if (!refusal) {
            co_await FakeSupervisor::reconnectFSKit();
            co_return;
        }
        events.append(QStringLiteral("reconnect"));
        throw AppModelError(*refusal);
    }

    std::optional<QString> refusal;
};

class AppDelegateTest : public AppModelTest::ModelTest {
protected:
    AppDelegateTest() { supervisor = refusing; }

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

    std::shared_ptr<RefusingSupervisor> refusing = std::make_shared<RefusingSupervisor>();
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

// Reconnect pressed again while the alert of its failure shows fails the same way: the one alert
// up says it, and the next failure after it was dismissed has its own.
TEST_F(AppDelegateTest, ReconnectPressedTwiceAfterAnEjectShowsOneAlertAtATime)
{
    refusing->refusal = QStringLiteral("The drive's folder isn't empty.");
    refusing->ejected = true;
    AppModelTestAccess::assign(delegate->model(), AppModelTestAccess::isEjected(delegate->model()), true,
                               &AppModel::isEjectedChanged);
    const auto reconnects = [&] { return refusing->events.count(QStringLiteral("reconnect")); };
    QStringList alerts;
    delegate->desktop().alert = [&](const QString &text, const QString &detail) {
        alerts << text + u'/' + detail;
        if (alerts.size() > 1)
            return;
        // Pressed again while this alert is up.
        delegate->perform(MenuContent::Action::reconnect);
        EXPECT_TRUE(waitFor([&] { return reconnects() == 2; }));
        settle();
        EXPECT_EQ(alerts.size(), 1) << "a second alert over the first";
    };
    delegate->perform(MenuContent::Action::reconnect);
    ASSERT_TRUE(waitFor([&] { return reconnects() == 2 && !alerts.isEmpty(); }));
    settle();
    EXPECT_EQ(alerts, QStringList{"Ovra couldn't show the drive in the file manager/The drive's folder isn't empty."});

    delegate->perform(MenuContent::Action::reconnect);
    EXPECT_TRUE(waitFor([&] { return alerts.size() == 2; })) << "the alert once dismissed stays away";
}

} // namespace
