// The setup state machine with small stand-ins for the storage, the app and Cloudflare; the
// keys go into a keychain in memory. SetupStateFinishTest runs one whole setup for real.
#include "DriveCore/keys/SetupState.h"

#include "DriveCore/keys/RecoveryKit.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Tasks.h"
#include "support/InMemoryKeychain.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace DriveCore;
using TestSupport::await;
using Call = TestSupport::InMemoryKeychain::Call;

namespace {

// Exactly twenty characters, the shortest length accepted; nineteen fails in PassphraseRules.
const QString pass20 = QStringLiteral("twenty characters!!!");
// A host in the R2 form. CloudflareTokenFailures shows that a token with any other host is
// refused.
const QString r2Endpoint = QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com");

// Holds suspended callers until released.
class Gate {
public:
    // Counts itself in waiting while suspended, so a test can spin until a caller has reached the
    // gate. Gates start open, so calls pass straight through unless a test closes one.
    QCoro::Task<> wait()
    {
        ++waiting;
        if (!open)
            co_await qCoro(&m_waker, &detail::Waker::fired);
        --waiting;
    }
    void release()
    {
        // Set before firing, so woken callers and later ones all pass; once released, the gate
        // stays open.
        open = true;
        m_waker.fire();
    }

    bool open = true;
    int waiting = 0;

private:
    detail::Waker m_waker;
};

// Every engine call logs its name in calls, then waits at the shared gate before answering from
// the matching function member. A test can hold a call mid-flight or change the answers between
// presses.
class FakeConnection final : public SetupConnecting {
public:
    // By default the storage test passes and the passphrase check reports an empty bucket
    // (newDrive).
    std::function<std::optional<ConnectionError>(const StorageSecrets &)> storage = [](const StorageSecrets &) {
        return std::nullopt;
    };
    std::function<PassphraseCheck(const QString &)> check = [](const QString &) { return PassphraseCheck::newDrive; };
    std::function<void()> prepare = [] {};
    std::function<qint64()> migrate = [] { return 0; };
    Gate gate;
    QStringList calls;
    std::vector<StorageSecrets> testedSecrets;
    // Kept so a test can see whether stop was requested on the token after the state is gone.
    CancelToken lastToken;

    QCoro::Task<std::optional<ConnectionError>> testStorage(StorageSecrets secrets, CancelToken token) override
    {
        calls << QStringLiteral("testStorage");
        testedSecrets.push_back(secrets);
        lastToken = token;
        co_await gate.wait();
        co_return storage(secrets);
    }
    QCoro::Task<PassphraseCheck> checkPassphrase(QString passphrase, StorageSecrets, CancelToken) override
    {
        // The passphrase goes into the logged call verbatim, so a test can see leading spaces
        // survive.
        calls << QStringLiteral("checkPassphrase ") + passphrase;
        co_await gate.wait();
        co_return check(passphrase);
    }
    QCoro::Task<> prepareNewDrive(QString, StorageSecrets, CancelToken) override
    {
        calls << QStringLiteral("prepareNewDrive");
        co_await gate.wait();
        prepare();
    }
    QCoro::Task<qint64> migrateRootIntoDrive(QString, StorageSecrets, CancelToken) override
    {
        calls << QStringLiteral("migrateRootIntoDrive");
        co_await gate.wait();
        co_return migrate();
    }
};

// The app model's side of setup, recorded.
struct AppRecord {
    std::vector<DriveSettings> savedSettings;
    QStringList organise; // "newDrive", "existingDrive" or "none", in order
    int starts = 0;
    // When set, startDrive calls it after the start gate opens, so a throw from it becomes the
    // start's failure.
    std::function<void()> startFails;
    Gate startGate;
    // What enableStartAtLogin reports. False leads to loginFailedText as the login note.
    bool loginItem = true;
    bool switchOn = true;
    Gate switchGate;
    QList<QByteArray> sentPaths;
    // Answers each request sent through send; the request path is recorded first in sentPaths.
    std::function<HTTPResponse(const HTTPRequest &)> cloudflare;
};

class SetupStateTest : public ::testing::Test {
protected:
    // The default 120 GB free gives a maximum cache of 100 and a cache of 30, per
    // CacheSizeFollowsTheFreeSpace.
    SetupDeps deps(qint64 freeBytes = 120'000'000'000)
    {
        SetupDeps d;
        // deps copies the current connection and store pointers, so a test that swaps them must do
        // it before calling deps.
        d.connection = connection;
        d.secrets = store;
        d.saveSettings = [this](const DriveSettings &settings) { app.savedSettings.push_back(settings); };
        // Counts the start before the gate, so a start held at a closed gate is already counted.
        d.startDrive = [this]() -> QCoro::Task<> {
            ++app.starts;
            co_await app.startGate.wait();
            if (app.startFails)
                app.startFails();
            co_return;
        };
        d.enableStartAtLogin = [this] { return app.loginItem; };
        d.setOrganisePending = [this](std::optional<OrganiseKind> kind) {
            app.organise << (kind ? kind->rawValue() : QStringLiteral("none"));
        };
        d.freeDiskBytes = [freeBytes] { return freeBytes; };
        d.fullUserName = QStringLiteral("Ada Lovelace");
        d.deviceName = QStringLiteral("Ada's laptop");
        d.driveSwitchOn = [this]() -> QCoro::Task<bool> {
            co_await app.switchGate.wait();
            co_return app.switchOn;
        };
        d.send = [this](HTTPRequest request, CancelToken) -> QCoro::Task<HTTPResponse> {
            app.sentPaths << request.request.url().path().toUtf8();
            co_return app.cloudflare(request);
        };
        return d;
    }

    // Padding around every field lets a test check that the storage fields are trimmed before use.
    void fillKeys(SetupState &state, const QString &padding = {})
    {
        state.setUseCloudflareKey(false);
        state.setEndpoint(padding + QStringLiteral("http://127.0.0.1:9000") + padding);
        state.setBucket(padding + QStringLiteral("photos") + padding);
        state.setAccessKeyID(padding + QStringLiteral("AKID") + padding);
        state.setSecretAccessKey(padding + QStringLiteral("SECRET") + padding);
    }
    void choosePassphrase(SetupState &state, const QString &passphrase = pass20)
    {
        state.setPassphrase(passphrase);
        state.setConfirmPassphrase(passphrase);
        state.setAcknowledged(true);
    }
    // From welcome to the name step of a new (or existing) drive.
    void walkToName(SetupState &state, bool existing = false)
    {
        existing ? state.chooseExistingDrive() : state.chooseNewDrive();
        fillKeys(state);
        await(state.next());
        ASSERT_EQ(state.step(), SetupStep::passphraseStep(existing));
        choosePassphrase(state);
        await(state.next());
        ASSERT_EQ(state.step(), SetupStep{SetupStep::turnOnDrive})
            << (state.error() ? state.error()->text.toStdString() : "");
        await(state.next());
        ASSERT_EQ(state.step(), SetupStep{SetupStep::nameAndCache});
    }
    std::optional<QString> errorText(const SetupState &state)
    {
        return state.error() ? std::optional(state.error()->text) : std::nullopt;
    }

    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::shared_ptr<TestSupport::InMemoryKeychain> keychain = std::make_shared<TestSupport::InMemoryKeychain>();
    std::shared_ptr<KeychainSecretStore> store =
        std::make_shared<KeychainSecretStore>(QStringLiteral("com.corvane.drive"), keychain);
    AppRecord app;
};

TEST_F(SetupStateTest, StartsOnWelcomeWithDefaults)
{
    const SetupState state(deps());
    EXPECT_EQ(state.step(), SetupStep{SetupStep::welcome});
    EXPECT_EQ(state.storageEntry(), SetupState::StorageEntry::recoveryKit);
    EXPECT_TRUE(state.useCloudflareKey());
    EXPECT_FALSE(state.isBusy());
    EXPECT_FALSE(state.canGoBack());
    // The default drive name is built without the user's full name.
    EXPECT_EQ(state.driveName(), QStringLiteral("Ovra")) << "the full name does not enter it";
    EXPECT_FALSE(state.deviceID().isNull());
    // The default is built from the device name alone; the full name passed first does not appear
    // in the result.
    EXPECT_EQ(SetupState::defaultDriveName(QStringLiteral("Ada"), QStringLiteral("work")), QStringLiteral("Ovra work"));

    SetupDeps again = deps();
    // A setup over existing settings keeps their device ID instead of making a new one.
    again.existingSettings = DriveSettings{QStringLiteral("Old"), 10, QUuid::createUuid(), QStringLiteral("x"), true};
    EXPECT_EQ(SetupState(again).deviceID(), again.existingSettings->deviceID);
}

TEST_F(SetupStateTest, CacheSizeFollowsTheFreeSpace)
{
    struct Case {
        qint64 freeBytes;
        qint64 max;
        qint64 cache;
    };
    // Worked cases: at or below 21 GB free, including 0 and negative values, both the maximum and
    // the cache stay at 5. 40.5 GB gives 20 and just under 51 GB gives 30. At 120 GB the maximum
    // is 100 while the cache stays at 30.
    for (const Case c : {Case{20'999'999'999, 5, 5}, Case{-5, 5, 5}, Case{0, 5, 5}, Case{21'000'000'000, 5, 5},
                         Case{40'500'000'000, 20, 20}, Case{120'000'000'000, 100, 30}, Case{50'999'999'999, 30, 30}}) {
        const SetupState state(deps(c.freeBytes));
        EXPECT_EQ(state.maxCacheGB(), c.max) << c.freeBytes;
        EXPECT_EQ(state.cacheGB(), c.cache) << c.freeBytes;
    }
}

TEST_F(SetupStateTest, GeneratedPassphrasesUseTheWholeAlphabetEvenly)
{
    SetupState state(deps());
    state.generate();
    EXPECT_EQ(state.passphrase().size(), 24);
    EXPECT_EQ(state.passphrase(), state.confirmPassphrase());

    QMap<QChar, int> counts;
    // 3000 passphrases of 24 characters give 72,000 characters. Over 56 symbols that is about 1286
    // each, with a 15% tolerance of roughly 193 either way.
    constexpr int passphrases = 3000;
    for (int i = 0; i < passphrases; ++i) {
        const QString generated = SetupState::generatePassphrase();
        ASSERT_EQ(generated.size(), 24);
        for (const QChar c : generated)
            ++counts[c];
    }
    // All 56 symbols appeared, so none of the alphabet goes unused.
    EXPECT_EQ(counts.size(), 56);
    const double expected = passphrases * 24.0 / 56.0; // about 1286
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        EXPECT_TRUE(SetupState::passphraseAlphabet.contains(it.key())) << QString(it.key()).toStdString();
        EXPECT_NEAR(it.value(), expected, expected * 0.15) << QString(it.key()).toStdString();
    }
}

TEST_F(SetupStateTest, NewDriveFromWelcomeToDone)
{
    SetupState state(deps());
    int changes = 0;
    // Counts change notifications to check that the state reports its changes while it moves.
    QObject::connect(&state, &SetupState::changed, [&] { ++changes; });
    state.chooseNewDrive();
    EXPECT_EQ(state.step(), SetupStep::storageStep(false));
    EXPECT_TRUE(state.canGoBack());

    // The spaces and newline around each field are trimmed before the storage test, as the secrets
    // tested below show.
    fillKeys(state, QStringLiteral(" \n"));
    await(state.next());
    ASSERT_EQ(state.step(), SetupStep::passphraseStep(false));
    ASSERT_EQ(connection->testedSecrets.size(), 1u);
    EXPECT_EQ(connection->testedSecrets[0],
              (StorageSecrets{QStringLiteral("http://127.0.0.1:9000"), QStringLiteral("photos"), QStringLiteral("AKID"),
                              QStringLiteral("SECRET")}));

    // The passphrase is used exactly as typed.
    choosePassphrase(state, QStringLiteral(" ") + pass20);
    await(state.next());
    // Two spaces: the one separating the call name from the passphrase, and the passphrase's own
    // leading one.
    EXPECT_EQ(connection->calls.last(), QStringLiteral("checkPassphrase  ") + pass20);
    ASSERT_EQ(state.step(), SetupStep{SetupStep::turnOnDrive});
    await(state.next());
    ASSERT_EQ(state.step(), SetupStep{SetupStep::nameAndCache});

    state.setDriveName(QStringLiteral("  My Drive \n"));
    // 500 is above the maximum of 100 that 120 GB free allows, so the saved cache is 100.
    state.setCacheGB(500);
    await(state.next());
    ASSERT_EQ(state.step().kind, SetupStep::recoveryKit) << (state.error() ? state.error()->text.toStdString() : "");
    EXPECT_FALSE(state.isBusy());
    EXPECT_FALSE(state.canGoBack());
    EXPECT_EQ(state.loginNote(), std::nullopt);

    ASSERT_EQ(app.savedSettings.size(), 1u);
    EXPECT_EQ(app.savedSettings[0],
              (DriveSettings{QStringLiteral("My Drive"), 100, state.deviceID(), QStringLiteral("Ada's laptop"), true}));
    EXPECT_EQ(app.organise, (QStringList{"newDrive", "none"}));
    EXPECT_EQ(app.starts, 1);
    // The first two calls are the storage test and the passphrase step's check. The finish checks
    // the passphrase once more before it prepares the bucket.
    EXPECT_EQ(connection->calls.mid(2), (QStringList{QStringLiteral("checkPassphrase  ") + pass20, "prepareNewDrive"}));
    const auto keys = await(store->load());
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->first.accessKeyID, QStringLiteral("AKID"));
    EXPECT_EQ(keys->second, QStringLiteral(" ") + pass20);

    const RecoveryKitPayload payload = RecoveryKit::decode(state.step().code, QStringLiteral(" ") + pass20);
    EXPECT_EQ(payload, RecoveryKitPayload::make(keys->first, QStringLiteral("My Drive")));

    // Closing the kit ends setup and empties every secret field and the kit code, while the
    // endpoint and bucket stay.
    state.closeRecoveryKit();
    EXPECT_EQ(state.step(), SetupStep{SetupStep::done});
    for (const QString &secret : {state.passphrase(), state.confirmPassphrase(), state.secretAccessKey(),
                                  state.accessKeyID(), state.cloudflareKey(), state.recoveryKitCode()})
        EXPECT_TRUE(secret.isEmpty());
    EXPECT_FALSE(state.endpoint().isEmpty());
    EXPECT_FALSE(state.bucket().isEmpty());
    EXPECT_GT(changes, 10);
}

TEST_F(SetupStateTest, StorageStepShowsSetupsOwnWordsForEachFailure)
{
    struct Case {
        std::optional<ConnectionError> failure;
        SetupMessage expected;
    };
    const std::vector<Case> cases{
        {ConnectionError(ConnectionError::badKeys), {ConnectionError::badKeysText, std::nullopt}},
        {ConnectionError(ConnectionError::bucketNotFound), {ConnectionError::bucketNotFoundText, std::nullopt}},
        {ConnectionError(ConnectionError::offline), {ConnectionError::offlineText, std::nullopt}},
        {ConnectionError(ConnectionError::other, QStringLiteral("ERROR : odd")),
         {SetupState::connectionOtherText, QStringLiteral("ERROR : odd")}},
        {ConnectionError(ConnectionError::other), {SetupState::connectionOtherText, std::nullopt}},
    };
    SetupState state(deps());
    state.chooseNewDrive();
    fillKeys(state);
    for (const Case &c : cases) {
        // Captures c by reference; the case is still alive while next() runs within this
        // iteration.
        connection->storage = [&](const StorageSecrets &) { return c.failure; };
        await(state.next());
        EXPECT_EQ(state.error(), c.expected) << c.expected.text.toStdString();
        EXPECT_EQ(state.step(), SetupStep::storageStep(false));
        EXPECT_FALSE(state.isBusy());
    }

    // A field that is blank after trimming is refused before any engine call, so the call count
    // stays at the number of cases.
    state.setAccessKeyID(QStringLiteral("  "));
    await(state.next());
    EXPECT_EQ(errorText(state), SetupState::missingStorageText);
    EXPECT_EQ(connection->calls.size(), cases.size()) << "an empty field is not tested";
}

TEST_F(SetupStateTest, PassphraseRules)
{
    using Field = SetupMessage::Field;
    struct Case {
        bool existing;
        QString passphrase;
        QString confirm;
        bool ticked;
        std::optional<QString> error; // none: the check runs
        Field field = Field::none; // what the error is about
        // What a generated passphrase, long enough and typed twice alike, leaves of the error.
        std::optional<QString> afterGenerating = std::nullopt;
    };
    // Twenty accented letters, each an e and a combining accent: 40 code units, 20 characters.
    const QString accented = QString(QStringLiteral("e\u0301")).repeated(20);
    const std::vector<Case> cases{
        {false, pass20.left(19), pass20.left(19), true, SetupState::shortPassphraseText, Field::passphrase},
        {false, accented.left(38), accented.left(38), true, SetupState::shortPassphraseText, Field::passphrase},
        {false, accented, accented, true, std::nullopt},
        {false, pass20, pass20 + QStringLiteral("x"), true, SetupState::mismatchText, Field::confirmPassphrase},
        {false, pass20, pass20, false, SetupState::mustTickMissingText, Field::acknowledged,
         SetupState::mustTickMissingText},
        {false, pass20, pass20, true, std::nullopt},
        {true, {}, {}, true, SetupState::missingPassphraseText, Field::passphrase},
        {true, QStringLiteral("x"), {}, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.passphrase.toStdString());
        // A fresh connection per case, made before deps() so the state holds this one.
        connection = std::make_shared<FakeConnection>();
        connection->check = [&](const QString &) {
            return c.existing ? PassphraseCheck::correct : PassphraseCheck::newDrive;
        };
        SetupState state(deps());
        c.existing ? state.chooseExistingDrive() : state.chooseNewDrive();
        fillKeys(state);
        await(state.next());
        state.setPassphrase(c.passphrase);
        state.setConfirmPassphrase(c.confirm);
        state.setAcknowledged(c.ticked);
        await(state.next());
        EXPECT_EQ(errorText(state), c.error);
        EXPECT_EQ(state.error() ? state.error()->field : Field::none, c.field);
        EXPECT_EQ(state.step().kind, c.error ? SetupStep::passphrase : SetupStep::turnOnDrive);
        if (!c.existing) {
            // Generating fixes the length and the mismatch but not the missing tick, which is why
            // only that case keeps an error afterwards.
            state.generate();
            EXPECT_EQ(errorText(state), c.afterGenerating) << "after generating";
        }
    }
}

TEST_F(SetupStateTest, PassphraseCheckAnswers)
{
    struct Case {
        bool existing;
        std::function<PassphraseCheck(const QString &)> check;
        std::optional<SetupMessage> error;
    };
    const auto answer = [](PassphraseCheck check) { return [check](const QString &) { return check; }; };
    // A new drive needs an empty bucket, so correct and wrong both mean the bucket is not empty.
    // An existing drive needs correct; wrong points at the passphrase field, and thrown errors
    // become their messages.
    const std::vector<Case> cases{
        {false, answer(PassphraseCheck::newDrive), std::nullopt},
        {false, answer(PassphraseCheck::correct), SetupMessage{SetupState::storageNotEmptyText, std::nullopt}},
        {false, answer(PassphraseCheck::wrong), SetupMessage{SetupState::storageNotEmptyText, std::nullopt}},
        {true, answer(PassphraseCheck::correct), std::nullopt},
        {true, answer(PassphraseCheck::newDrive), SetupMessage{SetupState::storageEmptyText, std::nullopt}},
        {true, answer(PassphraseCheck::wrong), SetupMessage{SetupState::wrongPassphraseText, std::nullopt, SetupMessage::Field::passphrase}},
        {true, [](const QString &) -> PassphraseCheck { throw ConnectionError(ConnectionError::offline); },
         SetupMessage{ConnectionError::offlineText, std::nullopt}},
        {true,
         [](const QString &) -> PassphraseCheck {
             throw ConnectionError(ConnectionError::other, QStringLiteral("boom"));
         },
         SetupMessage{SetupState::connectionOtherText, QStringLiteral("boom")}},
        {true, [](const QString &) -> PassphraseCheck { throw std::runtime_error("Could not start /x: gone"); },
         SetupMessage{SetupState::unexpectedText, QStringLiteral("Could not start /x: gone")}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case &c = cases[i];
        connection->check = c.check;
        SetupState state(deps());
        c.existing ? state.chooseExistingDrive() : state.chooseNewDrive();
        fillKeys(state);
        await(state.next());
        choosePassphrase(state);
        await(state.next());
        EXPECT_EQ(state.error(), c.error);
        EXPECT_EQ(state.step().kind, c.error ? SetupStep::passphrase : SetupStep::turnOnDrive);
        EXPECT_FALSE(state.isBusy());
    }
}

TEST_F(SetupStateTest, GoingBackDropsTheChecksThatFollowed)
{
    SetupState state(deps());
    walkToName(state);
    EXPECT_TRUE(state.canGoBack());
    state.back();
    EXPECT_EQ(state.step(), SetupStep::passphraseStep(false));
    state.back();
    EXPECT_EQ(state.step(), SetupStep::storageStep(false));
    state.back();
    EXPECT_EQ(state.step(), SetupStep{SetupStep::welcome});

    // Forward again: the storage test runs again before the passphrase can be checked.
    state.chooseNewDrive();
    await(state.next());
    await(state.next());
    EXPECT_EQ(connection->calls.filter(QStringLiteral("testStorage")).size(), 2);
    EXPECT_EQ(state.step(), SetupStep{SetupStep::turnOnDrive});

    // From the name step back to the passphrase: the finish refuses until it is checked again.
    await(state.next());
    state.back();
    state.chooseNewDrive(); // jumps to storage without a test
    EXPECT_EQ(state.step(), SetupStep::storageStep(false));
}

TEST_F(SetupStateTest, PressingTheButtonTwiceStartsOneCheck)
{
    SetupState state(deps());
    state.chooseNewDrive();
    fillKeys(state);
    // Closing the gate holds the storage test open, so the first press stays busy.
    connection->gate.open = false;
    QCoro::Task<> first = state.next();
    EXPECT_EQ(state.busyText(), SetupState::testingBusyText);
    EXPECT_FALSE(state.canGoBack());
    // A second press, a kit apply and a back while busy all return without starting anything or
    // moving.
    await(state.next());
    EXPECT_FALSE(await(state.applyRecoveryKit()));
    state.back();
    EXPECT_EQ(state.step(), SetupStep::storageStep(false));
    connection->gate.release();
    await(std::move(first));
    // Only one storage test ran, though the button was pressed twice.
    EXPECT_EQ(connection->calls, QStringList{"testStorage"});
    EXPECT_EQ(state.step(), SetupStep::passphraseStep(false));
}

TEST_F(SetupStateTest, TurnOnStepHoldsTheBusyGuardWhileItWaitsForTheSwitch)
{
    SetupState state(deps());
    state.chooseNewDrive();
    fillKeys(state);
    await(state.next());
    choosePassphrase(state);
    await(state.next());
    ASSERT_EQ(state.step(), SetupStep{SetupStep::turnOnDrive});

    // Holds the switch answer, so next() stays busy on the turn-on step.
    app.switchGate.open = false;
    QCoro::Task<> waiting = state.next();
    EXPECT_TRUE(state.isBusy());
    EXPECT_FALSE(state.canGoBack());
    state.back(); // must not jump while the answer is out
    // Polling while the answer is out does not move the step either.
    await(state.checkDriveSwitch());
    EXPECT_EQ(state.step(), SetupStep{SetupStep::turnOnDrive});
    app.switchGate.release();
    await(std::move(waiting));
    EXPECT_FALSE(state.isBusy());
    EXPECT_EQ(state.step(), SetupStep{SetupStep::nameAndCache});

    // Off: the step stays with the sentence; the screen's own polling sets no error.
    state.back();
    await(state.next());
    ASSERT_EQ(state.step(), SetupStep{SetupStep::turnOnDrive});
    app.switchOn = false;
    // Polling the switch while it is off leaves the message empty; only a press shows the off
    // sentence.
    await(state.checkDriveSwitch());
    EXPECT_EQ(state.error(), std::nullopt);
    await(state.next());
    EXPECT_EQ(state.error(), (SetupMessage{SetupState::driveSwitchOffText, std::nullopt}));
    app.switchOn = true;
    // Once the switch is on, polling alone moves on to the name step.
    await(state.checkDriveSwitch());
    EXPECT_EQ(state.step(), SetupStep{SetupStep::nameAndCache});
}

TEST_F(SetupStateTest, CloudflareTokenIsSavedOnlyWhenItsOwnStorageTestPassed)
{
    app.cloudflare = [](const HTTPRequest &) {
        // The id in the token's answer becomes the access key ID, as checked below.
        return HTTPResponse{R"({"success":true,"result":{"id":"abc123","status":"active"}})", 200};
    };
    // After a failed storage test the user tries the token again, or types the keys it gave.
    for (const bool retryToken : {true, false}) {
        SCOPED_TRACE(retryToken);
        // A fresh keyring per round, made before deps(), so loadCloudflareKey sees only this
        // round's token.
        store = std::make_shared<KeychainSecretStore>(QStringLiteral("com.corvane.drive"),
                                                      std::make_shared<TestSupport::InMemoryKeychain>());
        SetupState state(deps());
        state.chooseNewDrive();
        state.setEndpoint(r2Endpoint);
        state.setBucket(QStringLiteral(" photos "));
        state.setCloudflareKey(QStringLiteral(" the-token\n"));
        connection->storage = [](const StorageSecrets &) { return ConnectionError(ConnectionError::badKeys); };
        await(state.next());
        EXPECT_EQ(errorText(state), ConnectionError::badKeysText);
        EXPECT_EQ(state.accessKeyID(), QStringLiteral("abc123"));
        // The secret access key is also derived from the token, and it is 64 characters long.
        EXPECT_EQ(state.secretAccessKey().size(), 64);
        EXPECT_EQ(state.bucket(), QStringLiteral(" photos ")) << "kept as typed";

        connection->storage = [](const StorageSecrets &) { return std::nullopt; };
        state.setUseCloudflareKey(retryToken);
        await(state.next());
        ASSERT_EQ(state.step(), SetupStep::passphraseStep(false));
        choosePassphrase(state);
        // Three presses: past the passphrase, past the switch, then the finish with the default
        // name.
        await(state.next());
        await(state.next());
        await(state.next());
        ASSERT_EQ(state.step().kind, SetupStep::recoveryKit);
        // The token is stored trimmed, and only when its own storage test passed; with hand-typed
        // keys no token is saved.
        EXPECT_EQ(await(store->loadCloudflareKey()),
                  retryToken ? std::optional(QStringLiteral("the-token")) : std::nullopt);
    }
}

TEST_F(SetupStateTest, CloudflareTokenFailures)
{
    struct Case {
        QString endpoint;
        QString token;
        std::function<HTTPResponse(const HTTPRequest &)> answer;
        SetupMessage expected;
    };
    const auto unknown = [](const HTTPRequest &) { return HTTPResponse{R"({"success":false})", 401}; };
    // Cases: an empty token, a token with a non-R2 endpoint, a token refused with 401, and a
    // transport failure whose text becomes the detail.
    const std::vector<Case> cases{
        {r2Endpoint, {}, unknown, {SetupState::missingCloudflareKeyText, std::nullopt}},
        {QStringLiteral("https://s3.example.com"),
         QStringLiteral("t"),
         unknown,
         {SetupState::notCloudflareText, std::nullopt}},
        {r2Endpoint, QStringLiteral("t"), unknown, {SetupState::unknownCloudflareKeyText, std::nullopt}},
        {r2Endpoint,
         QStringLiteral("t"),
         [](const HTTPRequest &) -> HTTPResponse {
             throw HTTPTransportError(QNetworkReply::HostNotFoundError, QStringLiteral("Host not found"));
         },
         {SetupState::connectionOtherText, QStringLiteral("Host not found")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.text.toStdString());
        app.cloudflare = c.answer;
        SetupState state(deps());
        state.chooseNewDrive();
        state.setEndpoint(c.endpoint);
        state.setBucket(QStringLiteral("photos"));
        state.setCloudflareKey(c.token);
        await(state.next());
        EXPECT_EQ(state.error(), c.expected);
        EXPECT_FALSE(state.isBusy());
        // A token failure stops before the storage test, so no engine call is made.
        EXPECT_TRUE(connection->calls.isEmpty());
    }
}

TEST_F(SetupStateTest, RecoveryKitFillsTheStorageFields)
{
    RecoveryKitPayload payload = RecoveryKitPayload::make(
        StorageSecrets{r2Endpoint, QStringLiteral("photos"), QStringLiteral("AKID"), QStringLiteral("SECRET")},
        QStringLiteral("Kit drive"));
    payload.cloudflareKey = QStringLiteral("kit-token");
    const QString code = RecoveryKit::encode(payload, pass20);

    SetupState state(deps());
    state.chooseExistingDrive();
    using Field = SetupMessage::Field;
    struct Case {
        QString code;
        QString passphrase;
        QString error;
        Field field;
    };
    // A trailing space makes the passphrase wrong and marks the passphrase field. A truncated code
    // or a non-code marks the code field as badly formed.
    for (const Case &c : {Case{code, pass20 + u' ', SetupState::kitWrongPassphraseText, Field::recoveryKitPassphrase},
                          Case{code.left(30), pass20, SetupState::kitBadFormatText, Field::recoveryKitCode},
                          Case{QStringLiteral("hello"), pass20, SetupState::kitBadFormatText, Field::recoveryKitCode}}) {
        state.setRecoveryKitCode(c.code);
        state.setRecoveryKitPassphrase(c.passphrase);
        EXPECT_FALSE(await(state.applyRecoveryKit()));
        EXPECT_EQ(state.error(), (SetupMessage{c.error, std::nullopt, c.field}));
        EXPECT_FALSE(state.isBusy());
    }

    // Spaces and a line break inside the pasted code are ignored when it is decoded.
    state.setRecoveryKitCode(QStringLiteral("  ") + code.left(40) + QStringLiteral("\n") + code.mid(40));
    state.setRecoveryKitPassphrase(pass20);
    EXPECT_TRUE(await(state.applyRecoveryKit()));
    EXPECT_EQ(state.error(), std::nullopt);
    EXPECT_EQ(state.storageSecrets(),
              (StorageSecrets{r2Endpoint, QStringLiteral("photos"), QStringLiteral("AKID"), QStringLiteral("SECRET")}));
    // A kit fills the storage fields by hand, even though it carries a token.
    EXPECT_FALSE(state.useCloudflareKey());
    EXPECT_EQ(state.storageEntry(), SetupState::StorageEntry::manual);
    EXPECT_EQ(state.passphrase(), pass20);
    EXPECT_EQ(state.cloudflareKey(), QString()) << "the kit's token is not applied";
    EXPECT_EQ(state.driveName(), QStringLiteral("Ovra")) << "nor its drive name";
    EXPECT_EQ(state.step(), SetupStep::storageStep(true)) << "nothing is tested yet";
    EXPECT_TRUE(connection->calls.isEmpty());
}

TEST_F(SetupStateTest, DriveNameRules)
{
    SetupState state(deps());
    walkToName(state);
    // Blank names and names with a slash or a colon are refused before the finish begins, so the
    // keychain is never touched.
    for (const auto &[name, error] : {std::pair{QStringLiteral(" \n "), SetupState::missingNameText},
                                      std::pair{QStringLiteral("a/b"), SetupState::badNameText},
                                      std::pair{QStringLiteral("Photos:2"), SetupState::badNameText}}) {
        state.setDriveName(name);
        await(state.next());
        EXPECT_EQ(state.error(), (SetupMessage{error, std::nullopt})) << name.toStdString();
        EXPECT_TRUE(state.canGoBack()) << "the checks do not begin the finish";
    }
    EXPECT_TRUE(keychain->calls().isEmpty());

    state.setDriveName(QStringLiteral("Small"));
    // Below the floor of 5, so 5 is saved.
    state.setCacheGB(1);
    await(state.next());
    ASSERT_EQ(app.savedSettings.size(), 1u);
    EXPECT_EQ(app.savedSettings[0].cacheGB, 5);
}

TEST_F(SetupStateTest, FinishResumesAfterTheLastStepThatSucceeded)
{
    SetupState state(deps());
    walkToName(state);

    // The organise step fails: it stays recorded and the next press saves the keys again.
    connection->prepare = [] { throw ConnectionError(ConnectionError::offline); };
    await(state.next());
    EXPECT_EQ(state.error(), (SetupMessage{ConnectionError::offlineText, std::nullopt}));
    EXPECT_EQ(state.step(), SetupStep{SetupStep::nameAndCache});
    EXPECT_FALSE(state.canGoBack()) << "no way back once the finish began";
    EXPECT_EQ(app.organise, QStringList{"newDrive"});

    // The bucket now holds our own check object: no second preparation.
    connection->check = [](const QString &) { return PassphraseCheck::correct; };
    app.startFails = [] { throw AppModelError(QStringLiteral("The drive couldn't start.")); };
    state.setDriveName(QStringLiteral("Renamed"));
    await(state.next());
    EXPECT_EQ(state.error(), (SetupMessage{QStringLiteral("The drive couldn't start."), std::nullopt}));
    // Organise is set again on the second press and cleared after a prepare-free step; the start
    // then fails.
    EXPECT_EQ(app.organise, (QStringList{"newDrive", "newDrive", "none"}));
    EXPECT_EQ(connection->calls.filter(QStringLiteral("prepareNewDrive")).size(), 1);
    EXPECT_EQ(app.savedSettings.size(), 2u);
    EXPECT_EQ(app.savedSettings.back().driveName, QStringLiteral("Renamed"));

    // The start fails no more: keys are saved again, the organise step is not repeated.
    app.startFails = {};
    app.loginItem = false;
    const qsizetype checks = connection->calls.size();
    // Third press: no further engine calls, a second start, a third save of the settings, and the
    // login note because the login item failed.
    await(state.next());
    ASSERT_EQ(state.step().kind, SetupStep::recoveryKit);
    EXPECT_EQ(connection->calls.size(), checks);
    EXPECT_EQ(app.starts, 2);
    EXPECT_EQ(app.savedSettings.size(), 3u);
    EXPECT_EQ(state.loginNote(), SetupState::loginFailedText);
}

// A finish that stopped at its own start has made the drive: its Recovery Kit is owed, and once
// the drive starts another way (the menu's Try Again) the finish goes on to it.
TEST_F(SetupStateTest, AFinishWhoseStartFailedShowsTheKitOnceTheDriveStartsAnotherWay)
{
    SetupState state(deps());
    walkToName(state);
    EXPECT_FALSE(state.recoveryKitOwed()) << "nothing is made before the finish";
    // Before any finish, a drive that starts belongs to an earlier setup and does not move the
    // step.
    await(state.driveStarted());
    EXPECT_EQ(state.step(), SetupStep{SetupStep::nameAndCache}) << "a drive of an earlier setup";

    app.startFails = [] { throw AppModelError(QStringLiteral("The drive couldn't be shown.")); };
    app.loginItem = false;
    state.setDriveName(QStringLiteral("Photos"));
    await(state.next());
    ASSERT_EQ(state.step(), SetupStep{SetupStep::nameAndCache});
    ASSERT_EQ(errorText(state), QStringLiteral("The drive couldn't be shown."));
    EXPECT_TRUE(state.recoveryKitOwed());

    // Renamed in the field meanwhile: the kit names the drive as it was made.
    state.setDriveName(QStringLiteral("Renamed"));
    // The drive started another way: the finish goes on to the kit without starting it again.
    await(state.driveStarted());
    ASSERT_EQ(state.step().kind, SetupStep::recoveryKit) << errorText(state).value_or(QString()).toStdString();
    EXPECT_EQ(state.error(), std::nullopt);
    EXPECT_FALSE(state.isBusy());
    EXPECT_EQ(app.starts, 1) << "the running drive is not started again";
    EXPECT_EQ(state.loginNote(), SetupState::loginFailedText) << "the login item is asked for as after a start";
    const auto keys = await(store->load());
    ASSERT_TRUE(keys);
    EXPECT_EQ(RecoveryKit::decode(state.step().code, pass20),
              RecoveryKitPayload::make(keys->first, QStringLiteral("Photos")));
    EXPECT_TRUE(state.recoveryKitOwed()) << "shown is not yet saved";

    state.closeRecoveryKit();
    EXPECT_FALSE(state.recoveryKitOwed());
    // Once setup is done, a later start changes nothing.
    await(state.driveStarted());
    EXPECT_EQ(state.step(), SetupStep{SetupStep::done});
}

// The drive shows during the finish's own start: the finish alone goes on, to one kit.
TEST_F(SetupStateTest, ADriveShownWhileTheFinishStartsItLeavesTheRestToTheFinish)
{
    SetupState state(deps());
    walkToName(state);
    app.startGate.open = false;
    QCoro::Task<> finishing = state.next();
    // Waits until the finish's start is held at the gate, by which point the kit is already owed.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return app.startGate.waiting == 1; }));
    EXPECT_TRUE(state.recoveryKitOwed());
    // Reported while the finish is still starting: the state stays busy with the starting text and
    // leaves the rest to the finish.
    await(state.driveStarted());
    EXPECT_EQ(state.busyText(), SetupState::startingBusyText);
    app.startGate.release();
    await(std::move(finishing));
    EXPECT_EQ(state.step().kind, SetupStep::recoveryKit);
    EXPECT_EQ(app.starts, 1);
}

TEST_F(SetupStateTest, FinishFailures)
{
    struct Case {
        const char *name;
        bool existing;
        std::function<void()> arrange;
        SetupMessage expected;
        // True when the keys and settings were already saved before the failure.
        bool kitOwed; // the keys and settings were saved before it failed
    };
    const std::vector<Case> cases{
        {"a bucket that is not empty any more",
         false,
         [this] { connection->check = [](const QString &) { return PassphraseCheck::correct; }; },
         {SetupState::storageNotEmptyText, std::nullopt},
         true},
        {"keys refused by the keychain",
         false,
         [this] { keychain->fail(Call::add, QStringLiteral("drive"), Keychain::interactionNotAllowed); },
         {SetupState::keysNotSavedText, KeychainError(Keychain::interactionNotAllowed).description()},
         false},
        {"an unconfirmed passphrase",
         true,
         [this] { connection->migrate = []() -> qint64 { throw PassphraseNotConfirmed(); }; },
         {PassphraseNotConfirmed::messageText, std::nullopt},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connection = std::make_shared<FakeConnection>();
        keychain = std::make_shared<TestSupport::InMemoryKeychain>();
        store = std::make_shared<KeychainSecretStore>(QStringLiteral("com.corvane.drive"), keychain);
        // The app record is shared across cases, so organise is cleared; only the last case's
        // values remain for the check after the loop.
        app.organise.clear();
        connection->check = [&](const QString &) {
            return c.existing ? PassphraseCheck::correct : PassphraseCheck::newDrive;
        };
        SetupState state(deps());
        walkToName(state, c.existing);
        c.arrange();
        await(state.next());
        EXPECT_EQ(state.error(), c.expected);
        EXPECT_EQ(state.step(), SetupStep{SetupStep::nameAndCache});
        EXPECT_FALSE(state.isBusy());
        EXPECT_EQ(state.recoveryKitOwed(), c.kitOwed);
    }
    // Only the existing-drive case got as far as organise, and its failed migration left the value
    // set.
    EXPECT_EQ(app.organise, QStringList{"existingDrive"}) << "a failed organise step stays recorded";
}

TEST_F(SetupStateTest, DestroyedWhileACheckRunsEndsQuietlyAndInterruptsIt)
{
    auto state = std::make_unique<SetupState>(deps());
    state->chooseNewDrive();
    fillKeys(*state);
    connection->gate.open = false;
    QCoro::Task<> pending = state->next();
    // The storage test is held at the gate, so the next() call is suspended inside it.
    ASSERT_EQ(connection->gate.waiting, 1);
    state.reset();
    // Destroying the state requests a stop on the token that was handed to the engine call.
    EXPECT_TRUE(connection->lastToken.stop_requested());
    connection->gate.release();
    // After release, the suspended call still runs to its end, and the task completes with the
    // state already destroyed.
    await(std::move(pending));
}

} // namespace
