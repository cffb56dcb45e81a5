// The setup window's routing, status area and bottom row, read from real assistants driven
// over a storage that answers at once.
#include "CorvaneDrive/Setup/SetupFlowPresenter.h"

#include "DriveCore/support/AppModelError.h"
#include "SetupFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using DriveCore::SetupState;
using DriveCore::SetupStep;
using TestSupport::await;
using Footer = SetupFlowPresenter::Footer;
using Screen = SetupFlowPresenter::Screen;
using Status = SetupFlowPresenter::Status;

namespace {

// Builds assistants over one FakeConnection held by the fixture, so a test can change the
// connection's check and storage answers after an assistant exists. startFails decides whether the
// assistant's drive start throws.
class SetupFlowPresenterTest : public ::testing::Test {
protected:
    // Takes the fixture's dependencies and replaces only startDrive. The replacement reads
    // startFails each time it runs, not when the assistant is made, so a test may set the flag
    // after at() has walked the assistant.
    std::unique_ptr<SetupState> make()
    {
        auto deps = SetupFixture::deps(connection);
        // Throwing AppModelError makes the finish end with that error's text in the status area;
        // with startFails false the start simply completes.
        deps.startDrive = [this]() -> QCoro::Task<> {
            if (startFails)
                throw DriveCore::AppModelError(QStringLiteral("Could not start the drive."));
            co_return;
        };
        return std::make_unique<SetupState>(deps);
    }

    // Drives a new assistant to `screen` through its own actions.
    std::unique_ptr<SetupState> at(Screen screen, bool existing = false)
    {
        // Every call builds a new assistant, so each screen in a test starts from its own
        // untouched state.
        auto state = make();
        if (screen == Screen::welcome)
            return state;
        // The welcome choice picks the road. The storage step's flag follows it, and later the
        // passphrase screen does too.
        existing ? state->chooseExistingDrive() : state->chooseNewDrive();
        if (screen == Screen::storage)
            return state;
        // The answer must be set before next(), because next() runs the check: correct leads to
        // existingPassphrase, newDrive to newPassphrase.
        connection->check = existing ? DriveCore::PassphraseCheck::correct : DriveCore::PassphraseCheck::newDrive;
        // Filled storage boxes let the storage step's next() pass its field check and reach the
        // connection.
        SetupFixture::fillKeys(*state);
        await(state->next());
        if (screen == Screen::newPassphrase || screen == Screen::existingPassphrase)
            return state;
        // The passphrase is exactly 20 characters (6 + 1 + 10 + 3), the least the new drive
        // accepts. With the same confirmation and the tick, next() passes every passphrase check.
        state->setPassphrase(QStringLiteral("twenty characters!!!"));
        state->setConfirmPassphrase(state->passphrase());
        state->setAcknowledged(true);
        await(state->next());
        if (screen == Screen::turnOnDrive)
            return state;
        // Each further next() moves one screen: turnOnDrive to nameAndCache here, then
        // nameAndCache to recoveryKit, which is the finish.
        await(state->next());
        if (screen == Screen::nameAndCache)
            return state;
        await(state->next());
        if (screen == Screen::recoveryKit)
            return state;
        // Only closeRecoveryKit takes the assistant from the kit to done; next() is not used for
        // that move.
        state->closeRecoveryKit();
        return state;
    }

    // Shared with the dependencies of every assistant that make() builds, so setting check or
    // storage here reaches an assistant that already exists.
    std::shared_ptr<SetupFixture::FakeConnection> connection = std::make_shared<SetupFixture::FakeConnection>();
    bool startFails = false;
};

TEST_F(SetupFlowPresenterTest, EachStepHasItsScreen)
{
    // A default SetupStep maps to welcome. storageStep's flag changes the road but not the screen,
    // while passphraseStep's flag splits into two screens.
    const struct {
        SetupStep step;
        Screen screen;
    } cases[] = {
        {SetupStep{}, Screen::welcome},
        {SetupStep::storageStep(false), Screen::storage},
        {SetupStep::storageStep(true), Screen::storage},
        {SetupStep::passphraseStep(false), Screen::newPassphrase},
        {SetupStep::passphraseStep(true), Screen::existingPassphrase},
        {SetupStep{SetupStep::turnOnDrive}, Screen::turnOnDrive},
        {SetupStep{SetupStep::nameAndCache}, Screen::nameAndCache},
        {SetupStep::recoveryKitStep(QStringLiteral("CDKIT1.abc")), Screen::recoveryKit},
        {SetupStep{SetupStep::done}, Screen::done},
    };
    // The step kind is streamed on failure so the failing row can be told apart.
    for (const auto &c : cases)
        EXPECT_EQ(SetupFlowPresenter::screen(c.step), c.screen) << int(c.step.kind);

    // The drivers reach each of them.
    for (const Screen screen : {Screen::welcome, Screen::storage, Screen::newPassphrase, Screen::turnOnDrive,
                                Screen::nameAndCache, Screen::recoveryKit, Screen::done})
        EXPECT_EQ(SetupFlowPresenter::screen(at(screen)->step()), screen) << int(screen);
    // existingPassphrase is reached only on the existing road, so it is driven apart from the
    // loop, with existing set.
    EXPECT_EQ(SetupFlowPresenter::screen(at(Screen::existingPassphrase, true)->step()), Screen::existingPassphrase);
}

TEST_F(SetupFlowPresenterTest, AFreshAssistantOnlyWhenThereIsNoneOrItFinished)
{
    // Null means there is no assistant yet, so one must be made.
    EXPECT_TRUE(SetupFlowPresenter::needsFreshState(nullptr));
    EXPECT_FALSE(SetupFlowPresenter::needsFreshState(at(Screen::welcome).get()));
    EXPECT_FALSE(SetupFlowPresenter::needsFreshState(at(Screen::storage).get()));
    EXPECT_FALSE(SetupFlowPresenter::needsFreshState(at(Screen::recoveryKit).get()));
    // Of these four, only done needs a fresh assistant. The kit screen keeps its assistant even
    // though the drive is already made.
    EXPECT_TRUE(SetupFlowPresenter::needsFreshState(at(Screen::done).get()));
}

TEST_F(SetupFlowPresenterTest, StatusShowsTheErrorWithItsDetailsOrNothing)
{
    auto state = at(Screen::storage);
    // A storage screen where nothing has been tried shows the empty Status.
    EXPECT_EQ(SetupFlowPresenter::status(*state), Status{});

    // With the token off, next() checks the four key boxes, which are all empty. It fails before
    // reaching the connection, so there are no details.
    state->setUseCloudflareKey(false);
    await(state->next());
    EXPECT_EQ(SetupFlowPresenter::status(*state),
              (Status{Status::error, QStringLiteral("Fill in all four storage boxes."), std::nullopt}));

    SetupFixture::fillKeys(*state);
    // A ConnectionError of kind other shows the generic message, and its own text becomes the
    // details.
    connection->storage = DriveCore::ConnectionError{DriveCore::ConnectionError::other, QStringLiteral("HTTP 500")};
    await(state->next());
    EXPECT_EQ(SetupFlowPresenter::status(*state),
              (Status{Status::error, QStringLiteral("Something went wrong connecting to your storage. Try again."),
                      QStringLiteral("HTTP 500")}));
}

TEST_F(SetupFlowPresenterTest, StatusShowsTheProgressTextWhileAStepRuns)
{
    auto state = at(Screen::storage, true);
    state->setRecoveryKitCode(QStringLiteral("CDKIT1.AAAA"));
    state->setRecoveryKitPassphrase(QStringLiteral("x"));
    // The changed handler keeps the last status read while busy. Once applyRecoveryKit returns,
    // the busy status is gone and cannot be read afterwards.
    std::optional<Status> seen;
    QObject::connect(state.get(), &SetupState::changed, [&] {
        if (state->isBusy())
            seen = SetupFlowPresenter::status(*state);
    });
    // The code carries the kit prefix but is rejected, so the attempt passes through busy and ends
    // in the not-a-kit error.
    await(state->applyRecoveryKit());
    EXPECT_EQ(seen, (Status{Status::busy, QStringLiteral("Opening your Recovery Kit…"), std::nullopt}));
    EXPECT_EQ(SetupFlowPresenter::status(*state).text, QStringLiteral("That doesn't look like a Recovery Kit code."));
}

TEST_F(SetupFlowPresenterTest, AKitErrorGoesWithTheKitFields)
{
    auto state = at(Screen::storage, true);
    state->setRecoveryKitCode(QStringLiteral("not a kit"));
    state->setRecoveryKitPassphrase(QStringLiteral("x"));
    await(state->applyRecoveryKit());
    // The code lacks the kit prefix, so the error is the bad-format text.
    EXPECT_EQ(SetupFlowPresenter::status(*state).text, SetupState::kitBadFormatText);
    state->setStorageEntry(SetupState::StorageEntry::manual);
    // The kit's error belongs to the paste-kit body. Switching to manual entry shows nothing,
    // because that body has no error of its own yet.
    EXPECT_EQ(SetupFlowPresenter::status(*state), Status{}) << "the manual fields have nothing wrong yet";

    // An error of the manual fields stays on the manual body.
    state->setUseCloudflareKey(false);
    // The missing-boxes error that next() raises now shows on the manual body.
    await(state->next());
    EXPECT_EQ(SetupFlowPresenter::status(*state).text, SetupState::missingStorageText);
}

TEST_F(SetupFlowPresenterTest, FooterOfEachScreen)
{
    const QString test = QStringLiteral("Test Connection");
    const QString open = QStringLiteral("Open Recovery Kit");
    const QString next = QStringLiteral("Continue");
    using Action = SetupFlowPresenter::PrimaryAction;

    // Welcome, the kit and done take no shared bottom row, so footer() gives nullopt for them.
    EXPECT_EQ(SetupFlowPresenter::footer(*at(Screen::welcome)), std::nullopt);
    EXPECT_EQ(SetupFlowPresenter::footer(*at(Screen::recoveryKit)), std::nullopt);
    EXPECT_EQ(SetupFlowPresenter::footer(*at(Screen::done)), std::nullopt);
    // Footer holds the title, whether the primary button is enabled, showsBack, and the primary
    // action. On the new road the storage screen tests the connection.
    EXPECT_EQ(SetupFlowPresenter::footer(*at(Screen::storage)), (Footer{test, true, true, Action::next}));
    EXPECT_EQ(SetupFlowPresenter::footer(*at(Screen::newPassphrase)), (Footer{next, true, true, Action::next}));
    EXPECT_EQ(SetupFlowPresenter::footer(*at(Screen::turnOnDrive)), (Footer{next, true, true, Action::next}));
    EXPECT_EQ(SetupFlowPresenter::footer(*at(Screen::nameAndCache)),
              (Footer{QStringLiteral("Finish Setup"), true, true, Action::next}));

    // An existing drive opens on the Recovery Kit: its button needs both fields, any character.
    auto existing = at(Screen::storage, true);
    // The Open button enables only when both the code and the passphrase are non-empty. The check
    // is not trimmed, so one space in each is enough.
    const struct {
        QString code;
        QString passphrase;
        bool enabled;
    } kit[] = {{{}, {}, false},
               {QStringLiteral("CDKIT1.x"), {}, false},
               {{}, QStringLiteral("p"), false},
               {QStringLiteral(" "), QStringLiteral(" "), true}};
    for (const auto &c : kit) {
        existing->setRecoveryKitCode(c.code);
        existing->setRecoveryKitPassphrase(c.passphrase);
        EXPECT_EQ(SetupFlowPresenter::footer(*existing), (Footer{open, c.enabled, true, Action::applyRecoveryKit}))
            << c.code.toStdString() << "/" << c.passphrase.toStdString();
    }
    // Manual entry brings back the Test Connection title and next(), whatever the kit fields hold.
    existing->setStorageEntry(SetupState::StorageEntry::manual);
    EXPECT_EQ(SetupFlowPresenter::footer(*existing), (Footer{test, true, true, Action::next}));

    // The existing drive's passphrase: not trimmed, so one blank enables it.
    auto passphrase = at(Screen::existingPassphrase, true);
    // The existing drive's passphrase starts empty, which disables Continue while Back stays.
    EXPECT_EQ(SetupFlowPresenter::footer(*passphrase), (Footer{next, false, true, Action::next}));
    passphrase->setPassphrase(QStringLiteral(" "));
    EXPECT_EQ(SetupFlowPresenter::footer(*passphrase), (Footer{next, true, true, Action::next}));
}

TEST_F(SetupFlowPresenterTest, BackIsGoneWhileBusyAndOnceTheFinishBegan)
{
    auto state = at(Screen::storage, true);
    state->setRecoveryKitCode(QStringLiteral("CDKIT1.AAAA"));
    state->setRecoveryKitPassphrase(QStringLiteral("x"));
    // The optional stays empty if changed never fires while busy, and then it compares unequal to
    // false.
    std::optional<bool> backWhileBusy;
    QObject::connect(state.get(), &SetupState::changed, [&] {
        if (state->isBusy())
            backWhileBusy = SetupFlowPresenter::footer(*state)->showsBack;
    });
    await(state->applyRecoveryKit());
    EXPECT_EQ(backWhileBusy, false);
    // Once the kit attempt ends, Back shows again.
    EXPECT_TRUE(SetupFlowPresenter::footer(*state)->showsBack);

    // A finish that fails after saving keeps "Back" away on the name step.
    auto deps = SetupFixture::deps(connection);
    // This assistant is built directly rather than through make(), so its drive start throws on
    // every finish.
    deps.startDrive = []() -> QCoro::Task<> {
        throw DriveCore::AppModelError(QStringLiteral("Could not start the drive."));
        co_return;
    };
    SetupState finishing(deps);
    finishing.chooseNewDrive();
    SetupFixture::fillKeys(finishing);
    await(finishing.next());
    // generate() fills the passphrase and its confirmation, so only the tick is left before
    // next().
    finishing.generate();
    finishing.setAcknowledged(true);
    await(finishing.next());
    // These calls move the assistant from storage to passphrase, from passphrase to turnOnDrive,
    // and from turnOnDrive to nameAndCache.
    await(finishing.next());
    ASSERT_EQ(SetupFlowPresenter::screen(finishing.step()), Screen::nameAndCache);
    // The finish fails at startDrive, and the assistant stays on nameAndCache with that error.
    await(finishing.next());
    ASSERT_EQ(SetupFlowPresenter::screen(finishing.step()), Screen::nameAndCache);
    EXPECT_EQ(SetupFlowPresenter::status(finishing).text, QStringLiteral("Could not start the drive."));
    EXPECT_FALSE(SetupFlowPresenter::footer(finishing)->showsBack);
}

// Setup asks before it is left only between the making of the drive (the finish under way, or its
// keys and settings saved) and "I've Saved It": a finish that failed after that, and the kit on screen.
TEST_F(SetupFlowPresenterTest, LeavingAsksOnlyWhileTheDriveIsMadeAndItsKitNotSaved)
{
    using Leaving = SetupFlowPresenter::Leaving;
    using Question = SetupFlowPresenter::LeaveQuestion;
    const QString detail = QStringLiteral(
        "With its Recovery Kit and your passphrase you can open your drive on any computer. You can also show the kit "
        "later in Settings, under Storage & Cache.");
    // A LeaveQuestion holds the question, its detail, the button that leaves and the one that
    // stays. Only the question and the leave button differ between closing and quitting.
    const Question closing{QStringLiteral("Close setup without your Recovery Kit?"), detail,
                           QStringLiteral("Close Anyway"), QStringLiteral("Cancel")};
    const Question quitting{QStringLiteral("Quit without your Recovery Kit?"), detail, QStringLiteral("Quit Anyway"),
                            QStringLiteral("Cancel")};

    for (const Screen screen : {Screen::welcome, Screen::storage, Screen::newPassphrase, Screen::turnOnDrive,
                                Screen::nameAndCache, Screen::done}) {
        const auto state = at(screen);
        // Before the drive is made, and again once done, neither way of leaving asks anything.
        EXPECT_EQ(SetupFlowPresenter::leaveQuestion(*state, Leaving::close), std::nullopt) << int(screen);
        EXPECT_EQ(SetupFlowPresenter::leaveQuestion(*state, Leaving::quit), std::nullopt) << int(screen);
    }
    const auto kit = at(Screen::recoveryKit);
    EXPECT_EQ(SetupFlowPresenter::leaveQuestion(*kit, Leaving::close), closing);
    EXPECT_EQ(SetupFlowPresenter::leaveQuestion(*kit, Leaving::quit), quitting);

    // at() reaches nameAndCache while startFails is still false. Setting the flag afterwards fails
    // only the finish below, since startDrive reads it when it runs.
    const auto failed = at(Screen::nameAndCache);
    startFails = true;
    await(failed->next());
    ASSERT_EQ(SetupFlowPresenter::status(*failed).text, QStringLiteral("Could not start the drive."));
    // A failed finish still asks, because keys and settings were already saved before the start
    // failed.
    EXPECT_EQ(SetupFlowPresenter::leaveQuestion(*failed, Leaving::close), closing);
    EXPECT_EQ(SetupFlowPresenter::leaveQuestion(*failed, Leaving::quit), quitting);
}

} // namespace
