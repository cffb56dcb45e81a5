#include "DriveCore/platform/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace DriveCore;

namespace {

// A thread that has used the crypto and is held in its own ending, after its code and before the
// C library frees its thread-specific data, until the program's exit lets it go. A pool's thread
// is counted done just as early, so a program can end while one is there.
struct EndingThread {
    std::promise<void> ending;
    std::promise<void> release;
    std::thread thread;
};
EndingThread *endingThread = nullptr; // left in place: the exit handler below still needs it

struct HeldAtItsEnd {
    ~HeldAtItsEnd()
    {
        endingThread->ending.set_value();
        endingThread->release.get_future().wait();
    }
};

} // namespace

// The derivation against OpenSSL's own PBKDF2 (and RFC 7914's published vector): a password
// longer than HMAC's block is hashed first, a salt of any length, outputs over several blocks
// cut short in the last, one round; no rounds are refused, and no length gives nothing, as there.
TEST(Crypto, Pbkdf2MatchesOpenSSLsDerivation)
{
    struct Case {
        QByteArray password;
        QByteArray salt;
        uint64_t rounds;
        qsizetype length;
    };
    const Case cases[] = {
        {.password = "passwd", .salt = "salt", .rounds = 1, .length = 64},
        {.password = "", .salt = "", .rounds = 2, .length = 32},
        {.password = QByteArray(64, 'k'), .salt = "salt", .rounds = 3, .length = 31},
        {.password = QByteArray(65, 'k'), .salt = QByteArray(100, 's'), .rounds = 1000, .length = 65},
        {.password = QByteArray("p\0ss", 5), .salt = QByteArray("s\0lt", 5), .rounds = 4096, .length = 33},
    };
    for (const Case &c : cases) {
        QByteArray expected(c.length, '\0');
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.constData(), int(c.password.size()),
                                    reinterpret_cast<const unsigned char *>(c.salt.constData()), int(c.salt.size()),
                                    int(c.rounds), EVP_sha256(), int(c.length),
                                    reinterpret_cast<unsigned char *>(expected.data())),
                  1);
        EXPECT_EQ(Crypto::pbkdf2(c.password, c.salt, c.rounds, c.length), expected)
            << c.password.size() << " bytes of password, " << c.rounds << " rounds, " << c.length << " bytes";
    }
    EXPECT_EQ(Crypto::pbkdf2("passwd", "salt", 1, 16)->toHex(), "55ac046e56e3089fec1691c22544b605");
    EXPECT_FALSE(Crypto::pbkdf2("passwd", "salt", 0, 32));
    EXPECT_EQ(Crypto::pbkdf2("passwd", "salt", 1, 0), QByteArray());
}

// NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt), and a counter that wraps from all ones to zero:
// the key stream then goes on with the cipher of the all-zero block (from `openssl enc
// -aes-256-ecb` of the two counter blocks).
TEST(Crypto, CounterModeCountsAcrossAll128Bits)
{
    const QByteArray key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray sealed = Crypto::aes256Ctr(key, QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), plain);
    EXPECT_EQ(sealed.toHex(),
              "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
              "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    EXPECT_EQ(Crypto::aes256Ctr(key, QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), sealed), plain);

    const QByteArray allOnes(16, '\xff');
    EXPECT_EQ(Crypto::aes256Ctr(key, allOnes, QByteArray(33, '\0')).toHex(),
              "3b3c2921c85a24de9ac606ce6d1d60cce568f68194cf76d6174d4cc04310a85491");
    EXPECT_TRUE(Crypto::aes256Ctr(key, allOnes, {}).isEmpty());
}

// OpenSSL keeps state per thread and frees it as the thread exits: a clean-up of its globals at
// the program's exit, while such a thread is still ending, double-freed it (a crash at quit).
TEST(Crypto, AProgramEndsCleanlyWhileAThreadThatUsedItIsStillEnding)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            endingThread = new EndingThread;
            // Runs after every exit handler registered later: after OpenSSL's, had it one.
            std::atexit([] {
                endingThread->release.set_value();
                endingThread->thread.join();
            });
            std::future<void> ending = endingThread->ending.get_future();
            endingThread->thread = std::thread([] {
                thread_local HeldAtItsEnd held;
                (void)&held;
                Crypto::Aead(Crypto::Aead::Algorithm::chaCha20Poly1305, Crypto::randomBytes(32))
                    .seal(QByteArray(12, '\0'), "sealed on a thread of its own");
            });
            ending.wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
