/*
 * Checks KeychainSecretStore against an in-memory keychain that records each call as "verb
 * account" and can be made to fail a given call. The store keeps one "drive" item: compact JSON
 * with the four storage fields, the passphrase and an optional cloudflareKey. A load also migrates
 * an older layout with one item per field. The tests pin the exact bytes written, the order of
 * keychain calls, when the token survives a save, how keychain statuses and unreadable records are
 * thrown, and that operations started together run in start order.
 */
#include "DriveCore/keys/SecretStore.h"

#include "support/InMemoryKeychain.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace DriveCore;
using TestSupport::await;
using Call = TestSupport::InMemoryKeychain::Call;

namespace {

// Every item the store reads or writes sits under this one service name.
const QString service = QStringLiteral("com.corvane.drive");
const StorageSecrets secrets{QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com"),
                             QStringLiteral("photos"), QStringLiteral("AKID"), QStringLiteral("SECRET")};

class SecretStoreTest : public ::testing::Test {
protected:
    // Shared so the test can inspect items and inject failures while the store holds the same
    // keychain. It is declared before store, so it is built first and store never receives a null
    // pointer.
    std::shared_ptr<TestSupport::InMemoryKeychain> keychain = std::make_shared<TestSupport::InMemoryKeychain>();
    KeychainSecretStore store{service, keychain};

    // The raw bytes of the drive item, or an empty array when there is none.
    QByteArray driveItem() const { return keychain->items(service).value(QStringLiteral("drive")); }

    // Writes the older layout: one item per named account, with the passphrase fixed at "old
    // pass".
    void putLegacy(const QStringList &accounts)
    {
        const QMap<QString, QByteArray> values{
            {QStringLiteral("endpoint"), secrets.endpoint.toUtf8()},
            {QStringLiteral("bucket"), secrets.bucket.toUtf8()},
            {QStringLiteral("accessKeyID"), secrets.accessKeyID.toUtf8()},
            {QStringLiteral("secretAccessKey"), secrets.secretAccessKey.toUtf8()},
            {QStringLiteral("passphrase"), QByteArray("old pass")},
        };
        for (const QString &account : accounts)
            keychain->put(service, account, values.value(account));
    }

    // Runs the task to completion and returns the status from a thrown KeychainError, or success.
    // Any other exception propagates.
    template<typename T>
    static Keychain::Status keychainStatus(QCoro::Task<T> &&task)
    {
        try {
            await(std::move(task));
        } catch (const KeychainError &error) {
            return error.status;
        }
        return Keychain::success;
    }
};

// The five older-layout accounts. The first four leave out the passphrase, which makes an
// incomplete set.
const QStringList allLegacy{QStringLiteral("endpoint"), QStringLiteral("bucket"), QStringLiteral("accessKeyID"),
                            QStringLiteral("secretAccessKey"), QStringLiteral("passphrase")};

TEST_F(SecretStoreTest, NothingStored)
{
    EXPECT_EQ(await(store.load()), std::nullopt);
    EXPECT_EQ(await(store.loadCloudflareKey()), std::nullopt);
    // Deleting when nothing is stored is not an error.
    EXPECT_NO_THROW(await(store.deleteAll()));
    // A token is never kept without keys.
    EXPECT_EQ(keychainStatus(store.saveCloudflareKey(QStringLiteral("token"))), Keychain::itemNotFound);
    EXPECT_TRUE(keychain->items(service).isEmpty());
}

TEST_F(SecretStoreTest, SavesOneCompactRecordAndLoadsIt)
{
    // The passphrase holds a quote, a slash, a backslash and a newline to pin JSON escaping. The
    // slash is written as \/ and the fields appear in a fixed order with no spaces.
    await(store.save(secrets, QStringLiteral("pass \"word\"/\\\n")));
    EXPECT_EQ(driveItem(),
              R"({"endpoint":"https:\/\/0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com",)"
              R"("bucket":"photos","accessKeyID":"AKID","secretAccessKey":"SECRET",)"
              R"("passphrase":"pass \"word\"\/\\\n"})");
    // With no item yet, the save reads, tries an update, and then falls back to adding the item.
    EXPECT_EQ(keychain->calls(), (QStringList{"copy drive", "update drive", "add drive"}));

    const auto loaded = await(store.load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->first, secrets);
    EXPECT_EQ(loaded->second, QStringLiteral("pass \"word\"/\\\n"));

    await(store.saveCloudflareKey(QStringLiteral("cf-token")));
    // The token is appended as the record's last key, after the passphrase.
    EXPECT_TRUE(driveItem().endsWith(R"("passphrase":"pass \"word\"\/\\\n","cloudflareKey":"cf-token"})"));
    // An existing item is updated, never added again.
    EXPECT_EQ(keychain->calls().last(), QStringLiteral("update drive"));
}

// The token is kept when only the keys or the passphrase change. Any change to the bucket or
// endpoint drops it, including a change of case alone.
TEST_F(SecretStoreTest, TokenSurvivesOnlyTheSameEndpointAndBucket)
{
    struct Case {
        const char *name;
        StorageSecrets next;
        QString passphrase;
        bool kept;
    };
    // Copies the shared secrets and applies one change, leaving the original untouched for the
    // next case.
    const auto with = [](auto change) {
        StorageSecrets changed = secrets;
        change(changed);
        return changed;
    };
    const std::vector<Case> cases{
        {"new keys and passphrase", with([](auto &s) {
             s.accessKeyID = "K2";
             s.secretAccessKey = "S2";
         }),
         "new", true},
        {"same everything", secrets, "pass", true},
        {"other bucket", with([](auto &s) { s.bucket = "videos"; }), "pass", false},
        {"bucket in other case", with([](auto &s) { s.bucket = "Photos"; }), "pass", false},
        {"endpoint in other case", with([](auto &s) { s.endpoint = s.endpoint.toUpper(); }), "pass", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first restores the same starting record with a token, so no case depends on
        // the one before.
        await(store.save(secrets, QStringLiteral("pass")));
        await(store.saveCloudflareKey(QStringLiteral("cf-token")));
        await(store.save(c.next, c.passphrase));
        EXPECT_EQ(await(store.loadCloudflareKey()), c.kept ? std::optional(QStringLiteral("cf-token")) : std::nullopt);
        EXPECT_EQ(await(store.load()), std::pair(c.next, c.passphrase));
    }
}

TEST_F(SecretStoreTest, RemovingTheTokenKeepsKeysAndPassphrase)
{
    await(store.save(secrets, QStringLiteral("pass")));
    await(store.saveCloudflareKey(QStringLiteral("cf-token")));
    // Passing no token removes the key from the record but rewrites the rest unchanged.
    await(store.saveCloudflareKey(std::nullopt));
    EXPECT_EQ(await(store.loadCloudflareKey()), std::nullopt);
    EXPECT_EQ(await(store.load()), std::pair(secrets, QStringLiteral("pass")));
    EXPECT_FALSE(driveItem().contains("cloudflareKey"));
}

TEST_F(SecretStoreTest, RecordsThatDoNotReadAreThrownButOverwrittenBySave)
{
    // These are, in turn: not JSON, a JSON array, a record with no passphrase, a secret that is a
    // number, a null passphrase, and a token that is a number.
    const std::vector<QByteArray> unreadable{
        "not json",
        "[]",
        R"({"endpoint":"e","bucket":"b","accessKeyID":"a","secretAccessKey":"s"})",
        R"({"endpoint":"e","bucket":"b","accessKeyID":"a","secretAccessKey":7,"passphrase":"p"})",
        R"({"endpoint":"e","bucket":"b","accessKeyID":"a","secretAccessKey":"s","passphrase":null})",
        R"({"endpoint":"e","bucket":"b","accessKeyID":"a","secretAccessKey":"s","passphrase":"p","cloudflareKey":1})",
    };
    for (const QByteArray &record : unreadable) {
        SCOPED_TRACE(record.toStdString());
        keychain->put(service, QStringLiteral("drive"), record);
        EXPECT_THROW(await(store.load()), KeychainSecretStore::UnreadableRecord);
        EXPECT_THROW(await(store.loadCloudflareKey()), KeychainSecretStore::UnreadableRecord);
        // A token save reads the record first, so it throws too instead of writing over the
        // record.
        EXPECT_THROW(await(store.saveCloudflareKey(QStringLiteral("t"))), KeychainSecretStore::UnreadableRecord);
        // A full save does not need the old record, so it replaces the unreadable one.
        await(store.save(secrets, QStringLiteral("pass")));
        EXPECT_EQ(await(store.load()), std::pair(secrets, QStringLiteral("pass")));
    }
}

TEST_F(SecretStoreTest, ExtraKeysAndNullTokenReadAndAreDroppedOnSave)
{
    // Key order in the stored text does not matter, and the unknown "colour" key is ignored.
    keychain->put(service, QStringLiteral("drive"),
                  R"({"passphrase":"p","bucket":"b","accessKeyID":"a","secretAccessKey":"s","endpoint":"e",)"
                  R"("cloudflareKey":null,"colour":"blue"})");
    EXPECT_EQ(await(store.load()), std::pair(StorageSecrets{"e", "b", "a", "s"}, QStringLiteral("p")));
    // A null token reads as no token.
    EXPECT_EQ(await(store.loadCloudflareKey()), std::nullopt);
    await(store.saveCloudflareKey(QStringLiteral("t")));
    // The next save rewrites the record in the fixed order and drops the unknown key.
    EXPECT_EQ(
        driveItem(),
        R"({"endpoint":"e","bucket":"b","accessKeyID":"a","secretAccessKey":"s","passphrase":"p","cloudflareKey":"t"})");
}

TEST_F(SecretStoreTest, MigratesTheOlderLayoutOnce)
{
    putLegacy(allLegacy);
    EXPECT_EQ(await(store.load()), std::pair(secrets, QStringLiteral("old pass")));
    EXPECT_EQ(keychain->items(service).keys(), QStringList{"drive"});
    // The slice skips the first six calls. After them come the save of the new item, a read of it,
    // and the removal of each older account in layout order.
    EXPECT_EQ(keychain->calls().mid(6),
              (QStringList{"copy drive", "update drive", "add drive", "copy drive", "remove endpoint", "remove bucket",
                           "remove accessKeyID", "remove secretAccessKey", "remove passphrase"}));

    const qsizetype before = keychain->calls().size();
    EXPECT_EQ(await(store.load()), std::pair(secrets, QStringLiteral("old pass")));
    // Once migrated, a later load is a single read of the drive item.
    EXPECT_EQ(keychain->calls().mid(before), QStringList{"copy drive"});
}

TEST_F(SecretStoreTest, OlderLayoutValuesKeepALeadingByteOrderMark)
{
    // The passphrase is whatever was stored: dropping the mark would open nothing.
    putLegacy(allLegacy);
    // The UTF-8 byte order mark must survive decoding as U+FEFF at the start of the passphrase.
    keychain->put(service, QStringLiteral("passphrase"), QByteArray("\xEF\xBB\xBFold pass"));
    const auto loaded = await(store.load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->second, QStringView(u"\uFEFFold pass").toString());
}

TEST_F(SecretStoreTest, IncompleteOrUndecodableOlderLayoutIsNotMigrated)
{
    // Without the passphrase account, nothing loads and no drive item is written.
    putLegacy(allLegacy.mid(0, 4));
    EXPECT_EQ(await(store.load()), std::nullopt);
    EXPECT_FALSE(keychain->items(service).contains(QStringLiteral("drive")));

    putLegacy(allLegacy);
    // A bucket value that does not decode as UTF-8 stops the migration, and all five older items
    // stay.
    keychain->put(service, QStringLiteral("bucket"), QByteArray("\xff\xfe", 2));
    EXPECT_EQ(await(store.load()), std::nullopt);
    EXPECT_EQ(keychain->items(service).size(), 5);
}

TEST_F(SecretStoreTest, MigrationKeepsTheOlderItemsWhenTheyCannotBeRemoved)
{
    putLegacy(allLegacy);
    // Removing endpoint succeeds and removing bucket fails, yet the load still returns the
    // migrated values. The drive item is kept.
    keychain->fail(Call::remove, QStringLiteral("bucket"), Keychain::interactionNotAllowed);
    EXPECT_EQ(await(store.load()), std::pair(secrets, QStringLiteral("old pass")));
    // Removal stops at the first failure; the rest wait for a later attempt.
    EXPECT_EQ(keychain->items(service).keys(),
              (QStringList{"accessKeyID", "bucket", "drive", "passphrase", "secretAccessKey"}));
}

TEST_F(SecretStoreTest, DeleteAllRemovesBothLayouts)
{
    putLegacy(allLegacy);
    await(store.save(secrets, QStringLiteral("pass")));
    await(store.deleteAll());
    EXPECT_TRUE(keychain->items(service).isEmpty());
    EXPECT_EQ(await(store.load()), std::nullopt);
}

// deleteAll removes the drive item and then the older accounts in order. It stops at the bucket
// failure, leaving bucket and every account after it.
TEST_F(SecretStoreTest, KeychainFailuresAreThrownAndStopTheOperation)
{
    await(store.save(secrets, QStringLiteral("pass")));
    putLegacy(allLegacy);

    keychain->fail(Call::remove, QStringLiteral("bucket"), Keychain::notAvailable);
    EXPECT_EQ(keychainStatus(store.deleteAll()), Keychain::notAvailable);
    EXPECT_EQ(keychain->items(service).keys(), (QStringList{"accessKeyID", "bucket", "passphrase", "secretAccessKey"}));

    // The injected read failure persists, so both the save and the load throw it, and no drive
    // item is written.
    keychain->fail(Call::copy, QStringLiteral("drive"), Keychain::interactionNotAllowed);
    EXPECT_EQ(keychainStatus(store.save(secrets, QStringLiteral("other"))), Keychain::interactionNotAllowed);
    EXPECT_EQ(keychainStatus(store.load()), Keychain::interactionNotAllowed);
    EXPECT_FALSE(keychain->items(service).contains(QStringLiteral("drive")));
}

TEST_F(SecretStoreTest, OlderLayoutFailuresAreThrownNotTakenForNoKeys)
{
    // Answering "nothing stored" here would send a set-up drive back to setup.
    const std::vector<std::pair<Call, QString>> failures{
        {Call::copy, QStringLiteral("secretAccessKey")},
        {Call::add, QStringLiteral("drive")},
    };
    for (const auto &[call, account] : failures) {
        SCOPED_TRACE(account.toStdString());
        // Each case needs a fresh keychain and a store bound to it, since the fixture's store
        // keeps the keychain it was built with.
        keychain = std::make_shared<TestSupport::InMemoryKeychain>();
        putLegacy(allLegacy);
        keychain->fail(call, account, Keychain::interactionNotAllowed);
        KeychainSecretStore failingStore(service, keychain);
        EXPECT_EQ(keychainStatus(failingStore.load()), Keychain::interactionNotAllowed);
        // All five older items remain after the failed migration.
        EXPECT_EQ(keychain->items(service).size(), 5);
    }
}

TEST_F(SecretStoreTest, UpdateAndAddFailuresAreThrown)
{
    keychain->fail(Call::add, QStringLiteral("drive"), Keychain::duplicateItem);
    // A failed add is thrown as is.
    EXPECT_EQ(keychainStatus(store.save(secrets, QStringLiteral("pass"))), Keychain::duplicateItem);

    keychain->put(service, QStringLiteral("drive"), "{}");
    // An update that fails for any reason other than a missing item is thrown without falling back
    // to add, and the existing record stays as it was.
    keychain->fail(Call::update, QStringLiteral("drive"), Keychain::userCanceled);
    EXPECT_EQ(keychainStatus(store.save(secrets, QStringLiteral("pass"))), Keychain::userCanceled);
    EXPECT_EQ(driveItem(), "{}");
}

TEST_F(SecretStoreTest, OperationsStartedTogetherRunInTheOrderTheyWereStarted)
{
    // Neither is awaited before the next starts: the token needs the saved item, and the load
    // must see both.
    auto save = store.save(secrets, QStringLiteral("pass"));
    auto token = store.saveCloudflareKey(QStringLiteral("cf-token"));
    auto loaded = store.load();
    auto key = store.loadCloudflareKey();
    await(std::move(save));
    // Had the token save run before the save, it would have failed with itemNotFound, as shown by
    // NothingStored.
    EXPECT_NO_THROW(await(std::move(token)));
    EXPECT_EQ(await(std::move(loaded))->second, QStringLiteral("pass"));
    EXPECT_EQ(await(std::move(key)), QStringLiteral("cf-token"));
}

// Descriptions read "Keyring error <status>: <text>", with "unknown error" for a status that has
// no text. what() gives the same string, and errors with the same status are equal.
TEST(KeychainErrorTest, TextsNameTheStatusInTheKeyringsWords)
{
    EXPECT_EQ(KeychainError(-25300).description(),
              QStringLiteral("Keyring error -25300: The specified item could not be found in your keyring."));
    EXPECT_EQ(KeychainError(42).description(), QStringLiteral("Keyring error 42: unknown error"));
    EXPECT_STREQ(KeychainError(-25291).what(),
                 "Keyring error -25291: No keyring is available. You may need to restart your computer.");
    EXPECT_EQ(KeychainError(-25300), KeychainError(-25300));
    EXPECT_STREQ(KeychainSecretStore::UnreadableRecord().what(), "The keyring item holds no readable drive record.");
}

TEST(StorageSecretsTest, JSONHasExactlyTheFourKeys)
{
    const QJsonObject json = secrets.toJson();
    // QJsonObject keys come back sorted, so this lists exactly the four field names and nothing
    // else.
    EXPECT_EQ(json.keys(), (QStringList{"accessKeyID", "bucket", "endpoint", "secretAccessKey"}));
    EXPECT_EQ(StorageSecrets::fromJson(json), secrets);
    QJsonObject missing = json;
    missing.remove(QStringLiteral("bucket"));
    // Missing any one field makes fromJson return nothing.
    EXPECT_EQ(StorageSecrets::fromJson(missing), std::nullopt);
}

} // namespace
