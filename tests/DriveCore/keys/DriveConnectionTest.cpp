// The storage connection's rules, with a stand-in program where the real engine cannot be made
// to say something; DriveConnectionS3Test runs the real engine.
#include "DriveCore/keys/DriveConnection.h"

#include "DriveCore/engine/RcloneCommand.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;

namespace {

// The access key and secret reappear verbatim in the stderr texts below, so the redaction tests
// can check that every occurrence is replaced. The fields are, in order, endpoint, bucket, access
// key ID and secret access key.
const StorageSecrets secrets{QStringLiteral("https://example.test"), QStringLiteral("photos"),
                             QStringLiteral("AKIDEXAMPLE"), QStringLiteral("wJalrXUtnFEMI/K7MDENG")};

// The groups are checked in a fixed priority: bad keys, then a missing bucket, then offline.
// Position in the text does not matter, so an offline line followed by AccessDenied is still bad
// keys. The mixed-case SignatureDoesNotMatch row requires that fragment to match regardless of
// case. When no group matches, the detail is the last error-reporting line, such as an ERROR or
// "Failed to" line, with surrounding whitespace trimmed. If no line reports an error, the detail
// is the last non-empty line. Empty stderr gives an empty detail.
TEST(ConnectionError, ClassifiesByTheFirstMatchingGroup)
{
    // Holds the raw stderr text and the result classify must give; the loop turns the text into a
    // QString with fromUtf8.
    struct Case {
        const char *stderrText;
        ConnectionError expected;
    };
    const std::vector<Case> cases{
        {"ERROR : SignatureDoesNotMatch: bad", ConnectionError(ConnectionError::badKeys)},
        {"failed: SIGNATUREdoesNOTmatch", ConnectionError(ConnectionError::badKeys)},
        {"InvalidAccessKeyId: nope\n\tstatus code: 403, request id:", ConnectionError(ConnectionError::badKeys)},
        {"AccessDenied", ConnectionError(ConnectionError::badKeys)},
        {"HTTP 403 Forbidden", ConnectionError(ConnectionError::badKeys)},
        {"401 Unauthorized", ConnectionError(ConnectionError::badKeys)},
        {"error listing: directory not found", ConnectionError(ConnectionError::bucketNotFound)},
        {"NoSuchBucket: The specified bucket does not exist", ConnectionError(ConnectionError::bucketNotFound)},
        {"dial tcp: lookup x.example: no such host", ConnectionError(ConnectionError::offline)},
        {"connect: connection refused", ConnectionError(ConnectionError::offline)},
        {"read: connection reset by peer", ConnectionError(ConnectionError::offline)},
        {"net/http: TLS handshake timeout", ConnectionError(ConnectionError::offline)},
        // Bad keys come first, whatever else the text holds.
        {"dial tcp 1.2.3.4: i/o timeout\nAccessDenied", ConnectionError(ConnectionError::badKeys)},
        {"NoSuchBucket after connection refused", ConnectionError(ConnectionError::bucketNotFound)},
        // Otherwise the last line that reports an error, trimmed.
        {"NOTICE: one\n  2024/01/01 ERROR : the real problem \t\nNOTICE: after\n",
         ConnectionError(ConnectionError::other, QStringLiteral("2024/01/01 ERROR : the real problem"))},
        {"something\nFailed to lsf: x\nlast words",
         ConnectionError(ConnectionError::other, QStringLiteral("Failed to lsf: x"))},
        {"just\nthe last line\n\n", ConnectionError(ConnectionError::other, QStringLiteral("the last line"))},
        {"", ConnectionError(ConnectionError::other, QString())},
    };
    // The loop has no SCOPED_TRACE, so the stderr text is streamed into each expectation to show
    // which row failed.
    for (const Case &c : cases) {
        const ConnectionError classified = ConnectionError::classify(QString::fromUtf8(c.stderrText));
        EXPECT_EQ(classified.value, c.expected.value) << c.stderrText;
        // Both the kind and the detail must match, so a right kind with a wrongly cut or untrimmed
        // line still fails.
        EXPECT_EQ(classified.detail, c.expected.detail) << c.stderrText;
    }
}

// For the other kind, the message ends in a colon and a space, so with an empty detail nothing
// follows the prefix. what() gives the same text as message().
TEST(ConnectionError, MessagesAndTheCutDetail)
{
    EXPECT_EQ(ConnectionError(ConnectionError::badKeys).message(),
              QStringLiteral("Those storage keys didn't work. Check the Access Key ID and Secret Access Key."));
    EXPECT_EQ(ConnectionError(ConnectionError::bucketNotFound).message(),
              QStringLiteral("That bucket wasn't found. Check the bucket name."));
    EXPECT_EQ(ConnectionError(ConnectionError::offline).message(),
              QStringLiteral("Couldn't reach the storage. Check your internet connection."));
    EXPECT_EQ(ConnectionError(ConnectionError::other).message(),
              QStringLiteral("Something went wrong talking to the storage: "));
    EXPECT_STREQ(ConnectionError(ConnectionError::offline).what(),
                 "Couldn't reach the storage. Check your internet connection.");

    // 300 user-perceived characters: an accent written as a combining mark is not cut off.
    const QString long310 =
        QStringLiteral("ERROR ") + QString(293, u'x') + QStringLiteral("e\u0301") + QString(10, u'y');
    // The input has 311 UTF-16 units: 6 for "ERROR ", 293 x's, 2 for e plus its combining acute,
    // and 10 y's. As user-perceived characters, "ERROR " and the x's make 299, and the accented e
    // is the 300th. The cut therefore keeps 301 units, including the whole accent, and drops the
    // y's. The single line matches no group, so it becomes an other error.
    const ConnectionError cut = ConnectionError::classify(long310);
    EXPECT_EQ(cut.detail, long310.left(301)) << "299 plain characters and one accented e";
}

TEST(ConnectionError, RedactsBothKeysBeforeClassifying)
{
    // The secret appears twice, so the test sees every occurrence replaced, not just the first;
    // the trailing newline is trimmed from the resulting detail.
    const RcloneResult result{
        1, {}, "ERROR : key AKIDEXAMPLE with secret wJalrXUtnFEMI/K7MDENG, again wJalrXUtnFEMI/K7MDENG\n"};
    // failedCommand redacts both keys from the command's stderr before classifying it, so the
    // detail never holds either key.
    const ConnectionError error = ConnectionError::failedCommand(result, secrets);
    EXPECT_EQ(error.detail, QStringLiteral("ERROR : key <redacted> with secret <redacted>, again <redacted>"));
    // Checking the user-facing message, not just the detail, covers the text that combines the
    // prefix and the detail.
    EXPECT_FALSE(error.message().contains(secrets.secretAccessKey));
    // Exact and case-sensitive; empty values are not searched for.
    EXPECT_EQ(ConnectionError::redact(QStringLiteral("akidexample AKIDEXAMPLE"), secrets),
              QStringLiteral("akidexample <redacted>"));
    EXPECT_EQ(ConnectionError::redact(QStringLiteral("abc"), StorageSecrets{}), QStringLiteral("abc"));
    // Equality compares the detail as well as the kind: the same kind with details "a" and "b" is
    // unequal.
    EXPECT_EQ(ConnectionError(ConnectionError::other, QStringLiteral("a")),
              ConnectionError(ConnectionError::other, QStringLiteral("a")));
    EXPECT_FALSE(ConnectionError(ConnectionError::other, QStringLiteral("a"))
                 == ConnectionError(ConnectionError::other, QStringLiteral("b")));
}

// Only the environment is built here; the program path just lets the connection be constructed.
TEST(DriveConnection, EnvironmentLeavesTheEncryptedRemoteOutWithoutAPassphrase)
{
    const DriveConnection connection(QStringLiteral("/bin/true"));
    // The reference environment, built with a passphrase, from which the connection's own output
    // is compared in both cases.
    const Environment designed = RcloneCommand::environment(secrets, QStringLiteral("obscured"));

    const Environment withPassphrase = connection.environment(secrets, QStringLiteral("obscured"));
    EXPECT_EQ(withPassphrase, designed);

    // Without a passphrase, each RCLONE_CONFIG_DRIVECRYPT_ variable is dropped and every other
    // variable keeps the exact value from the reference.
    const Environment without = connection.environment(secrets, std::nullopt);
    for (auto it = designed.begin(); it != designed.end(); ++it) {
        if (it.key().startsWith(QLatin1String("RCLONE_CONFIG_DRIVECRYPT_")))
            EXPECT_FALSE(without.contains(it.key())) << it.key().toStdString();
        else
            EXPECT_EQ(without.value(it.key()), it.value()) << it.key().toStdString();
    }
    // Even without the encrypted remote, the configuration still points at /dev/null.
    EXPECT_EQ(without.value(QStringLiteral("RCLONE_CONFIG")), QStringLiteral("/dev/null"));

    // The base remote can point elsewhere; only its own entries are taken.
    DriveConnection elsewhere(QStringLiteral("/bin/true"));
    // Replacing the hook shows the filter. Only entries starting with RCLONE_CONFIG_DRIVE_ are
    // taken. DRIVECRYPT_TYPE fails that prefix because "DRIVECRYPT" is not followed by "_" after
    // "DRIVE". The crypt remote's own TYPE value, crypt, is supplied instead. HOME is dropped, and
    // no ENDPOINT appears because the base no longer gives one.
    elsewhere.baseEnvironment = [](const StorageSecrets &) {
        return Environment{{QStringLiteral("RCLONE_CONFIG_DRIVE_TYPE"), QStringLiteral("local")},
                           {QStringLiteral("RCLONE_CONFIG_DRIVECRYPT_TYPE"), QStringLiteral("ignored")},
                           {QStringLiteral("HOME"), QStringLiteral("ignored")}};
    };
    const Environment local = elsewhere.environment(secrets, QStringLiteral("obscured"));
    EXPECT_EQ(local.value(QStringLiteral("RCLONE_CONFIG_DRIVE_TYPE")), QStringLiteral("local"));
    EXPECT_FALSE(local.contains(QStringLiteral("RCLONE_CONFIG_DRIVE_ENDPOINT")));
    EXPECT_EQ(local.value(QStringLiteral("RCLONE_CONFIG_DRIVECRYPT_TYPE")), QStringLiteral("crypt"));
    EXPECT_FALSE(local.contains(QStringLiteral("HOME")));
}

// Each listing line is a size, a tab and a name. A trailing slash marks a folder and is stripped.
// Lines with no tab, and blank lines, are skipped. Only the first tab splits, so later tabs stay
// in the name. A size that isn't a number becomes -1, while 0 is kept. The last line's bytes are
// not valid text, so that entry is dropped.
TEST(DriveConnection, ParsesListingLines)
{
    const QByteArray output =
        "12\tnotes.txt\n-1\tPhotos/\nno tab here\n\n7\tname\twith tab\nabc\tweird size\n0\tempty\n"
        "-1\t\xe4\xfc,\xee\x96J\xc0\xe2_w/\n"; // not text: a name decrypted by chance
    // Each entry is a name, a folder flag and a size, in the order the lines appear.
    const QList<DriveConnection::Entry> expected{
        {QStringLiteral("notes.txt"), false, 12},     {QStringLiteral("Photos"), true, -1},
        {QStringLiteral("name\twith tab"), false, 7}, {QStringLiteral("weird size"), false, -1},
        {QStringLiteral("empty"), false, 0},
    };
    EXPECT_EQ(DriveConnection::parseListing(output), expected);
}

// A bare "Bad Password" does not count, so detection rests on the longer fragments rather than a
// loose word.
TEST(DriveConnection, DecryptionFailureFragments)
{
    EXPECT_TRUE(DriveConnection::isDecryptionFailure(
        QStringLiteral("x: failed to authenticate decrypted block - bad password?")));
    EXPECT_TRUE(DriveConnection::isDecryptionFailure(QStringLiteral("not an encrypted file - bad magic")));
    EXPECT_TRUE(DriveConnection::isDecryptionFailure(QStringLiteral("file is too short to be encrypted")));
    EXPECT_FALSE(DriveConnection::isDecryptionFailure(QStringLiteral("Bad Password")));
}

class StandInProgramTest : public ::testing::Test {
protected:
    // A program in place of the engine that records its arguments and environment, then runs `body`.
    QString standIn(const QString &body)
    {
        // The script is named rclone inside the temporary folder. It writes each argument on its
        // own line to "arguments" and the whole environment to "environment" before running the
        // body.
        return TestSupport::writeScript(folder.filePath(QStringLiteral("rclone")),
                                        QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n"
                                                       "/usr/bin/env > '%2'\n%3\n")
                                            .arg(folder.filePath(QStringLiteral("arguments")),
                                                 folder.filePath(QStringLiteral("environment")), body));
    }
    // Blank lines are dropped and the rest sorted, so comparisons ignore order; this also means an
    // option is not checked against the value that follows it. A failed open is reported, but the
    // test then goes on with an empty list.
    QStringList recorded(const QString &name)
    {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        lines.removeAll(QString());
        lines.sort();
        return lines;
    }

    // A fresh temporary folder per test, removed when the fixture is destroyed, so recorded files
    // never carry over between tests.
    QTemporaryDir folder;
};

TEST_F(StandInProgramTest, StorageTestRunsTheDesignedCommandWithExactlyTheDesignedEnvironment)
{
    DriveConnection connection(standIn(QStringLiteral("exit 0")));
    // The script exits 0, which counts as success: no error is returned.
    EXPECT_EQ(await(connection.testStorage(secrets)), std::nullopt);

    QStringList expectedArguments{
        "lsf", "drive:photos", "--max-depth", "1",         "--retries", "1", "--low-level-retries",
        "2",   "--contimeout", "15s",         "--timeout", "30s"};
    // Sorted because recorded() sorts the lines it reads back.
    expectedArguments.sort();
    EXPECT_EQ(recorded(QStringLiteral("arguments")), expectedArguments);

    QStringList expectedEnvironment;
    // The storage test runs with the environment built without a passphrase, and nothing beyond it
    // reaches the child.
    const Environment designed = connection.environment(secrets, std::nullopt);
    for (auto it = designed.begin(); it != designed.end(); ++it)
        expectedEnvironment << it.key() + u'=' + it.value();
    // The shell adds its working folder; nothing else of ours is inherited.
    QStringList environment = recorded(QStringLiteral("environment"));
    // PWD is dropped because the shell sets it itself.
    environment.removeIf([](const QString &line) { return line.startsWith(QLatin1String("PWD=")); });
    EXPECT_EQ(environment, expectedEnvironment);
}

TEST_F(StandInProgramTest, FailuresAreRedactedAndClassified)
{
    DriveConnection connection(
        standIn(QStringLiteral("echo 'NOTICE: retrying with AKIDEXAMPLE' >&2\n"
                               "echo 'ERROR : odd reply for wJalrXUtnFEMI/K7MDENG' >&2\nexit 1")));
    // The NOTICE line is not error-reporting, so the ERROR line becomes the detail, with the
    // secret redacted. The access key on the NOTICE line never reaches the result.
    const std::optional<ConnectionError> failure = await(connection.testStorage(secrets));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, ConnectionError(ConnectionError::other, QStringLiteral("ERROR : odd reply for <redacted>")));

    // The throwing commands use the same rule.
    const auto thrown =
        TestSupport::failureOf<ConnectionError>(connection.checkPassphrase(QStringLiteral("pass"), secrets));
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->detail, QStringLiteral("ERROR : odd reply for <redacted>"));
}

TEST_F(StandInProgramTest, AMissingProgramIsAStorageTestFailureButThrowsElsewhere)
{
    // Nothing exists at this path, so launching fails.
    DriveConnection connection(folder.filePath(QStringLiteral("missing")));
    EXPECT_EQ(await(connection.testStorage(secrets)),
              ConnectionError(ConnectionError::other, QStringLiteral("Couldn't start the storage helper.")));
    // prepareNewDrive does not convert a launch failure into a ConnectionError; the launch error
    // itself propagates.
    EXPECT_TRUE(TestSupport::failureOf<ProcessRunner::LaunchError>(
        connection.prepareNewDrive(QStringLiteral("pass"), secrets)));
}

TEST_F(StandInProgramTest, CancellingInterruptsTheRunningChild)
{
    const QString marker = folder.filePath(QStringLiteral("interrupted"));
    const QString trapped = folder.filePath(QStringLiteral("trapped"));
    // The trap writes the marker and exits 130 on SIGINT. The "trapped" file is created only after
    // the trap is set, so an interrupt sent earlier cannot kill the shell silently. Short sleeps
    // let the shell run the trap soon after the signal, since it waits for its foreground child
    // first.
    DriveConnection connection(standIn(QStringLiteral("trap \"echo yes > '%1'; exit 130\" INT\n"
                                                      ": > '%2'\n"
                                                      "while :; do /bin/sleep 0.05; done")
                                           .arg(marker, trapped)));
    // Cancelled once the child would hear it, however slowly it starts.
    CancelSource source;
    QTimer ready;
    // The timer polls every 20 ms and requests a stop only once the trap is in place, whatever the
    // start-up delay.
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (QFile::exists(trapped))
            source.request_stop();
    });
    ready.start(20ms);
    EXPECT_TRUE(TestSupport::failureOf<CancelledError>(
        connection.checkPassphrase(QStringLiteral("pass"), secrets, source.get_token())));
    // The marker proves the child itself received the interrupt, rather than the command simply
    // being abandoned.
    EXPECT_TRUE(QFile::exists(marker));
}

} // namespace
