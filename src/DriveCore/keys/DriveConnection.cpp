/*
 * Runs the rclone program to reach the storage and the encrypted remote on it, and turns failed
 * runs into ConnectionError cases with user-facing text. Each command goes through run(), which
 * checks cancellation before and after the child runs and throws for a child killed by a signal.
 * Callers read the exit status and pass any failure to failedCommand, which removes the storage
 * keys from the error text and then sorts it by known fragments. checkPassphrase first looks for
 * the check file (readCheck), falls back to comparing listings and reading one byte of a file, and
 * writes the check file once the passphrase proves right. migrateRootIntoDrive moves only after
 * that check file matches.
 */
#include "DriveCore/keys/DriveConnection.h"

#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/support/Graphemes.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>

namespace DriveCore {

namespace {

// environment() removes every key with basePrefix and takes them again from baseEnvironment; keys
// with cryptPrefix are removed when no passphrase is given.
const QString basePrefix = QStringLiteral("RCLONE_CONFIG_DRIVE_");
const QString cryptPrefix = QStringLiteral("RCLONE_CONFIG_DRIVECRYPT_");
// redact() puts this in place of each non-empty storage key found in error text, so neither
// classification nor the detail shown ever carries a key.
const QString redacted = QStringLiteral("<redacted>");

// rclone's exit status for a folder that does not exist.
constexpr int32_t directoryNotFound = 3;

// All fragments are lower case because classify() matches them against the lower-cased error text.
// It tries this list first, then bucketFragments, then offlineFragments, so text matching several
// lists takes the first case.
const std::array<QLatin1String, 8> badKeysFragments{
    QLatin1String("signaturedoesnotmatch"), QLatin1String("invalidaccesskeyid"),    QLatin1String("accessdenied"),
    QLatin1String("statuscode: 403"),       QLatin1String("status code: 403"),      QLatin1String("403 forbidden"),
    QLatin1String("unauthorized"),          QLatin1String("credential access key"),
};
const std::array<QLatin1String, 2> bucketFragments{QLatin1String("nosuchbucket"), QLatin1String("directory not found")};
// Matching these classifies the failure as offline, unless a bad-key or bucket fragment matched
// first.
const std::array<QLatin1String, 9> offlineFragments{
    QLatin1String("no such host"),       QLatin1String("dial tcp"),         QLatin1String("network is unreachable"),
    QLatin1String("connection refused"), QLatin1String("i/o timeout"),      QLatin1String("tls handshake timeout"),
    QLatin1String("no route to host"),   QLatin1String("connection reset"), QLatin1String("server misbehaving"),
};
// isDecryptionFailure() matches these against the text as given, without lower-casing.
const std::array<QLatin1String, 4> decryptionFragments{
    QLatin1String("failed to authenticate decrypted block"),
    QLatin1String("bad password"),
    QLatin1String("not an encrypted file"),
    QLatin1String("file is too short to be encrypted"),
};

// Names at the top of the encrypted remote that belong to the drive, not to an older layout.
const std::array<QLatin1String, 3> drivesOwnNames{QLatin1String(DriveLayout::filesFolder),
                                                  QLatin1String(DriveLayout::trashFolder),
                                                  QLatin1String(DriveLayout::metaFolder)};

// Stops at the first fragment found; an empty array gives false.
template<size_t N>
bool containsAny(const QString &text, const std::array<QLatin1String, N> &fragments)
{
    for (const QLatin1String &fragment : fragments) {
        if (text.contains(fragment))
            return true;
    }
    return false;
}

// Strips only spaces and tabs from both ends, so " \tFailed: x  " becomes "Failed: x" while a
// trailing carriage return is kept.
QString trimSpacesAndTabs(const QString &line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && (line[start] == u' ' || line[start] == u'\t'))
        ++start;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.mid(start, end - start);
}

// The last line that reports an error, else the last line, cut to 300 characters.
QString detailOf(const QString &text)
{
    // Blank lines are dropped, so text made only of newlines gives an empty detail.
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return {};
    QString chosen = trimSpacesAndTabs(lines.last());
    // Walks from the last line back so the latest error line wins; "ERROR" is matched
    // case-sensitively anywhere, "Failed" only at the start. For lines "a", "x ERROR y", "Failed
    // z", "done" the detail is "Failed z"; with no such line it stays "done".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const QString line = trimSpacesAndTabs(*it);
        if (line.contains(QLatin1String("ERROR")) || line.startsWith(QLatin1String("Failed"))) {
            chosen = line;
            break;
        }
    }
    return Graphemes::prefix(chosen, 300);
}

// Skipping empty parts means a trailing newline adds no entry, so an output of only newlines gives
// an empty list.
QStringList outputLines(const QByteArray &output)
{
    return QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
}

// An empty path gives the root of the encrypted remote, "<remote>:", as list(cryptPath({})) uses.
QString cryptPath(const QString &path)
{
    return QLatin1String(DriveLayout::cryptRemote) + u':' + path;
}

QString checkPath()
{
    return cryptPath(QLatin1String(DriveLayout::metaFolder) + QStringLiteral("/check"));
}

// "<stem> (n)<ext>"; a folder's name has no extension, nor has a name whose only dot leads.
QString numberedName(const QString &name, bool isDir, int number)
{
    // lastIndexOf picks the last dot, so "a.tar.gz" numbers as "a.tar (2).gz".
    const qsizetype dot = name.lastIndexOf(u'.');
    // For "photo.jpg" with number 2, dot is 5 and the result is "photo (2).jpg"; ".bashrc" (dot 0)
    // gives ".bashrc (2)", "notes." (dot last) gives "notes. (2)", and a folder "a.b" gives "a.b
    // (2)".
    const bool hasExtension = !isDir && dot > 0 && dot < name.size() - 1;
    const QString stem = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    return QStringLiteral("%1 (%2)%3").arg(stem).arg(number).arg(extension);
}

} // namespace

namespace {

// Only the other case appends the detail; the named cases have fixed text.
QString messageFor(ConnectionError::Case value, const QString &detail)
{
    switch (value) {
    case ConnectionError::badKeys:
        return ConnectionError::badKeysText;
    case ConnectionError::bucketNotFound:
        return ConnectionError::bucketNotFoundText;
    case ConnectionError::offline:
        return ConnectionError::offlineText;
    case ConnectionError::other:
        break;
    }
    return ConnectionError::otherText + detail;
}

} // namespace

// The detail is kept only for other, so a detail passed with any named case is dropped and never
// shown or compared.
ConnectionError::ConnectionError(Case value, QString detail)
    : std::runtime_error(messageFor(value, detail).toStdString()), value(value),
      detail(value == other ? std::move(detail) : QString())
{
}

// Matching uses the lower-cased copy, but the detail comes from the original text so its case is
// kept.
ConnectionError ConnectionError::classify(const QString &stderrText)
{
    const QString lower = stderrText.toLower();
    if (containsAny(lower, badKeysFragments))
        return ConnectionError(badKeys);
    if (containsAny(lower, bucketFragments))
        return ConnectionError(bucketNotFound);
    if (containsAny(lower, offlineFragments))
        return ConnectionError(offline);
    return ConnectionError(other, detailOf(stderrText));
}

// Empty keys are skipped; each non-empty one is replaced wherever it occurs, matching case
// exactly.
QString ConnectionError::redact(QString text, const StorageSecrets &secrets)
{
    for (const QString &secret : {secrets.accessKeyID, secrets.secretAccessKey}) {
        if (!secret.isEmpty())
            text.replace(secret, redacted, Qt::CaseSensitive);
    }
    return text;
}

// The signal is checked first because a killed helper's error text says nothing about the storage;
// redaction comes before classify so the kept detail is already clean.
ConnectionError ConnectionError::failedCommand(const RcloneResult &result, const StorageSecrets &secrets)
{
    if (result.signal != 0)
        return endedBySignal(result.signal);
    return classify(redact(result.stderrText(), secrets));
}

// Same as the RcloneResult form, reading the streamed run's tail as the error text.
ConnectionError ConnectionError::failedCommand(const ProcessRunner::StreamResult &result, const StorageSecrets &secrets)
{
    if (result.signal != 0)
        return endedBySignal(result.signal);
    return classify(redact(result.tail, secrets));
}

ConnectionError ConnectionError::endedBySignal(int32_t signal)
{
    // What a dying program wrote says nothing about the storage.
    return ConnectionError(
        other, QStringLiteral("The storage helper was stopped by %1.").arg(ProcessRunner::signalText(signal)));
}

QString ConnectionError::message() const
{
    return messageFor(value, detail);
}

// Compares only case and detail; the message is derived from them.
bool ConnectionError::operator==(const ConnectionError &other) const
{
    return value == other.value && detail == other.detail;
}

// baseEnvironment starts as s3Environment, which environment() calls to get the base-remote keys.
DriveConnection::DriveConnection(QString rclone) : rclone(std::move(rclone)), baseEnvironment(&s3Environment) {}

// Builds the full environment with no passphrase and keeps only the keys of the base remote.
Environment DriveConnection::s3Environment(const StorageSecrets &secrets)
{
    Environment base;
    const Environment full = RcloneCommand::environment(secrets, QString());
    for (auto it = full.begin(); it != full.end(); ++it) {
        if (it.key().startsWith(basePrefix))
            base.insert(it.key(), it.value());
    }
    return base;
}

Environment DriveConnection::environment(const StorageSecrets &secrets,
                                         const std::optional<QString> &obscuredPassphrase) const
{
    // A missing passphrase is passed as an empty string here; its crypt keys are removed just
    // below.
    Environment result = RcloneCommand::environment(secrets, obscuredPassphrase.value_or(QString()));
    for (auto it = result.begin(); it != result.end();) {
        // Without a passphrase the encrypted remote is left unconfigured, so only the base remote
        // can be reached, as testStorage() and the plain listing need.
        const bool drop = it.key().startsWith(basePrefix) || (!obscuredPassphrase && it.key().startsWith(cryptPrefix));
        it = drop ? result.erase(it) : std::next(it);
    }
    const Environment base = baseEnvironment(secrets);
    // Re-filtered by prefix, so whatever baseEnvironment returns can only add base-remote keys.
    for (auto it = base.begin(); it != base.end(); ++it) {
        if (it.key().startsWith(basePrefix))
            result.insert(it.key(), it.value());
    }
    return result;
}

// Expects "size<TAB>name" lines as list() requests them; "1024\tphoto.jpg" gives a file of 1024
// bytes, "docs/" after the tab gives folder "docs", and a size that does not parse becomes -1.
QList<DriveConnection::Entry> DriveConnection::parseListing(const QByteArray &output)
{
    QList<Entry> entries;
    for (const QByteArray &bytes : output.split('\n')) {
        // Under a wrong passphrase about one name in 256 decrypts by chance, to bytes that
        // are almost never text: such a name is not one the drive holds.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        const QString line = decoder(bytes);
        if (decoder.hasError())
            continue;
        // The first tab splits, so a name holding a tab keeps it; lines without a tab, such as the
        // empty one after a final newline, are skipped.
        const qsizetype tab = line.indexOf(u'\t');
        if (tab < 0)
            continue;
        Entry entry;
        entry.name = line.mid(tab + 1);
        if (entry.name.endsWith(u'/')) {
            entry.isDir = true;
            entry.name.chop(1);
        }
        bool ok = false;
        const qint64 size = line.left(tab).toLongLong(&ok);
        entry.size = ok ? size : -1;
        entries.append(entry);
    }
    return entries;
}

// A cat or read that failed with one of these messages means the passphrase does not open the
// file, rather than a storage failure.
bool DriveConnection::isDecryptionFailure(const QString &text)
{
    return containsAny(text, decryptionFragments);
}

QCoro::Task<RcloneResult> DriveConnection::run(QStringList arguments, Environment environment,
                                               std::optional<QByteArray> input, CancelToken token) const
{
    // A token already cancelled ends the call before any child is started.
    checkCancelled(token);
    RcloneResult result =
        co_await ProcessRunner::run(rclone, std::move(arguments), std::move(environment), std::move(input), token);
    // The runner interrupts the child and still returns its result; a cancelled operation ends.
    checkCancelled(token);
    // No status to read (the signal's number would pass for one), nor an error text to trust.
    if (result.signal != 0)
        throw ConnectionError::endedBySignal(result.signal);
    co_return result;
}

// Lists the top level of the bucket with few retries and short time-outs. Gives none on success
// and the error otherwise; launch failures and signals are returned, while a cancellation from
// run() is not caught and still throws.
QCoro::Task<std::optional<ConnectionError>> DriveConnection::testStorage(StorageSecrets secrets, CancelToken token)
{
    const QStringList arguments{
        QStringLiteral("lsf"),
        QLatin1String(DriveLayout::remote) + u':' + secrets.bucket,
        QStringLiteral("--max-depth"),
        QStringLiteral("1"),
        QStringLiteral("--retries"),
        QStringLiteral("1"),
        QStringLiteral("--low-level-retries"),
        QStringLiteral("2"),
        QStringLiteral("--contimeout"),
        QStringLiteral("15s"),
        QStringLiteral("--timeout"),
        QStringLiteral("30s"),
    };
    RcloneResult result;
    try {
        // No passphrase: only the base remote is configured for this run.
        result = co_await run(arguments, environment(secrets, std::nullopt), std::nullopt, token);
    } catch (const ProcessRunner::LaunchError &) {
        co_return ConnectionError(ConnectionError::other, startFailedText);
    } catch (const ConnectionError &signalled) {
        co_return signalled;
    }
    if (result.status == 0)
        co_return std::nullopt;
    co_return ConnectionError::failedCommand(result, secrets);
}

QCoro::Task<QList<DriveConnection::Entry>>
DriveConnection::list(QString remote, StorageSecrets secrets, std::optional<QString> obscured, CancelToken token) const
{
    // The "sp" format with a tab separator yields the "size<TAB>name" lines parseListing() reads.
    const QStringList arguments{QStringLiteral("lsf"),         remote,
                                QStringLiteral("--max-depth"), QStringLiteral("1"),
                                QStringLiteral("--format"),    QStringLiteral("sp"),
                                QStringLiteral("--separator"), QStringLiteral("\t")};
    const RcloneResult result = co_await run(arguments, environment(secrets, obscured), std::nullopt, token);
    if (result.status != 0)
        throw ConnectionError::failedCommand(result, secrets);
    co_return parseListing(result.stdoutBytes);
}

QCoro::Task<DriveConnection::CheckState> DriveConnection::readCheck(StorageSecrets secrets, QString obscured,
                                                                    CancelToken token) const
{
    // One environment serves both the listing and the read.
    const Environment env = environment(secrets, obscured);
    const RcloneResult listing =
        co_await run({QStringLiteral("lsf"), cryptPath(QLatin1String(DriveLayout::metaFolder)),
                      QStringLiteral("--files-only"), QStringLiteral("--max-depth"), QStringLiteral("1")},
                     env, std::nullopt, token);
    // Exit status 3 means the meta folder does not exist, hence no check file.
    if (listing.status == directoryNotFound)
        co_return CheckState::absent;
    if (listing.status != 0)
        throw ConnectionError::failedCommand(listing, secrets);
    // Listing first separates a missing check file from an unreadable one, which the cat below
    // cannot tell apart.
    if (!outputLines(listing.stdoutBytes).contains(QStringLiteral("check")))
        co_return CheckState::absent;

    const RcloneResult read = co_await run({QStringLiteral("cat"), checkPath()}, env, std::nullopt, token);
    if (read.status != 0) {
        // The check file exists but does not decrypt: another passphrase wrote it.
        if (isDecryptionFailure(read.stderrText()))
            co_return CheckState::differs;
        throw ConnectionError::failedCommand(read, secrets);
    }
    // Surrounding whitespace is trimmed before comparing the text with checkContent.
    co_return QString::fromUtf8(read.stdoutBytes).trimmed() == QString::fromLatin1(checkContent) ? CheckState::matches
                                                                                                 : CheckState::differs;
}

QCoro::Task<> DriveConnection::writeCheck(StorageSecrets secrets, QString obscured, CancelToken token) const
{
    // rcat writes checkContent from standard input to the check path, replacing any file there.
    const RcloneResult result =
        co_await run({QStringLiteral("rcat"), checkPath()}, environment(secrets, obscured), checkContent, token);
    if (result.status != 0)
        throw ConnectionError::failedCommand(result, secrets);
}

QCoro::Task<PassphraseCheck> DriveConnection::checkPassphrase(QString passphrase, StorageSecrets secrets,
                                                              CancelToken token)
{
    const QString obscured = RcloneCommand::obscure(passphrase);
    switch (co_await readCheck(secrets, obscured, token)) {
    case CheckState::matches:
        co_return PassphraseCheck::correct;
    case CheckState::differs:
        co_return PassphraseCheck::wrong;
    case CheckState::absent:
        break;
    }

    // Reached only when no check file exists.
    const QList<Entry> base =
        co_await list(QLatin1String(DriveLayout::remote) + u':' + secrets.bucket, secrets, std::nullopt, token);
    // An empty bucket holds no drive yet, so any passphrase may start one.
    if (base.isEmpty())
        co_return PassphraseCheck::newDrive;
    // Names that do not decrypt under this passphrase are left out of this listing.
    const QList<Entry> decrypted = co_await list(cryptPath({}), secrets, obscured, token);
    if (decrypted.isEmpty())
        co_return PassphraseCheck::wrong;

    // Size at least 1 excludes empty files, which have nothing to decrypt, and entries whose size
    // was unknown (-1).
    const auto file = std::find_if(decrypted.begin(), decrypted.end(),
                                   [](const Entry &entry) { return !entry.isDir && entry.size >= 1; });
    if (file == decrypted.end()) {
        // Only folders and empty files: nothing to decrypt, so compare what each listing sees.
        if (decrypted.size() != base.size())
            co_return PassphraseCheck::wrong;
        co_await writeCheck(secrets, obscured, token);
        co_return PassphraseCheck::correct;
    }
    // One byte is enough to make the engine decrypt the start of the file; a wrong passphrase then
    // fails with a decryption error.
    const RcloneResult read =
        co_await run({QStringLiteral("cat"), QStringLiteral("--head"), QStringLiteral("1"), cryptPath(file->name)},
                     environment(secrets, obscured), std::nullopt, token);
    if (read.status == 0) {
        co_await writeCheck(secrets, obscured, token);
        co_return PassphraseCheck::correct;
    }
    if (isDecryptionFailure(read.stderrText()))
        co_return PassphraseCheck::wrong;
    // Neither success nor a decryption error: a storage failure, classified like any other.
    throw ConnectionError::failedCommand(read, secrets);
}

// Writes the check file without looking at what the bucket already holds.
QCoro::Task<> DriveConnection::prepareNewDrive(QString passphrase, StorageSecrets secrets, CancelToken token)
{
    const QString obscured = RcloneCommand::obscure(passphrase);
    co_await writeCheck(secrets, obscured, token);
}

QCoro::Task<QString> DriveConnection::freeNameInDrive(Entry entry, StorageSecrets secrets, QString obscured,
                                                      CancelToken token) const
{
    const Environment env = environment(secrets, obscured);
    // Tries the entry's own name, then "name (2)", "name (3)" and so on until one is free or a run
    // fails; for "a.txt" already taken the next try is "a (2).txt".
    for (int number = 1;; ++number) {
        const QString name = number == 1 ? entry.name : numberedName(entry.name, entry.isDir, number);
        // A file lists itself and a folder its contents; on object storage a folder without
        // contents does not exist, so nothing listed means the name is free.
        const RcloneResult result =
            co_await run({QStringLiteral("lsf"), cryptPath(QLatin1String(DriveLayout::filesFolder) + u'/' + name),
                          QStringLiteral("--max-depth"), QStringLiteral("1")},
                         env, std::nullopt, token);
        // Exit status 3: nothing exists at that path, so the name is free.
        if (result.status == directoryNotFound)
            co_return name;
        if (result.status != 0)
            throw ConnectionError::failedCommand(result, secrets);
        if (outputLines(result.stdoutBytes).isEmpty())
            co_return name;
    }
}

QCoro::Task<qint64> DriveConnection::migrateRootIntoDrive(QString passphrase, StorageSecrets secrets, CancelToken token)
{
    const QString obscured = RcloneCommand::obscure(passphrase);
    // Only a passphrase already confirmed by the check file may move data, so nothing is moved
    // under a wrong one.
    if (co_await readCheck(secrets, obscured, token) != CheckState::matches)
        throw PassphraseNotConfirmed();

    QList<Entry> entries = co_await list(cryptPath({}), secrets, obscured, token);
    // The drive's own top-level folders stay where they are; everything else counts as older
    // layout to move into the files folder.
    entries.removeIf([](const Entry &entry) {
        return std::find(drivesOwnNames.begin(), drivesOwnNames.end(), entry.name) != drivesOwnNames.end();
    });

    const Environment env = environment(secrets, obscured);
    qint64 moved = 0;
    for (const Entry &entry : entries) {
        // Never over an entry already in Drive: moving onto it would merge or overwrite.
        const QString target = co_await freeNameInDrive(entry, secrets, obscured, token);
        const QString destination = cryptPath(QLatin1String(DriveLayout::filesFolder) + u'/' + target);
        // A folder is moved by content into the destination, removing emptied source folders; a
        // file is renamed straight to the destination path.
        const QStringList arguments = entry.isDir
            ? QStringList{QStringLiteral("move"), cryptPath(entry.name), destination,
                          QStringLiteral("--delete-empty-src-dirs")}
            : QStringList{QStringLiteral("moveto"), cryptPath(entry.name), destination};
        const RcloneResult result = co_await run(arguments, env, std::nullopt, token);
        // A failure stops the loop; entries moved before it stay moved.
        if (result.status != 0)
            throw ConnectionError::failedCommand(result, secrets);
        // Counts top-level entries moved, not the files inside moved folders.
        ++moved;
    }
    co_return moved;
}

} // namespace DriveCore
