/*
 * Runs drive setup as a step machine through storage, passphrase, turning on the drive, name and
 * cache, the Recovery Kit and done, holding the fields the screens edit and flags for what has
 * been verified. next() dispatches on the current step; each handler marks the state busy, awaits
 * its dependency under whileAlive, whose OwnerGone they pass back up to next(), then moves the
 * step on or sets a SetupMessage. go() clears the verifications a step invalidates, and finish()
 * sends the user back when either is unset. finish() guards its stages with flags, so a retry
 * skips those already done.
 */
#include "DriveCore/keys/SetupState.h"

#include "DriveCore/keys/CloudflareKey.h"
#include "DriveCore/keys/RecoveryKit.h"
#include "DriveCore/platform/Crypto.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Graphemes.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"
#include "DriveCore/support/UserError.h"

#include <cstring>

namespace DriveCore {

namespace {

const Log log("setup");

// The smallest cache offered and the size finish() raises smaller values to; 30 GB is proposed at
// start, capped by the disk.
constexpr qint64 minCacheGB = 5;
constexpr qint64 proposedCacheGB = 30;

// Called with trimmed values, so a field of only spaces counts as empty.
bool anyEmpty(const StorageSecrets &secrets)
{
    return secrets.endpoint.isEmpty() || secrets.bucket.isEmpty() || secrets.accessKeyID.isEmpty()
        || secrets.secretAccessKey.isEmpty();
}

} // namespace

// An existing drive keeps its device ID; otherwise a new random UUID is drawn.
SetupState::SetupState(SetupDeps deps, QObject *parent)
    : QObject(parent), m_deps(std::move(deps)),
      m_deviceID(m_deps.existingSettings ? m_deps.existingSettings->deviceID : QUuid::createUuid())
{
    m_driveName = defaultDriveName(m_deps.fullUserName);
    m_maxCacheGB = maxCacheGB(m_deps.freeDiskBytes());
    // Example: 50 GB free gives a maximum of 30 and a proposal of 30; 25 GB free gives a maximum
    // of 5, so 5 is proposed.
    m_cacheGB = std::min(m_maxCacheGB, proposedCacheGB);
}

SetupState::~SetupState()
{
    m_cancel.request_stop();
}

// The full user name is ignored: with a profile the name is "Ovra " plus the profile, otherwise
// "Ovra".
QString SetupState::defaultDriveName(const QString &, const std::optional<QString> &profile)
{
    return profile ? QStringLiteral("Ovra ") + *profile : QStringLiteral("Ovra");
}

QString SetupState::generatePassphrase()
{
    static const QString alphabet = passphraseAlphabet;
    const uint64_t count = uint64_t(alphabet.size());
    // Lemire's bounded draw: a product whose low half falls below 2^64 mod count would favour
    // some characters, so it is drawn again.
    const uint64_t threshold = (0 - count) % count;
    QString result;
    result.reserve(generatedLength);
    while (result.size() < generatedLength) {
        // Eight fresh random bytes per draw, read in the machine's byte order.
        const QByteArray bytes = Crypto::randomBytes(sizeof(uint64_t));
        uint64_t random = 0;
        std::memcpy(&random, bytes.constData(), sizeof random);
        const unsigned __int128 product = static_cast<unsigned __int128>(random) * count;
        if (uint64_t(product) < threshold)
            continue;
        // The high 64 bits of random × count lie in 0 to count - 1 and pick the character.
        result.append(alphabet.at(qsizetype(product >> 64)));
    }
    return result;
}

// Keeps 20 GB free and offers whole GB of the rest, never under 5: 50 GB free gives 30, 22 GB
// gives 2 and so 5, and anything under 21 GB gives 5 at once.
qint64 SetupState::maxCacheGB(qint64 freeBytes)
{
    const qint64 spare = freeBytes - 20'000'000'000;
    if (spare < 1'000'000'000)
        return minCacheGB;
    return std::max(spare / 1'000'000'000, minCacheGB);
}

// Known errors get their fixed text with no detail; other gets the shared text plus the error's
// detail, or no detail when that is empty.
SetupMessage SetupState::message(const ConnectionError &error)
{
    switch (error.value) {
    case ConnectionError::badKeys:
        return {ConnectionError::badKeysText, std::nullopt};
    case ConnectionError::bucketNotFound:
        return {ConnectionError::bucketNotFoundText, std::nullopt};
    case ConnectionError::offline:
        return {ConnectionError::offlineText, std::nullopt};
    case ConnectionError::other:
        break;
    }
    return {connectionOtherText, error.detail.isEmpty() ? std::nullopt : std::optional(error.detail)};
}

// Rethrows to sort the error by type in the order below; any other type becomes the
// unexpected-error text with errorText as detail.
SetupMessage SetupState::message(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SetupFailure &failure) {
        return failure.message;
    } catch (const ConnectionError &connection) {
        return message(connection);
    } catch (const PassphraseNotConfirmed &notConfirmed) {
        return {notConfirmed.message, std::nullopt};
    } catch (const AppModelError &model) {
        return {model.message, std::nullopt};
    } catch (...) {
        return {unexpectedText, errorText(std::current_exception())};
    }
}

// Only the four storage fields are trimmed; the passphrase is kept as typed.
StorageSecrets SetupState::storageSecrets() const
{
    return {m_endpoint.trimmed(), m_bucket.trimmed(), m_accessKeyID.trimmed(), m_secretAccessKey.trimmed()};
}

// Clears the message, then drops what the target invalidates: storage or welcome unsets both
// verifications, passphrase only the passphrase one, later steps keep both.
void SetupState::go(const SetupStep &target)
{
    setError(std::nullopt);
    if (target.kind == SetupStep::storage || target.kind == SetupStep::welcome) {
        m_storageVerified = false;
        m_passphraseVerified = false;
    } else if (target.kind == SetupStep::passphrase) {
        m_passphraseVerified = false;
    }
    update(m_step, target);
}

// back() and finish() read m_existingDrive, while the storage and passphrase steps also carry
// their own existing flag.
void SetupState::chooseNewDrive()
{
    m_existingDrive = false;
    go(SetupStep::storageStep(false));
}

void SetupState::chooseExistingDrive()
{
    m_existingDrive = true;
    go(SetupStep::storageStep(true));
}

// Never while busy or once finish() has begun saving keys; welcome, the Recovery Kit and done have
// no step to go back to.
bool SetupState::canGoBack() const
{
    if (isBusy() || m_finishBegan)
        return false;
    switch (m_step.kind) {
    case SetupStep::storage:
    case SetupStep::passphrase:
    case SetupStep::turnOnDrive:
    case SetupStep::nameAndCache:
        return true;
    case SetupStep::welcome:
    case SetupStep::recoveryKit:
    case SetupStep::done:
        return false;
    }
    return false;
}

// Both later steps return to the passphrase step, whose go() unsets the passphrase verification so
// the check runs again.
void SetupState::back()
{
    if (!canGoBack())
        return;
    switch (m_step.kind) {
    case SetupStep::storage:
        go(SetupStep{});
        break;
    case SetupStep::passphrase:
        go(SetupStep::storageStep(m_step.existing));
        break;
    case SetupStep::turnOnDrive:
    case SetupStep::nameAndCache:
        go(SetupStep::passphraseStep(m_existingDrive));
        break;
    default:
        break;
    }
}

void SetupState::generate()
{
    const QString generated = generatePassphrase();
    setPassphrase(generated);
    setConfirmPassphrase(generated);
    // What the last check said of the fields no longer holds: they are long enough and match.
    using Field = SetupMessage::Field;
    if (m_error && (m_error->field == Field::passphrase || m_error->field == Field::confirmPassphrase))
        setError(std::nullopt);
}

// Returns false while busy, on a kit that does not open, or when the owner went away during
// decoding; true once the kit's keys and passphrase are in the fields.
QCoro::Task<bool> SetupState::applyRecoveryKit()
{
    if (isBusy())
        co_return false;
    setError(std::nullopt);
    setBusy(openingKitBusyText);
    // Copied before the wait, so edits to the fields meanwhile do not change what is decoded.
    const QString code = m_recoveryKitCode;
    const QString passphrase = m_recoveryKitPassphrase;
    std::optional<RecoveryKitPayload> payload;
    std::optional<SetupMessage> failure;
    try {
        payload = co_await whileAlive(QPointer(this),
                                      runInPool([code, passphrase] { return RecoveryKit::decode(code, passphrase); }));
    } catch (const OwnerGone &) {
        // Returns without touching any member, as the object may be gone.
        co_return false;
    } catch (const RecoveryKitError &error) {
        // Only a wrong passphrase marks the passphrase field; every other failure, of this type or
        // any other, is a bad code on the code field.
        failure = error.code == RecoveryKitError::wrongPassphrase
            ? SetupMessage{kitWrongPassphraseText, std::nullopt, SetupMessage::Field::recoveryKitPassphrase}
            : SetupMessage{kitBadFormatText, std::nullopt, SetupMessage::Field::recoveryKitCode};
    } catch (...) {
        failure = SetupMessage{kitBadFormatText, std::nullopt, SetupMessage::Field::recoveryKitCode};
    }
    if (failure) {
        setError(failure);
        setBusy(std::nullopt);
        co_return false;
    }
    // The kit's drive name and token are not applied; the storage step tests the keys next.
    setEndpoint(payload->endpoint);
    setBucket(payload->bucket);
    setAccessKeyID(payload->accessKeyID);
    setSecretAccessKey(payload->secretAccessKey);
    // The kit's own keys are used, so the token entry is switched off; m_storageVerified stays as
    // it was until the storage step tests them.
    setUseCloudflareKey(false);
    setPassphrase(passphrase);
    setStorageEntry(StorageEntry::manual);
    setBusy(std::nullopt);
    co_return true;
}

QCoro::Task<> SetupState::next()
{
    // Ignored while busy. The step coroutines rethrow OwnerGone so it ends here, where nothing on
    // the object is touched any more.
    if (isBusy())
        co_return;
    setError(std::nullopt);
    try {
        switch (m_step.kind) {
        case SetupStep::storage:
            co_await nextFromStorage(m_step.existing);
            break;
        case SetupStep::passphrase:
            co_await nextFromPassphrase(m_step.existing);
            break;
        case SetupStep::recoveryKit:
            closeRecoveryKit();
            break;
        case SetupStep::turnOnDrive:
            co_await nextFromTurnOnDrive();
            break;
        case SetupStep::nameAndCache:
            co_await finish();
            break;
        case SetupStep::welcome:
        case SetupStep::done:
            break;
        }
    } catch (const OwnerGone &) {
        // The window went away; nothing is left to update.
    }
}

QCoro::Task<> SetupState::checkDriveSwitch()
{
    // A poll for the turn-on screen: unlike nextFromTurnOnDrive it sets no busy state and no
    // message when the switch is off.
    if (m_step.kind != SetupStep::turnOnDrive || isBusy())
        co_return;
    bool on = false;
    try {
        on = co_await whileAlive(QPointer(this), m_deps.driveSwitchOn());
    } catch (const OwnerGone &) {
        co_return;
    } catch (...) {
        // An answer that fails counts as off; the screen asks again.
        log.info("Asking whether the drive is switched on failed: %{public}s", causeText());
    }
    // Checked again because the step may have changed during the wait.
    if (on && m_step.kind == SetupStep::turnOnDrive)
        go(SetupStep{SetupStep::nameAndCache});
}

// Only from the kit step; it clears every secret field while endpoint and bucket stay.
void SetupState::closeRecoveryKit()
{
    if (m_step.kind != SetupStep::recoveryKit)
        return;
    update(m_step, SetupStep{SetupStep::done});
    setPassphrase({});
    setConfirmPassphrase({});
    setRecoveryKitPassphrase({});
    setRecoveryKitCode({});
    setSecretAccessKey({});
    setAccessKeyID({});
    setCloudflareKey({});
}

QCoro::Task<> SetupState::nextFromStorage(bool existing)
{
    // Only a token whose derived keys pass the test below is kept for finish() to save.
    m_verifiedCloudflareKey.reset();
    if (!m_useCloudflareKey) {
        if (anyEmpty(storageSecrets())) {
            setError(SetupMessage{missingStorageText, std::nullopt});
            co_return;
        }
        co_await testStorage(existing);
        co_return;
    }

    // The token path needs token, endpoint and bucket; the two keys are derived through the
    // Cloudflare API.
    const QString token = m_cloudflareKey.trimmed();
    const QString endpoint = m_endpoint.trimmed();
    const QString bucket = m_bucket.trimmed();
    if (token.isEmpty() || endpoint.isEmpty() || bucket.isEmpty()) {
        setError(SetupMessage{missingCloudflareKeyText, std::nullopt});
        co_return;
    }
    setBusy(checkingTokenBusyText);
    std::optional<SetupMessage> failure;
    try {
        const StorageSecrets derived = co_await whileAlive(
            QPointer(this),
            CloudflareKey::storageSecrets(token, endpoint, bucket, m_deps.send,
                                          QUrl(QLatin1String(CloudflareKey::apiBase)), this->token()));
        // Endpoint and bucket keep what the user typed.
        setAccessKeyID(derived.accessKeyID);
        setSecretAccessKey(derived.secretAccessKey);
        co_await testStorage(existing);
        // testStorage reports its own failure through setError; only a passing test keeps the
        // token.
        if (m_storageVerified)
            m_verifiedCloudflareKey = token;
    } catch (const OwnerGone &) {
        // Passed on so next() can stop without touching the object.
        throw;
    } catch (const CloudflareKey::Failure &error) {
        failure =
            SetupMessage{error == CloudflareKey::Failure::notCloudflare ? notCloudflareText : unknownCloudflareKeyText,
                         std::nullopt};
    } catch (...) {
        failure = SetupMessage{connectionOtherText, errorText(std::current_exception())};
    }
    if (failure)
        setError(failure);
    setBusy(std::nullopt);
}

QCoro::Task<> SetupState::testStorage(bool existing)
{
    setBusy(testingBusyText);
    // Copied locally, so the connection stays alive across the wait even if this object is
    // destroyed.
    const std::shared_ptr<SetupConnecting> connection = m_deps.connection;
    const std::optional<ConnectionError> failure =
        co_await whileAlive(QPointer(this), connection->testStorage(storageSecrets(), token()));
    if (failure) {
        setError(message(*failure));
    } else {
        go(SetupStep::passphraseStep(existing));
        m_storageVerified = true;
    }
    setBusy(std::nullopt);
}

// A new drive's passphrase needs at least minPassphraseLength graphemes, a matching confirmation
// and the tick, checked in that order with only the first failure shown.
QCoro::Task<> SetupState::nextFromPassphrase(bool existing)
{
    if (!existing) {
        using Field = SetupMessage::Field;
        std::optional<SetupMessage> problem;
        if (Graphemes::count(m_passphrase) < minPassphraseLength)
            problem = SetupMessage{shortPassphraseText, std::nullopt, Field::passphrase};
        else if (m_passphrase != m_confirmPassphrase)
            problem = SetupMessage{mismatchText, std::nullopt, Field::confirmPassphrase};
        else if (!m_acknowledged)
            problem = SetupMessage{mustTickMissingText, std::nullopt, Field::acknowledged};
        if (problem) {
            setError(problem);
            co_return;
        }
    } else if (m_passphrase.isEmpty()) {
        // No length rule: an existing drive's passphrase is whatever it was made with.
        setError(SetupMessage{missingPassphraseText, std::nullopt, SetupMessage::Field::passphrase});
        co_return;
    }
    // Without a passing storage test the passphrase is not checked; the user is sent back to
    // storage.
    if (!m_storageVerified) {
        go(SetupStep::storageStep(existing));
        co_return;
    }

    setBusy(checkingPassphraseBusyText);
    const std::shared_ptr<SetupConnecting> connection = m_deps.connection;
    std::optional<SetupMessage> failure;
    try {
        // The passphrase exactly as typed: never trimmed.
        const PassphraseCheck check =
            co_await whileAlive(QPointer(this), connection->checkPassphrase(m_passphrase, storageSecrets(), token()));
        // A new drive needs an empty bucket (newDrive); an existing one needs the passphrase
        // correct, so newDrive and wrong both fail it.
        if (!existing && check != PassphraseCheck::newDrive)
            failure = SetupMessage{storageNotEmptyText, std::nullopt};
        else if (existing && check == PassphraseCheck::newDrive)
            failure = SetupMessage{storageEmptyText, std::nullopt};
        else if (existing && check == PassphraseCheck::wrong)
            failure = SetupMessage{wrongPassphraseText, std::nullopt, SetupMessage::Field::passphrase};
    } catch (const OwnerGone &) {
        throw;
    } catch (...) {
        // Any other error, ConnectionError included, is worded by message().
        failure = message(std::current_exception());
    }
    if (failure) {
        setError(failure);
    } else {
        go(SetupStep{SetupStep::turnOnDrive});
        m_passphraseVerified = true;
    }
    setBusy(std::nullopt);
}

QCoro::Task<> SetupState::nextFromTurnOnDrive()
{
    // Busy for the whole wait, so a back() meanwhile cannot land on another step. The wait has
    // no text of its own.
    setBusy(QString());
    bool on = false;
    try {
        on = co_await whileAlive(QPointer(this), m_deps.driveSwitchOn());
    } catch (const OwnerGone &) {
        throw;
    } catch (...) {
        // An answer that fails counts as off.
        log.info("Asking whether the drive is switched on failed: %{public}s", causeText());
    }
    setBusy(std::nullopt);
    // Checked after the wait in case the step changed meanwhile; busy is already cleared either
    // way.
    if (m_step.kind != SetupStep::turnOnDrive)
        co_return;
    if (on)
        go(SetupStep{SetupStep::nameAndCache});
    else
        setError(SetupMessage{driveSwitchOffText, std::nullopt});
}

// Prepares only an empty bucket. m_prepareAttempted is set before prepareNewDrive runs, so a retry
// that finds correct because a failed attempt wrote the check object carries on.
QCoro::Task<> SetupState::prepareNewDrive(StorageSecrets secrets, QString passphrase)
{
    const std::shared_ptr<SetupConnecting> connection = m_deps.connection;
    const PassphraseCheck check =
        co_await whileAlive(QPointer(this), connection->checkPassphrase(passphrase, secrets, token()));
    if (check == PassphraseCheck::newDrive) {
        m_prepareAttempted = true;
        co_await whileAlive(QPointer(this), connection->prepareNewDrive(passphrase, secrets, token()));
        co_return;
    }
    // Our own earlier attempt may have written the check object before it failed.
    if (check == PassphraseCheck::correct && m_prepareAttempted)
        co_return;
    // wrong, or correct with no earlier attempt, means the bucket already holds another drive.
    throw SetupFailure{{storageNotEmptyText, std::nullopt}};
}

// A failed organise or start reruns the keys stage on the next call, since m_started is still
// false; a failed kit remakes only the kit.
QCoro::Task<> SetupState::finish()
{
    const QString name = m_driveName.trimmed();
    if (name.isEmpty()) {
        setError(SetupMessage{missingNameText, std::nullopt});
        co_return;
    }
    if (name.contains(u'/') || name.contains(u':')) {
        setError(SetupMessage{badNameText, std::nullopt});
        co_return;
    }
    if (!m_storageVerified || !m_passphraseVerified) {
        go(SetupStep::storageStep(m_existingDrive));
        co_return;
    }

    const bool existing = m_existingDrive;
    const StorageSecrets secrets = storageSecrets();
    const QString passphrase = m_passphrase;
    const DriveSettings settings{
        .driveName = name,
        .cacheGB = std::min(m_maxCacheGB, std::max(m_cacheGB, minCacheGB)),
        .deviceID = m_deviceID,
        .deviceName = m_deps.deviceName,
        .startAtLogin = true,
    };
    const std::shared_ptr<SetupConnecting> connection = m_deps.connection;
    const std::shared_ptr<SecretStoring> store = m_deps.secrets;

    std::exception_ptr failure;
    try {
        if (!m_started) {
            m_finishBegan = true; // from here on there is no way back
            setBusy(savingKeysBusyText);
            // A stage of its own, so that a quit or a closed window can stop it and it still
            // cleans up.
            m_keysStage = TaskHandle<>::start([store, secrets, passphrase, cloudflareKey = m_verifiedCloudflareKey,
                                               saveSettings = m_deps.saveSettings, settings](CancelToken stageToken) {
                return saveKeysAndSettings(store, secrets, passphrase, cloudflareKey, saveSettings, settings,
                                           stageToken);
            });
            std::exception_ptr stageFailure;
            try {
                co_await whileAlive(QPointer(this), m_keysStage.result());
            } catch (const OwnerGone &) {
                throw;
            } catch (...) {
                stageFailure = std::current_exception();
            }
            if (stageFailure)
                std::rethrow_exception(stageFailure);
            // Set only once keys and settings are saved; driveStarted() needs it.
            m_savedSettings = settings;
        }
        if (!m_organised) {
            // Recorded first, so start-up finishes the step if this one does not.
            m_deps.setOrganisePending(existing ? OrganiseKind::existingDrive : OrganiseKind::newDrive);
            if (existing) {
                setBusy(organisingText);
                co_await whileAlive(QPointer(this), connection->migrateRootIntoDrive(passphrase, secrets, token()));
            } else {
                setBusy(settingUpBusyText);
                co_await prepareNewDrive(secrets, passphrase);
            }
            // Cleared only on success, so a failure leaves the pending mark for start-up.
            m_deps.setOrganisePending(std::nullopt);
            m_organised = true;
        }
        if (!m_started) {
            setBusy(startingBusyText);
            co_await whileAlive(QPointer(this), m_deps.startDrive());
            markStarted();
        }
        // Runs on every pass, so a failed kit is retried without redoing earlier stages.
        co_await makeRecoveryKit(secrets, passphrase, name);
    } catch (const OwnerGone &) {
        throw;
    } catch (const CancelledError &) {
        // Stopped for a quit: nobody is left to read a message.
        log.info("The finish was stopped before the settings were saved");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        setError(message(failure));
    // Reached on every outcome except OwnerGone, which skips it.
    setBusy(std::nullopt);
}

QCoro::Task<> SetupState::driveStarted()
{
    // Only a finish that stopped at its own start waits for this; one still running gets there itself.
    if (m_step.kind != SetupStep::nameAndCache || !m_savedSettings || m_started || isBusy())
        co_return;
    // The launch that started the drive has organised it first.
    m_organised = true;
    markStarted();
    setError(std::nullopt);
    std::exception_ptr failure;
    try {
        // Uses the fields still on screen and the saved drive name.
        co_await makeRecoveryKit(storageSecrets(), m_passphrase, m_savedSettings->driveName);
    } catch (const OwnerGone &) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        setError(message(failure));
    setBusy(std::nullopt);
}

void SetupState::markStarted()
{
    m_started = true;
    // A failure to enable start at login leaves a note; success clears any earlier one.
    update(m_loginNote, m_deps.enableStartAtLogin() ? std::nullopt : std::optional(loginFailedText));
}

// Leaves the busy state set for the callers to clear; the code is encoded on the pool and then
// shown as the Recovery Kit step.
QCoro::Task<> SetupState::makeRecoveryKit(StorageSecrets secrets, QString passphrase, QString name)
{
    setBusy(makingKitBusyText);
    const RecoveryKitPayload payload = RecoveryKitPayload::make(secrets, name);
    const QString code = co_await whileAlive(
        QPointer(this), runInPool([payload, passphrase] { return RecoveryKit::encode(payload, passphrase); }));
    update(m_step, SetupStep::recoveryKitStep(code));
}

// Works only from its arguments. Keys go first, then the token; the settings are saved only when
// both succeed and no stop was asked for.
QCoro::Task<> SetupState::saveKeysAndSettings(std::shared_ptr<SecretStoring> store, StorageSecrets secrets,
                                              QString passphrase, std::optional<QString> cloudflareKey,
                                              std::function<void(const DriveSettings &)> saveSettings,
                                              DriveSettings settings, CancelToken token)
{
    std::exception_ptr keysFailure;
    try {
        co_await store->save(secrets, passphrase);
        if (cloudflareKey)
            co_await store->saveCloudflareKey(*cloudflareKey);
    } catch (...) {
        keysFailure = std::current_exception();
    }
    // A save under way cannot be taken back, so it is undone once it has ended.
    if (token.stop_requested()) {
        try {
            co_await store->deleteAll();
            log.notice("Removed the keys of a finish stopped before the settings were saved");
        } catch (...) {
            log.error("Removing the keys of a stopped finish failed: %{public}s", causeText());
        }
        throw CancelledError();
    }
    // The settings are then not written, so no saved drive points at keys that are not there.
    if (keysFailure)
        throw SetupFailure{{keysNotSavedText, errorText(keysFailure)}};
    saveSettings(settings);
}

// Cancels the keys stage and, unless it has finished, waits on its end, bounded by the caller's
// token, which is checked before and after the wait.
QCoro::Task<> SetupState::stopFinish(CancelToken token)
{
    m_keysStage.cancel();
    if (m_keysStage.isFinished())
        co_return;
    checkCancelled(token);
    // The stage itself is awaited, not this object: a window closed meanwhile takes this object
    // away, and the stage goes on removing the keys it stored.
    co_await endedBefore(m_keysStage.ended(), token);
    checkCancelled(token);
}

} // namespace DriveCore
