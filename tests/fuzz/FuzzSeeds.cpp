// Writes the seed corpus of every fuzz target with the project's own encoders:
//   FuzzSeeds <corpus folder>     (tests/fuzz/corpus)
// Each seed is a file "seed-<name>" in the folder of its target; other files there (inputs that
// once crashed a target) are left alone. Keys, salts and nonces are fixed, so the seeds come out
// the same every time and sealed ones open under the keys the targets use.
#include "Fuzz.h"
#include "support/InMemoryKeychain.h"
#include "support/TestSupport.h"

#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/DriveSettings.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/keys/PhoneSync.h"
#include "DriveCore/keys/RecoveryKit.h"
#include "DriveCore/keys/SecretStore.h"
#include "DriveCore/mount/ChangeSync.h"
#include "DriveCore/mount/LocalChangeSources.h"
#include "DriveCore/platform/Crypto.h"
#include "DriveCore/platform/ProcessRunner.h"
#include "DriveCore/platform/UserDefaults.h"
#include "DriveCore/shares/ShareFormat.h"
#include "DriveCore/shares/ShareLinks.h"
#include "DriveCore/shares/ShareManifest.h"
#include "DriveCore/shares/ShareRecords.h"
#include "DriveCore/shares/ShareWorkerConfig.h"
#include "DriveCore/support/Base64URL.h"
#include "DriveCore/support/Hex.h"
#include "KeepShared/KeepBridge.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTimeZone>

#include <cstring>

using namespace DriveCore;
using TestSupport::await;

namespace {

// Set once by main from the command line before any generator runs; every seed path is built
// relative to it.
QDir corpus;
// Counts files that seed wrote and is printed at the end of main. A failed write exits before
// counting, so the printed number equals the seeds on disk.
int written = 0;

// Each seed lands at "<corpus>/<target>/seed-<name>", for example "FuzzShareFile/seed-empty".
// Truncate replaces an earlier seed of the same name, while files in the folder without the
// "seed-" prefix are never touched.
void seed(const char *target, const char *name, const QByteArray &bytes)
{
    // mkpath creates the target folder and any missing parents. It also succeeds when the folder
    // already exists, so repeated seeds for one target are fine.
    corpus.mkpath(QLatin1String(target));
    QFile file(corpus.filePath(QLatin1String(target) + QStringLiteral("/seed-") + QLatin1String(name)));
    // A short write is treated like a failed open. The run stops at the first bad file instead of
    // leaving a partial seed behind, and main never reaches its summary line.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "FuzzSeeds: could not write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
    ++written;
}

// Compact form keeps bodies free of spacing, so the same object always gives the same bytes inside
// a seed.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One set of storage secrets is shared by the recovery kit, keyring and secrets seeds. The secret
// key holds '/', '+' and '=' so that encoders meet characters that need care.
const StorageSecrets secrets{QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com"),
                             QStringLiteral("my-drive"), QStringLiteral("AKIA-test"), QStringLiteral("s3cr3t/+key=")};

// Seals one payload and seeds three inputs for FuzzRecoveryKit: the sealed code as-is, the same
// code broken by whitespace, and the decrypted payload bytes. Each input is the field name, a NUL
// byte, then the data.
void recoveryKit()
{
    // The key, salt and nonce FuzzRecoveryKit seals and opens with.
    const QByteArray key(32, '\x42');
    // Salt and nonce lengths come from the library's own constants. The slicing below therefore
    // matches the layout that seal wrote.
    const QByteArray salt(RecoveryKit::saltSize, '\x11');
    const QByteArray nonce(Crypto::Aead::nonceSize, '\x22');
    // The drive name carries an apostrophe and a non-ASCII symbol, so the payload holds multibyte
    // UTF-8.
    RecoveryKitPayload payload = RecoveryKitPayload::make(secrets, QStringLiteral("Ada's Drive \u2601"));
    payload.cloudflareKey = QStringLiteral("cf-token_123");
    const QString code = RecoveryKit::seal(payload, key, salt, nonce);
    seed("FuzzRecoveryKit", "code", "code" + QByteArray(1, '\0') + code.toUtf8());
    QString wrapped = code;
    // The CRLF is inserted at the later position first, so the second insert at 20 still points
    // into the original code. The CRLF ends up at 62 once the two characters before it are added.
    wrapped.insert(60, QStringLiteral("\r\n")).insert(20, QStringLiteral(" \u00a0"));
    seed("FuzzRecoveryKit", "wrapped-code", "code" + QByteArray(1, '\0') + wrapped.toUtf8());
    // The unwrapped bytes are laid out as salt, nonce, then ciphertext, as the mid calls show.
    // With salt size s and nonce size n, the nonce is bytes [s, s+n) and everything after is
    // opened with the same key.
    const QByteArray bytes = RecoveryKit::unwrap(code);
    const QByteArray plain = Crypto::Aead(Crypto::Aead::Algorithm::chaCha20Poly1305, key)
                                 .open(bytes.mid(salt.size(), nonce.size()), bytes.mid(salt.size() + nonce.size()));
    // The plaintext is seeded directly, so the target's payload decoder gets valid input without
    // going through decryption.
    seed("FuzzRecoveryKit", "payload", "payload" + QByteArray(1, '\0') + plain);
}

// Encodes one value of each message kind the bridge handles. text() calls value(), so an encoder
// that returns nothing throws and stops the run.
void keepBridge()
{
    using namespace KeepShared;
    const std::string mount = "/home/ann/Mounts/Drive";
    const auto text = [](const std::optional<std::string> &encoded) {
        return QByteArray::fromStdString(encoded.value());
    };
    const FinderBadgePin pin{"Photos/2019", true, "lowSpace"};
    // The snapshot uses a decomposed accent ("Cafe" plus a combining mark) while the state and
    // request use the precomposed letter. The seeds therefore carry both Unicode forms of the same
    // name.
    const FinderBadgeSnapshot snapshot(mount, {{"Docs", true, "done"}, {"Docs/Cafe\u0301", false, "downloading"}},
                                       {"Music/a.mp3"}, true, false);
    const KeepState state{{mount}, {{mount, {"Docs", "Caf\u00e9/x"}}}};
    // Each request path is the mount followed by a relative path, so the paths must be cut back
    // against the mount.
    const KeepRequest request{KeepRequest::Action::remove, {mount + "/Docs", mount + "/Caf\u00e9"}};
    seed("FuzzKeepBridge", "pin", "pin" + QByteArray(1, '\0') + text(KeepBridge::encode(pin)));
    seed("FuzzKeepBridge", "badges", "badges" + QByteArray(1, '\0') + text(KeepBridge::encode(snapshot)));
    seed("FuzzKeepBridge", "state", "state" + QByteArray(1, '\0') + text(KeepBridge::encode(state)));
    seed("FuzzKeepBridge", "request", "request" + QByteArray(1, '\0') + text(KeepBridge::encode(request)));
}

void keepMenu()
{
    // The fields mix paths with "./", "..", a doubled slash and a trailing slash with plain
    // relative paths and one empty field.
    seed("FuzzKeepMenu", "kept-folder",
         Fuzz::joined({"/home/ann/Mounts/Drive/Docs/./a/../Cafe\u0301.txt", "/home/ann/Mounts//Drive/", "Docs/x/y.txt",
                       "", "Docs", "Music"}));
    // Includes a mount whose name extends the other mount by one character, and both spellings of
    // the accented name.
    seed("FuzzKeepMenu", "remove",
         Fuzz::joined(
             {"/home/ann/Mounts/Drive2/a", "/home/ann/Mounts/Drive", "Docs", "Caf\u00e9", "", "Docs", "Cafe\u0301"}));
}

void shares()
{
    // The content key is 32 bytes of one repeated value, matching what the two share targets
    // decrypt with.
    const QByteArray contentKey(32, '\x5a'); // the key FuzzShareManifest and FuzzShareFile use
    const ShareManifest manifest(QStringLiteral("Holiday / \u00c9t\u00e9"), ShareFormat::chunkSize,
                                 {{QStringLiteral("Photos/a b.jpg"), 5, QStringLiteral("2026-03-04T05:06:07Z")},
                                  {QStringLiteral("notes.txt"), 0, std::nullopt}});
    // The manifest lists one file with a size and time and one empty file with no time, so both
    // the present and absent forms are seeded.
    seed("FuzzShareManifest", "manifest", manifest.json());

    QByteArray plain;
    // 41 bytes of i*7, wrapping inside char. With a chunk size of 16 they split into 16, 16 and 9
    // bytes, which is where "three-chunks" gets its name.
    for (int i = 0; i < 41; ++i)
        plain.append(char(i * 7));
    // The first field repeats the plaintext length and the next two repeat the last two arguments
    // passed to encryptFile, so the declared numbers agree with the ciphertext.
    seed("FuzzShareFile", "three-chunks",
         Fuzz::joined({"41", "16", "3", ShareFormat::encryptFile(plain, contentKey, 3, 16)}));
    // Zero bytes with the full chunk size: the encrypted form of an empty file.
    seed("FuzzShareFile", "empty",
         Fuzz::joined({"0", "1048576", "0", ShareFormat::encryptFile({}, contentKey, 0, 1048576)}));
    // The declared size is far larger than the 16 bytes that follow, so the stated length and the
    // data disagree.
    seed("FuzzShareFile", "wrapping-size", Fuzz::joined({"1085102592571150096", "1", "0", QByteArray(16, '\0')}));
    // "seal" in the first field passes the unencrypted 41 bytes with different numbers from the
    // chunked seed.
    seed("FuzzShareFile", "seal", Fuzz::joined({"seal", "15", "2", plain}));
}

void encodings()
{
    // Bytes run downward from 0xf0 in steps of 13, wrapping in char: 0xf0, 0xe3, 0xd6 and so on.
    // This gives high-bit values that base64url and hex must carry.
    QByteArray bytes;
    for (int i = 0; i < 16; ++i)
        bytes.append(char(0xf0 - i * 13));
    const QString id = Base64URL::encode(bytes);
    // 18 bytes form whole three-byte groups, while the 16-byte id leaves one byte over. The two
    // seeds therefore differ in whether the last group is partial.
    seed("FuzzEncodings", "base64url",
         "base64url" + QByteArray(1, '\0') + Base64URL::encode(bytes + "\x01\x02").toUtf8());
    // Upper-casing gives the hex decoder letters in that case.
    seed("FuzzEncodings", "hex", "hex" + QByteArray(1, '\0') + Hex::encode(bytes).toUpper().toUtf8());
    seed("FuzzEncodings", "shareid", "shareid" + QByteArray(1, '\0') + id.toUtf8());
    // After the leading byte, each character is written low byte first, then high byte
    // (little-endian UTF-16).
    QByteArray units(1, '\x01'); // the same id as UTF-16 units
    for (const QChar c : id)
        units += QByteArray(1, char(c.unicode() & 0xff)) + QByteArray(1, char(c.unicode() >> 8));
    seed("FuzzEncodings", "shareid-utf16", "shareid" + QByteArray(1, '\0') + units);
}

void remoteControl()
{
    // A single listing item is reused by the stat and list replies, so both carry identical
    // fields.
    const QJsonObject item{
        {"Path", "Docs/a.txt"}, {"Name", "a.txt"}, {"Size", 5}, {"ModTime", "2026-01-02T03:04:05Z"}, {"IsDir", false}};
    // '/' in a method would make a subfolder, so it becomes '-'. For example, "core/stats" is
    // written as "seed-core-stats", while the input itself still begins with the real method and a
    // NUL.
    const auto reply = [](const char *method, const QJsonObject &body) {
        seed("FuzzRCReply", QByteArray(method).replace('/', '-').constData(),
             QByteArray(method) + QByteArray(1, '\0') + json(body));
    };
    reply("core/stats",
          {{"transferring",
            QJsonArray{QJsonObject{{"name", "a.txt"},
                                   {"size", 10},
                                   {"bytes", 4},
                                   {"percentage", 40},
                                   {"eta", QJsonValue()},
                                   {"group", "global_stats"},
                                   {"dstFs", "drivecrypt:Drive"}}}}});
    reply("vfs/stats",
          {{"diskCache", QJsonObject{{"uploadsInProgress", 1}, {"uploadsQueued", 2}, {"erroredFiles", 0}}},
           {"trash", QJsonObject{{"pending", 3}, {"failing", 1}}}});
    reply("operations/stat", {{"item", item}});
    reply("operations/list", {{"list", QJsonArray{item, item}}});
    reply("core/transferred",
          {{"list",
            QJsonArray{QJsonObject{{"name", "a"},
                                   {"size", 9007199254740993.0},
                                   {"error", ""},
                                   {"completed_at", "t"},
                                   {"checked", false}}}}});
    // These are generic list shapes, one of strings and one of numbers, including a negative value
    // and a double.
    reply("strings", {{"list", QJsonArray{"drivecrypt:Drive", "x"}}});
    reply("integers", {{"list", QJsonArray{1, -2, 9007199254740992.0}}});
}

void cloudflare()
{
    const QByteArray active = json({{"success", true},
                                    {"errors", QJsonArray()},
                                    {"result", QJsonObject{{"id", "ABCdef0123"}, {"status", "active"}}}});
    // Inputs are status and body pairs. Here a success comes first and then a 500 with an empty
    // body.
    seed("FuzzCloudflareKey", "account-token", Fuzz::joined({"200", active, "500", ""}));
    // Here the order is reversed: a refused 403 comes first, then the active reply.
    seed("FuzzCloudflareKey", "user-token", Fuzz::joined({"403", json({{"success", false}}), "200", active}));
}

// The stored keychain item is seeded as the store actually writes it: once after saving the
// secrets and passphrase, and again after the token is added to the same item.
void keyring()
{
    const QString service = QStringLiteral("com.corvane.drive");
    const auto keychain = std::make_shared<TestSupport::InMemoryKeychain>();
    KeychainSecretStore store(service, keychain);
    // await runs the coroutine to completion, so the item exists before it is read back on the
    // next line.
    await(store.save(secrets, QStringLiteral("correct horse \u2713")));
    seed("FuzzKeyringRecord", "record", "record" + QByteArray(1, '\0') + keychain->items(service).value("drive"));
    await(store.saveCloudflareKey(QStringLiteral("cf/token")));
    seed("FuzzKeyringRecord", "record-token", "record" + QByteArray(1, '\0') + keychain->items(service).value("drive"));
    // Six fields in the legacy layout. The passphrase starts with a UTF-8 byte order mark that a
    // reader must deal with.
    seed("FuzzKeyringRecord", "legacy",
         Fuzz::joined({"legacy", secrets.endpoint.toUtf8(), secrets.bucket.toUtf8(), secrets.accessKeyID.toUtf8(),
                       secrets.secretAccessKey.toUtf8(), "\xEF\xBB\xBFold pass"}));
    seed("FuzzKeyringRecord", "secrets", "secrets" + QByteArray(1, '\0') + json(secrets.toJson()));
    // The timestamp carries 250 milliseconds, so fractional seconds are present in the phone
    // record.
    const PhoneSyncItem phone{1,
                              secrets.endpoint,
                              secrets.bucket,
                              secrets.accessKeyID,
                              secrets.secretAccessKey,
                              QStringLiteral("correct horse"),
                              QStringLiteral("Ada's Drive"),
                              QStringLiteral("Ada's laptop"),
                              QDateTime(QDate(2026, 5, 1), QTime(12, 0, 0, 250), QTimeZone::utc())};
    seed("FuzzKeyringRecord", "phone", "phone" + QByteArray(1, '\0') + phone.toJson());
}

void settings()
{
    const DriveSettings drive{QStringLiteral("Ada's Drive"), 30,
                              QUuid::fromString(QStringLiteral("6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b")),
                              QStringLiteral("ada-laptop"), true};
    // Removed with its contents when the function returns, after the file has been read.
    const QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("settings.json"));
    {
        // Kept inside its own block so that the defaults object is destroyed before the file is
        // opened, and anything it writes at that point is on disk when read below.
        UserDefaults defaults(path);
        drive.save(defaults);
        // Three extra keys of text, integer and boolean type sit beside the drive's own keys in
        // the seeded file.
        defaults.set(QStringLiteral("a"), QStringLiteral("text"));
        defaults.set(QStringLiteral("b"), qint64(42));
        defaults.set(QStringLiteral("c"), true);
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    seed("FuzzSettings", "file", "file" + QByteArray(1, '\0') + file.readAll());
    seed("FuzzSettings", "drive", "drive" + QByteArray(1, '\0') + drive.toJson());
    // The device id is seeded in the text form the settings code itself produces for it.
    seed("FuzzSettings", "device",
         "device" + QByteArray(1, '\0') + DriveSettings::deviceIDText(drive.deviceID).toUtf8());
}

// One kind byte followed by the raw bytes of the value in host byte order. For example,
// number('i', qint64(4242)) is 9 bytes: 'i' and then 8 bytes of the integer.
template<typename T>
QByteArray number(char kind, T value)
{
    // The buffer is left uninitialized because every byte is overwritten on the next two lines.
    QByteArray bytes(1 + sizeof value, Qt::Uninitialized);
    bytes[0] = kind;
    std::memcpy(bytes.data() + 1, &value, sizeof value);
    return bytes;
}

void logFormat()
{
    // Fields are the format, a flag field that is empty here, then one argument per conversion.
    // Numbers come from number() and text arguments begin with 's'.
    seed("FuzzLogFormat", "pid", Fuzz::joined({"rclone started (pid %d)", "", number('i', qint64(4242))}));
    // "show" fills the flag field, and the format marks one argument private and one public.
    seed("FuzzLogFormat", "private",
         Fuzz::joined({"Rescuing %{private}s failed: %{public}s", "show", "s/home/a/f", "sdisk full"}));
    // Nine arguments cover the eight conversions plus the public object; "%%" takes none. Pairings
    // such as -42 for %05d and a wide character code for %c test width and type handling.
    seed("FuzzLogFormat", "numbers",
         Fuzz::joined({"%05d|%x|%.1f|%c|%p|%lu|%%|%{public}@", "", number('i', qint64(-42)), number('u', quint64(255)),
                       number('d', 1.25), number('i', qint64(0x1F600)), number('d', 1e300), number('u', quint64(7)),
                       "stext"}));
}

void engineStderr()
{
    // Debian's rclone, refusing a folder that is not there and telling what it does at debug level.
    const QString rclone = QStandardPaths::findExecutable(QStringLiteral("rclone"));
    // An empty config and a temporary HOME keep the run from reading any user configuration. The
    // output then depends only on the arguments.
    const Environment environment{{QStringLiteral("RCLONE_CONFIG"), QStringLiteral("/dev/null")},
                                  {QStringLiteral("HOME"), QDir::tempPath()}};
    const auto run = [&](const char *name, const QStringList &arguments) {
        const RcloneResult result = await(ProcessRunner::run(rclone, arguments, environment));
        // Only stderr is seeded, whatever the exit status, because the target parses error text.
        seed("FuzzEngineStderr", name, result.stderrBytes);
    };
    run("missing-folder", {QStringLiteral("lsf"), QStringLiteral("/nonexistent/folder")});
    run("debug", {QStringLiteral("lsf"), QStringLiteral("-vv"), QDir::tempPath() + QStringLiteral("/.nonexistent")});
}

void engineOutput()
{
    // Debian's rclone listing a folder the way the storage connection lists the bucket.
    const QTemporaryDir folder;
    QDir(folder.path()).mkpath(QStringLiteral("Caf\u00e9 folder"));
    // One name contains a tab, the same character the listing below uses as its separator. The
    // other names cover plain ASCII, a multibyte symbol, an empty file and a 1234-byte file.
    for (const auto &[name, contents] : {std::pair{"notes.txt", QByteArray("hello")},
                                         {"tab\tname", QByteArray()},
                                         {"\xe2\x98\x81 cloud.bin", QByteArray(1234, 'x')}}) {
        QFile file(folder.filePath(QString::fromUtf8(name)));
        file.open(QIODevice::WriteOnly);
        file.write(contents);
    }
    const Environment environment{{QStringLiteral("RCLONE_CONFIG"), QStringLiteral("/dev/null")},
                                  {QStringLiteral("HOME"), QDir::tempPath()}};
    // Depth 1 with "sp" format prints size, tab, then path for each entry, with folders listed
    // beside the files.
    const RcloneResult listed = await(ProcessRunner::run(
        QStandardPaths::findExecutable(QStringLiteral("rclone")),
        {QStringLiteral("lsf"), folder.path(), QStringLiteral("--max-depth"), QStringLiteral("1"),
         QStringLiteral("--format"), QStringLiteral("sp"), QStringLiteral("--separator"), QStringLiteral("\t")},
        environment));
    seed("FuzzEngineOutput", "listing", "listing" + QByteArray(1, '\0') + listed.stdoutBytes);
    // One transfer in flight has full figures, while the other has only a name and size, as for a
    // transfer not yet begun.
    const QJsonObject inFlight{{"bytes", 4190208}, {"eta", 2},         {"group", "job/1"},
                               {"name", "a/large.bin"}, {"percentage", 52}, {"size", 8000000},
                               {"speed", 1430461.1690502935}, {"speedAvg", 1561209.551337822}};
    const QJsonObject notBegun{{"name", "small/f24.bin"}, {"size", 200000}};
    seed("FuzzEngineOutput", "progress",
         "progress" + QByteArray(1, '\0')
             + json({{"bytes", 3000003},
                     {"checks", 0},
                     {"deletedDirs", 0},
                     {"deletes", 0},
                     {"elapsedTime", 1.000523},
                     {"errors", 0},
                     {"eta", QJsonValue()},
                     {"fatalError", false},
                     {"renames", 0},
                     {"retryError", false},
                     {"speed", 2999990.5},
                     {"totalBytes", 9000009},
                     {"totalChecks", 0},
                     {"totalTransfers", 3},
                     {"transferTime", 0},
                     {"transferring", QJsonArray{inFlight, notBegun}},
                     {"transfers", 1}}));
}

void changeSync()
{
    // One path in the note is empty, so the encoder and decoder must keep an empty entry.
    const ChangeMarker note{QUuid::fromString(QStringLiteral("6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b")),
                            QDateTime(QDate(2026, 12, 10), QTime(14, 50, 40), Qt::UTC),
                            {QString(), QStringLiteral("Work/Caf\u00e9"), QStringLiteral("Photos/2026")}};
    seed("FuzzChangeSync", "marker", "marker" + QByteArray(1, '\0') + note.encoded());

    QByteArray log;
    const QStringList paths{QStringLiteral("Work/a.txt"), QStringLiteral("Work/a (conflict from Ada's Mac).txt"),
                            QStringLiteral("Caf\u00e9/.corvane-refresh-1")};
    for (qsizetype i = 0; i < paths.size(); ++i) {
        // Alternates between the first two markers. i%2 means paths 0 and 2 use one marker and
        // path 1 the other, so the markers table must hold at least two entries.
        const RcloneLogChangeSource::Marker &marker = RcloneLogChangeSource::markers[i % 2];
        // The seconds digit is the index, giving each line its own timestamp ending in 0 to 2.
        log += "2026/12/10 14:00:0" + QByteArray::number(i) + ' ' + marker.text + paths[i].toUtf8() + '\n';
    }
    // A plain copy line is added, and then a final line cut off mid-path with no newline, so the
    // reader meets an unfinished line.
    log += "2026/12/10 14:00:05 INFO  : Work/b.txt: Copied (new)\n2026/12/10 14:00:06 NOTICE: trash: moved Work/par";
    // The lengths 0x10, 0x3c and 0x01 split the log into pieces of 16, 60 and 1 bytes, with the
    // rest as the last piece, so the pieces end inside lines.
    seed("FuzzChangeSync", "log", Fuzz::joined({"log", QByteArray("\x10\x3c\x01"), log}));

    // Builds one "core/transferred" entry. Only the name, completion time and destination differ
    // between entries.
    const auto record = [](const char *name, const char *completedAt, const QJsonValue &dstFs) {
        return QJsonObject{{"name", name},     {"size", 5},
                           {"error", ""},      {"completed_at", completedAt},
                           {"checked", false}, {"group", "global_stats"},
                           {"dstFs", dstFs}};
    };
    const QJsonObject first{
        {"list", QJsonArray{record("Work/a.txt", "2026-12-10T14:00:00.1Z", "drivecrypt{ab12}:Drive")}}};
    // The second reply repeats the first entry and adds one entry on the mount's own destination
    // and one on another remote. Only what is new beyond the first reply should be reported.
    const QJsonObject second{{"list",
                              QJsonArray{record("Work/a.txt", "2026-12-10T14:00:00.1Z", "drivecrypt{ab12}:Drive"),
                                         record("Work/b.txt", "2026-12-10T14:00:02.5Z", RCClient::mountFs),
                                         record("elsewhere.txt", "2026-12-10T14:00:03Z", "drive:bucket")}}};
    seed("FuzzChangeSync", "uploads", Fuzz::joined({"uploads", json(first), json(second)}));
}

void procFiles()
{
    // As the kernel writes them.
    seed("FuzzProcFiles", "mountinfo",
         "mountinfo" + QByteArray(1, '\0')
             + "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
               "35 22 0:30 / /home/ann/My\\040Drive rw,nosuid,nodev,relatime shared:30 - fuse.rclone drivecrypt:Drive "
               "rw,user_id=1000,group_id=1000\n"
               "36 35 0:31 /sub\\134dir /home/ann/bind rw,relatime - fuse.bindfs bindfs rw\n");
    // The length is given explicitly because the literal holds NUL separators, which would end a
    // plain char* construction at the first argument. 16, 9, 17 and 16 bytes make 58, including
    // the trailing NUL.
    seed("FuzzProcFiles", "cmdline",
         "cmdline" + QByteArray(1, '\0')
             + QByteArray("/usr/bin/rclone\0nfsmount\0drivecrypt:Drive\0/home/ann/Caf\xc3\xa9\0", 58));
    // The command name in the stat line itself holds spaces and parentheses. The status file
    // follows as a second field.
    seed("FuzzProcFiles", "stat",
         Fuzz::joined({"stat", "4242 (rclone (x) y) S 4200 4242 4200 0 -1 4194560 1062 0 0 0 3 1 0 0 20 0 12 0\n",
                       "Name:\trclone\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n"
                       "Gid:\t1000\t1000\t1000\t1000\n"}));
}

void driveServices()
{
    // The name is the text after the last '/'. For a path without a slash, lastIndexOf gives -1,
    // so mid(0) returns the whole path.
    const auto item = [](const QString &path, qint64 size, const char *modified, bool isDir) {
        return QJsonObject{{"Path", path},
                           {"Name", path.mid(path.lastIndexOf(u'/') + 1)},
                           {"Size", size},
                           {"ModTime", modified},
                           {"IsDir", isDir}};
    };
    // Covers a folder with size -1, a time with fractional seconds and an offset, a decomposed
    // accent, and an unreadable time "bad".
    const QJsonObject listing{
        {"list",
         QJsonArray{item(QStringLiteral("Work"), -1, "2026-12-09T10:08:29Z", true),
                    item(QStringLiteral("Work/Report final.pdf"), 5, "2026-12-09T10:08:29.123456789+01:00", false),
                    item(QStringLiteral("Work/Cafe\u0301 menu.txt"), 9, "2026-12-09T10:08:29Z", false),
                    item(QStringLiteral("\u00c9t\u00e9/IMG_0001.HEIC"), 3000000, "bad", false)}}};
    // The third field holds newline-separated paths, one of which spells the accented name
    // precomposed while the listing spells it decomposed. The last field is the query.
    seed("FuzzDriveServices", "search",
         Fuzz::joined({"search", json(listing), "Work/new report.txt\nWork/Caf\u00e9 menu.txt", "report"}));
    // Empty paths and a query with a doubled space, mixed case and a combining accent.
    seed("FuzzDriveServices", "search-words", Fuzz::joined({"search", json(listing), "", "caf\u00e9  ME\u0301"}));

    const QTimeZone utc = QTimeZone::utc();
    // The day folder comes from dateFolder itself, so the trash seed matches whatever naming it
    // uses. 23:30 falls at the very end of the day.
    const QString day = DriveLayout::dateFolder(QDateTime(QDate(2026, 3, 4), QTime(23, 30), utc), utc);
    // Besides the real day folder and a file inside it, there is a folder named like a day that is
    // not on the calendar and a stray file at the top level.
    const QJsonObject trash{
        {"list",
         QJsonArray{item(day, -1, "2026-03-04T23:30:00Z", true),
                    item(day + QStringLiteral("/Photos/beach.jpg"), 12, "2026-03-04T23:30:00Z", false),
                    item(QStringLiteral("2026-02-30/x.txt"), 1, "2026-03-04T23:30:00Z", false),
                    item(QStringLiteral("stray.txt"), 1, "2026-03-04T23:30:00Z", false)}}};
    seed("FuzzDriveServices", "trash", Fuzz::joined({"trash", json(trash)}));
    // A numbered conflict name with a double extension, and below it a name with no extension and
    // a zero-padded number.
    seed("FuzzDriveServices", "conflict", Fuzz::joined({"conflict", "Docs/report (conflict from Ada's Mac 2).tar.gz"}));
    seed("FuzzDriveServices", "conflict-plain", Fuzz::joined({"conflict", "Notes (conflict from Mac 02)"}));
}

void pins()
{
    // filesDone is 1 only when done equals bytes. A folder reports 3 files, so a folder entry is
    // never counted as complete here.
    const auto pin = [](const char *path, bool isDir, qint64 bytes, qint64 done, const char *state) {
        return QJsonObject{
            {"path", path},   {"isDir", isDir},    {"files", isDir ? 3 : 1}, {"filesDone", done == bytes ? 1 : 0},
            {"bytes", bytes}, {"bytesDone", done}, {"state", state}};
    };
    seed("FuzzRCReply", "vfs-pins",
         "vfs/pins" + QByteArray(1, '\0')
             + json(
                 {{"pins",
                   QJsonArray{pin("Photos", true, 3000, 1000, "keeping"), pin("Photos/a.jpg", false, 100, 100, "done"),
                              pin("Docs/b.txt", false, 50, 0, "offline")}},
                  {"state", "keeping"}}));
    seed("FuzzRCReply", "vfs-pin",
         "vfs/pin" + QByteArray(1, '\0')
             + json({{"needed", qint64(5'000'000'000)}, {"free", 1'200'000'000}, {"notEnoughSpace", true}}));
}

void cloudflareUsage()
{
    // One storage row per day, each with payload and metadata sizes and the bucket and storage
    // class as dimensions.
    const auto storage = [](const char *date, qint64 payload) {
        return QJsonObject{
            {"max", QJsonObject{{"payloadSize", payload}, {"metadataSize", 1}}},
            {"dimensions", QJsonObject{{"date", date}, {"bucketName", "photos"}, {"storageClass", "Standard"}}}};
    };
    const auto operations = [](const char *action, qint64 requests, const QJsonValue &status) {
        return QJsonObject{{"sum", QJsonObject{{"requests", requests}}},
                           {"dimensions", QJsonObject{{"actionType", action}, {"responseStatusCode", status}}}};
    };
    // Two storage days and four operation rows, including a refused status and a null status code.
    const QJsonObject account{
        {"storage", QJsonArray{storage("2026-12-01", 12'000'000'000), storage("2026-12-02", 13'000'000'000)}},
        {"operations",
         QJsonArray{operations("PutObject", 1'500'000, 200), operations("GetObject", 20'000'000, 200),
                    operations("ListObjects", 7, 403), operations("DeleteObject", 3, QJsonValue())}}};
    const QJsonObject reply{{"data", QJsonObject{{"viewer", QJsonObject{{"accounts", QJsonArray{account}}}}}},
                            {"errors", QJsonValue()}};
    // The first field is a time and the second the reply, which nests data, viewer, accounts and
    // then the account.
    seed("FuzzCloudflareUsage", "usage", Fuzz::joined({"2026-12-10T14:50:40Z", json(reply)}));
    const QJsonObject refused{{"data", QJsonValue()},
                              {"errors",
                               QJsonArray{QJsonObject{{"message", "not authorized for that account"},
                                                      {"extensions", QJsonObject{{"code", "authz"}}}}}}};
    // The refused reply has an empty time field, null data and an error list with a code
    // extension.
    seed("FuzzCloudflareUsage", "refused", Fuzz::joined({"", json(refused)}));
}

void shareLinks()
{
    const ShareRecord record{QStringLiteral("AAECAwQFBgcICQoLDA0ODw"),
                             Base64URL::encode(QByteArray(32, '\x07')),
                             QStringLiteral("p\u00e4ss word"),
                             QStringLiteral("Holiday / \u00c9t\u00e9"),
                             {QStringLiteral("Photos/2026"), QStringLiteral("notes.txt")},
                             12,
                             3000000,
                             QDateTime(QDate(2026, 12, 10), QTime(14, 50, 40), Qt::UTC),
                             QDateTime(QDate(2026, 12, 17), QTime(14, 50, 40), Qt::UTC),
                             10,
                             QUrl(QStringLiteral("https://ovra-share-photos.ada.workers.dev/")),
                             QStringLiteral("Ada's Mac")};
    seed("FuzzShareLinks", "record", "record" + QByteArray(1, '\0') + ShareRecords::encoded(record));
    // Resetting the password, expiry and download limit seeds the encoded form with those optional
    // fields absent.
    ShareRecord plain = record;
    plain.password.reset();
    plain.expiresAt.reset();
    plain.maxDownloads.reset();
    seed("FuzzShareLinks", "record-plain", "record" + QByteArray(1, '\0') + ShareRecords::encoded(plain));
    seed("FuzzShareLinks", "date", "date" + QByteArray(1, '\0') + ShareRecords::dateText(record.createdAt).toUtf8());
    // A date with a negative half-hour offset, next to the UTC form that dateText writes.
    seed("FuzzShareLinks", "date-offset", "date" + QByteArray(1, '\0') + "2026-01-31T09:05:00-03:30");
    // A 200 status with a null download limit and an expiry given as a number, followed by a 410
    // whose body has only an error.
    seed("FuzzShareLinks", "status",
         Fuzz::joined({"status", "200",
                       json({{"expiresAt", 1797000000},
                             {"maxDownloads", QJsonValue()},
                             {"downloads", 3},
                             {"fileCount", 12},
                             {"totalBytes", 3000000}})}));
    seed("FuzzShareLinks", "status-ended", Fuzz::joined({"status", "410", "{\"error\":\"expired\"}"}));
    seed("FuzzShareLinks", "expiry",
         "expiry" + QByteArray(1, '\0') + ShareExpiry(ShareExpiry::thirtyDays).text().toUtf8());
}

void shareWorkerDeploy()
{
    const QByteArray done = json({{"success", true},
                                  {"errors", QJsonArray()},
                                  {"messages", QJsonArray()},
                                  {"result", QJsonObject{{"id", "ovra-share-my-bucket"}}}});
    const QByteArray subdomain = json({{"success", true},
                                       {"errors", QJsonArray()},
                                       {"messages", QJsonArray()},
                                       {"result", QJsonObject{{"subdomain", "Ada-2"}}}});
    // Status and body pairs in call order: the subdomain reply first, then three successful steps.
    seed("FuzzShareWorkerDeploy", "deployed", Fuzz::joined({"200", subdomain, "200", done, "200", done, "200", done}));
    const QByteArray refused =
        json({{"success", false},
              {"messages", QJsonArray()},
              {"errors", QJsonArray{QJsonObject{{"code", 10021}, {"message", "Uncaught SyntaxError"}}}}});
    // The deployment stops at a 400 refusal after the subdomain succeeds.
    seed("FuzzShareWorkerDeploy", "upload-refused", Fuzz::joined({"200", subdomain, "400", refused}));
    const QByteArray noName =
        json({{"success", false},
              {"result", QJsonValue()},
              {"errors", QJsonArray{QJsonObject{{"code", 10007}, {"message", "workers.api.error.not_found"}}}}});
    // A single 404 with a null result and an error, with no subdomain found.
    seed("FuzzShareWorkerDeploy", "no-subdomain", Fuzz::joined({"404", noName}));
}

void cacheScan()
{
    // Metadata files as the engine writes them (indented with tabs), and one compact.
    const QByteArray dirty =
        "{\n\t\"ModTime\": \"2026-12-10T17:03:17.301661506Z\",\n\t\"ATime\": "
        "\"2026-12-10T17:03:17.316847713Z\",\n\t\"Size\": 11,\n\t\"Rs\": [\n\t\t{\n\t\t\t\"Pos\": 0,\n"
        "\t\t\t\"Size\": 11\n\t\t}\n\t],\n\t\"Fingerprint\": \"\",\n\t\"Dirty\": true\n}\n";
    // Field 1 is the cached bytes and field 2 the metadata. "hello world" is 11 bytes, matching
    // Size 11 and the one range from 0 to 11, so the item is whole and dirty.
    seed("FuzzCacheScan", "meta-dirty", Fuzz::joined({"meta", "hello world", dirty}));
    // Size 100 with only 5 cached bytes and Dirty false, so the file is both partial and clean.
    seed("FuzzCacheScan", "meta-clean",
         Fuzz::joined({"meta", "hello",
                       "{\"ModTime\":\"2026-12-10T17:03:17Z\",\"ATime\":\"2026-12-10T17:03:17Z\",\"Size\":100,"
                       "\"Rs\":[{\"Pos\":0,\"Size\":5}],\"Fingerprint\":\"100,2026-12-10 17:03:17 +0000 "
                       "UTC\",\"Dirty\":false}"}));
    // Ranges are out of order and leave a hole: Pos 0 Size 5 covers bytes 0 to 4 and Pos 6 Size 4
    // covers 6 to 9, so byte 5 is never cached.
    seed("FuzzCacheScan", "meta-gap",
         Fuzz::joined({"meta", "0123456789",
                       "{\"Size\":10,\"Rs\":[{\"Pos\":6,\"Size\":4},{\"Pos\":0,\"Size\":5}],\"Dirty\":true}"}));
    // What only the full parser reads: escapes, other text, whole floats, a key given twice.
    seed("FuzzCacheScan", "meta-unusual",
         Fuzz::joined(
             {"meta", "abc",
              "{\"Name\":\"caf\\u00e9 \xe2\x98\x81\",\"Size\":3.0,\"Rs\":[{\"Pos\":0,\"Size\":3e0}],\"Dirty\":false,"
              "\"Dirty\":true}"}));
    // Every add has a matching done, with the dones given in reverse order of the adds.
    seed("FuzzCacheScan", "journal-done",
         Fuzz::joined({"journal",
                       "{\"add\":{\"id\":1,\"path\":\"Work/a.txt\"}}\n{\"add\":{\"id\":2}}\n{\"done\":2}\n"
                       "{\"done\":1}\n"}));
    // Includes a CRLF line end, a blank line, an add with the largest 64-bit unsigned id and a
    // done for the id one below it, and a final line with both add and done and no newline.
    seed("FuzzCacheScan", "journal-pending",
         Fuzz::joined({"journal",
                       "{\"add\":{\"id\":18446744073709551615}}\r\n\n{\"done\":18446744073709551614}\n"
                       "{\"add\":{\"id\":7},\"done\":7}"}));
}

void shareWorkerConfig()
{
    const QDateTime deployedAt(QDate(2026, 12, 9), QTime(10, 0), Qt::UTC);
    // A full record with a build number.
    const ShareWorkerConfig config{QUrl(QStringLiteral("https://ovra-share-bucket.alice.workers.dev")),
                                   QStringLiteral("0123456789abcdef"), 120, deployedAt};
    seed("FuzzShareWorkerConfig", "record", config.encoded());
    // A punycode host with port, path, query and fragment, a non-ASCII second field and no build.
    const ShareWorkerConfig other{QUrl(QStringLiteral("https://xn--caf-dma.example:8443/links/?a=b#top")),
                                  QStringLiteral("f\u00e9e"), std::nullopt, deployedAt};
    seed("FuzzShareWorkerConfig", "record-no-build", other.encoded());
    // Raw JSON the encoder would not write: an offset date, an unknown key, an empty version and
    // an IPv6 host.
    seed(
        "FuzzShareWorkerConfig", "record-offset",
        R"({"appBuild":9007199254740993,"deployedAt":"2026-01-31T09:05:00-03:30","extra":[1],"url":"http://[::1]:8787/","version":""})");
}

void engineLog()
{
    // Bytes 1 to 4 of the log stand for the secrets.
    const QByteArray accessKeyID = "AKIA0123456789ABCDEF";
    const QByteArray secretAccessKey = "s3cr3t/+key=0123456789abcdefghij";
    // The password is seeded in the form RcloneCommand::obscure produces.
    const QByteArray obscured = RcloneCommand::obscure(QStringLiteral("correct horse battery staple")).toUtf8();
    // 32 bytes turned into 64 hex characters.
    const QByteArray rcPass = QByteArray(32, '\x5c').toHex();
    // Fields are the read start, the four secrets in placeholder order, then the log.
    const auto logSeed = [&](const char *name, const QByteArray &start, const QByteArray &log) {
        seed("FuzzEngineLog", name, Fuzz::joined({start, accessKeyID, secretAccessKey, obscured, rcPass, log}));
    };
    // An empty start field and a failure line where the secrets appear in a different order,
    // repeated, and followed by a blank line.
    logSeed("give-up", "",
            "2026/12/10 14:50:40 INFO  : drivecrypt: Mounting on \"/home/ann/Mounts/Drive\"\n"
            "2026/12/10 14:50:41 CRITICAL: Failed to create file system for \"drivecrypt:Drive\": key \x01 secret \x02 "
            "password \x03 rc \x04 (again \x02\x01)\n\n");
    // Eight kinds of line break, including the Unicode line and paragraph separators and NEL in
    // UTF-8.
    const std::pair<const char *, QByteArray> breaks[] = {
        {"lf", "\n"},     {"vt", "\v"},        {"ff", "\f"},           {"cr", "\r"},
        {"crlf", "\r\n"}, {"nel", "\xc2\x85"}, {"ls", "\xe2\x80\xa8"}, {"ps", "\xe2\x80\xa9"}};
    // Each log has an older line, a last line with a secret, and a line of only whitespace, all
    // ended by the same break.
    for (const auto &[kind, text] : breaks)
        logSeed(("break-" + QByteArray(kind)).constData(), "",
                "older \x04" + text + "last \x03 line" + text + " \t" + text);
    // The read begins inside a character, and inside a secret.
    const QByteArray cafe = "x\nBefore caf\xc3\xa9 \x01 after";
    // The start is the index of the second byte of the two-byte "é", so the read begins in the
    // middle of that character.
    logSeed("cut-character", QByteArray::number(cafe.indexOf("\xa9")), cafe);
    // "x\nkey " is 6 bytes, so the start is 10: 4 bytes past where the first placeholder begins.
    logSeed("cut-secret", QByteArray::number(QByteArray("x\nkey ").size() + 4), "x\nkey \x01 and \x02");
    // A secret where the detail is cut.
    logSeed("long-line", "", "CRITICAL: " + QByteArray(280, 'y') + " \x02 " + QByteArray(40, 'z'));
}

} // namespace

int main(int argc, char **argv)
{
    // Created before any generator runs, so the awaited tasks and process runs below have an
    // application object.
    QCoreApplication app(argc, argv);
    // Any count other than exactly one folder prints usage and returns 2, before any file is
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: FuzzSeeds <corpus folder>\n");
        return 2;
    }
    corpus = QDir(QString::fromLocal8Bit(argv[1]));
    // Generators run in a fixed order, and each writes only into its own target folders, so a seed
    // is never overwritten by another generator.
    recoveryKit();
    keepBridge();
    keepMenu();
    shares();
    encodings();
    remoteControl();
    cloudflare();
    keyring();
    settings();
    logFormat();
    // These two run the rclone found on PATH, so their seeds depend on the installed engine.
    engineStderr();
    engineOutput();
    changeSync();
    procFiles();
    driveServices();
    pins();
    cloudflareUsage();
    shareLinks();
    shareWorkerDeploy();
    cacheScan();
    shareWorkerConfig();
    engineLog();
    // Reached only when every write succeeded, since seed exits the process on any failure.
    std::printf("FuzzSeeds: %d seeds written below %s\n", written, argv[1]);
    return 0;
}
