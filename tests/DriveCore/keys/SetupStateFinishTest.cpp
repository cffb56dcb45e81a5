// One whole setup of a new drive for real: the engine program (Debian's rclone) against an S3
// server on loopback, the keys in a real keyring (runs under tests/support/keyring-session),
// and a recording stand-in for the app model.
#include "DriveCore/keys/SetupState.h"

#include "DriveCore/keys/OrganisePending.h"
#include "DriveCore/keys/RecoveryKit.h"
#include "DriveCore/platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/S3Server.h"
#include "support/TestSupport.h"

#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace DriveCore;
using TestSupport::await;

namespace {

class SetupStateFinish : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The real keyring is reached over the session bus, so without a bus address every store
        // call would fail for reasons that have nothing to do with setup.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run under keyring-session";
        // findExecutable returns an empty string when no rclone is on the search path, and every
        // step of the setup runs that program.
        ASSERT_FALSE(rclone.isEmpty());
        ASSERT_TRUE(server.start()) << server.output().toStdString();
        // Start from an empty keyring so that the later load() checks can only see what this
        // test's setup stored.
        await(store->deleteAll());
    }
    // Clear the keyring again even after a failed test, so the next test does not start with keys
    // from this one.
    void TearDown() override { await(store->deleteAll()); }

    // A new setup over the real engine, storage and keyring, brought to the name step; the app
    // model's side, as its wiring will do it, recorded.
    std::unique_ptr<SetupState> stateAtTheNameStep()
    {
        // The real connection, the real keyring store and the shared defaults file. The app
        // model's side is supplied as closures that record what they were asked to do.
        SetupDeps deps;
        deps.connection = std::make_shared<DriveConnection>(rclone);
        deps.secrets = store;
        // The shared_ptr is captured by value so settings land in the same defaults file that the
        // assertions later read with DriveSettings::load.
        deps.saveSettings = [defaults = defaults](const DriveSettings &settings) { settings.save(*defaults); };
        // Only counts starts. A whole setup expects exactly one, and a stopped finish expects
        // none.
        deps.startDrive = [this]() -> QCoro::Task<> {
            ++starts;
            co_return;
        };
        // Start at login always reports success, so no login note is expected.
        deps.enableStartAtLogin = [] { return true; };
        deps.setRecoveryKitOwed = [defaults = defaults](bool owed) { OwedRecoveryKit::mark(owed, *defaults); };
        // Records every organise value in order and also persists it, so a test can check both the
        // sequence and that the stored value ends cleared.
        deps.setOrganisePending = [this](std::optional<OrganiseKind> kind) {
            organise << (kind ? kind->rawValue() : QStringLiteral("none"));
            OrganisePending::save(kind, *defaults);
        };
        // 80 GB free is enough for the default cache of 30 GB, which is the 30 expected in the
        // saved settings.
        deps.freeDiskBytes = [] { return qint64(80'000'000'000); };
        deps.fullUserName = QStringLiteral("Ada Lovelace");
        deps.deviceName = QStringLiteral("Ada's laptop");

        auto state = std::make_unique<SetupState>(std::move(deps));
        state->chooseNewDrive();
        // Keys are typed by hand rather than obtained with a token, which is why these deps leave
        // send unset.
        state->setUseCloudflareKey(false);
        state->setEndpoint(server.endpoint());
        state->setBucket(server.bucket());
        state->setAccessKeyID(TestSupport::S3Server::accessKeyID);
        state->setSecretAccessKey(TestSupport::S3Server::secretAccessKey);
        // The real storage test against the loopback server.
        await(state->next());
        // EXPECT rather than ASSERT: gtest's ASSERT macros only work in functions returning void,
        // so callers check HasFailure after this returns.
        EXPECT_EQ(state->step(), SetupStep::passphraseStep(false))
            << state->error().value_or(SetupMessage{}).text.toStdString();
        // Fills the passphrase and its confirmation with the same generated value.
        state->generate();
        state->setAcknowledged(true);
        await(state->next());
        EXPECT_EQ(state->step(), SetupStep{SetupStep::turnOnDrive})
            << state->error().value_or(SetupMessage{}).text.toStdString();
        // From turnOnDrive to the name step, where the finish is started by the next press.
        await(state->next());
        state->setDriveName(QStringLiteral("Ada's drive"));
        return state;
    }

    // Empty when rclone is not installed, which SetUp turns into a failed assertion.
    const QString rclone = QStandardPaths::findExecutable(QStringLiteral("rclone"));
    TestSupport::S3Server server;
    // The temporary folder is removed with the fixture, so each test reads and writes a fresh
    // defaults file.
    const QTemporaryDir folder;
    const std::shared_ptr<UserDefaults> defaults =
        std::make_shared<UserDefaults>(folder.filePath(QStringLiteral("defaults.json")));
    // A keyring service of the test's own, wiped by deleteAll in SetUp and TearDown.
    const std::shared_ptr<KeychainSecretStore> store =
        std::make_shared<KeychainSecretStore>(QStringLiteral("com.corvane.drive.setuptest"));
    int starts = 0;
    // The organise values handed to setOrganisePending, in order; "none" stands for a cleared
    // value.
    QStringList organise;
};

TEST_F(SetupStateFinish, NewDriveOverTheRealEngineStorageAndKeyring)
{
    const std::unique_ptr<SetupState> owned = stateAtTheNameStep();
    SetupState &state = *owned;
    // Kept now because the test needs the passphrase again after the finish, to check the stored
    // keys, the check object and the kit.
    const QString passphrase = state.passphrase();
    await(state.next());
    // ASSERT, because everything below reads the keys, settings and kit that only a finished setup
    // leaves.
    ASSERT_EQ(state.step().kind, SetupStep::recoveryKit) << state.error().value_or(SetupMessage{}).text.toStdString();

    // load yields the storage secrets and the passphrase as a pair, or nothing when no keys are
    // stored.
    const auto keys = await(store->load());
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->first, server.secrets());
    EXPECT_EQ(keys->second, passphrase);
    const std::optional<DriveSettings> settings = DriveSettings::load(*defaults);
    ASSERT_TRUE(settings);
    EXPECT_EQ(
        *settings,
        (DriveSettings{QStringLiteral("Ada's drive"), 30, state.deviceID(), QStringLiteral("Ada's laptop"), true}));
    // newDrive is set before the bucket is prepared and cleared to none once the drive is made, so
    // nothing is left pending at the end.
    EXPECT_EQ(organise, (QStringList{"newDrive", "none"}));
    EXPECT_EQ(OrganisePending::load(*defaults), std::nullopt);
    EXPECT_EQ(starts, 1);

    // The check object is in the bucket, encrypted, and answers for this passphrase only.
    EXPECT_EQ(server.objectNames().size(), 1);
    // A separate connection, unrelated to the setup's own, reads the check object as a later
    // launch would.
    DriveConnection connection(rclone);
    EXPECT_EQ(await(connection.checkPassphrase(passphrase, server.secrets())), PassphraseCheck::correct);
    // A single extra character turns the answer to wrong, so the object depends on the exact
    // passphrase.
    EXPECT_EQ(await(connection.checkPassphrase(passphrase + u'x', server.secrets())), PassphraseCheck::wrong);

    // The kit's code decodes with the setup's passphrase to the same storage secrets and drive
    // name that were used.
    EXPECT_EQ(RecoveryKit::decode(state.step().code, passphrase),
              RecoveryKitPayload::make(server.secrets(), QStringLiteral("Ada's drive")));
    EXPECT_TRUE(OwedRecoveryKit::marked(*defaults)) << "the kit is owed until \"I've Saved It\"";
    // Closing the kit is what clears the owed mark in the defaults.
    state.closeRecoveryKit();
    EXPECT_FALSE(OwedRecoveryKit::marked(*defaults));
}

// Keys without settings are a setup that never happened: a finish stopped while it saves them,
// by a quit or with its window gone, removes them again.
TEST_F(SetupStateFinish, AFinishStoppedBeforeTheSettingsAreSavedLeavesNoKeys)
{
    enum class Stop { quit, windowGone, windowGoneWhileTheQuitWaits };
    // The same store and defaults file serve all three rounds, so the checks at the end of each
    // round also show that no earlier round left anything behind.
    for (const Stop stop : {Stop::quit, Stop::windowGone, Stop::windowGoneWhileTheQuitWaits}) {
        SCOPED_TRACE(int(stop));
        std::unique_ptr<SetupState> state = stateAtTheNameStep();
        // The helper only uses EXPECT, so stop here if it did not reach the name step.
        ASSERT_FALSE(HasFailure());
        // Captures log messages from here on, for the window-gone case that waits for a log line.
        const TestSupport::LogCapture logs;
        QCoro::Task<> finishing = state->next(); // now in the keyring's save
        // The real keyring call has not finished yet, so the finish is still suspended inside its
        // save.
        ASSERT_FALSE(finishing.isReady());
        if (stop == Stop::quit) {
            // The quit waits for the stop before the finish itself. With the state still alive, it
            // falls back to the name step without a message.
            await(state->stopFinish());
            await(std::move(finishing));
            EXPECT_EQ(state->error(), std::nullopt) << "nobody reads a message at a quit";
            EXPECT_EQ(state->step().kind, SetupStep::nameAndCache);
        } else if (stop == Stop::windowGoneWhileTheQuitWaits) {
            // The quit goes on only once the keys are gone, not when the window is.
            QCoro::Task<> stopping = state->stopFinish();
            // Destroying the state while the stop is still pending must not let the stop complete
            // early.
            state.reset();
            // Only once this returns may the quit go on, and by then the keys must already be
            // gone.
            await(std::move(stopping));
            EXPECT_FALSE(await(store->load()).has_value()) << "the quit went on with the keys still stored";
            await(std::move(finishing));
        } else {
            // Nothing waits on the removal here. It happens when the interrupted save ends, so the
            // test polls the log for it.
            state.reset();
            await(std::move(finishing));
            EXPECT_TRUE(TestSupport::spinUntil([&] {
                return logs.messages(QStringLiteral("setup"))
                    .contains(QStringLiteral("Removed the keys of a finish stopped before the settings were saved"));
            })) << "the keys stored are removed once the save has ended";
        }
        // Whichever way the finish stopped: no keys, no settings, no owed kit, no start and no
        // organise value.
        EXPECT_FALSE(await(store->load()).has_value());
        EXPECT_FALSE(DriveSettings::load(*defaults).has_value());
        EXPECT_FALSE(OwedRecoveryKit::marked(*defaults)) << "no drive, no kit owed";
        EXPECT_EQ(starts, 0);
        EXPECT_TRUE(organise.isEmpty());
    }
}

} // namespace
