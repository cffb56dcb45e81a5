/*
 * Wraps OpenSSL for the drive's cryptography: random bytes, SHA-256, PBKDF2-HMAC-SHA256,
 * HKDF-SHA256, AES-256-CTR, and an AEAD class that uses either AES-256-GCM or ChaCha20-Poly1305.
 * Each OpenSSL refusal goes through fail(), which empties the thread's error queue and throws
 * Error with the first reason, while wrong key or nonce sizes throw std::invalid_argument. inSteps
 * feeds long buffers to EVP in int-sized pieces for both the CTR cipher and the AEAD. PBKDF2 is
 * worked out by hand over copied SHA-256 states, and HKDF goes through the EVP_KDF path in
 * derive(). Aead keeps one cipher context and starts it again with each nonce in begin(), so calls
 * on one object must not overlap.
 */
#include "DriveCore/platform/Crypto.h"

// The plain SHA-256 state: copying it allocates nothing, unlike a digest context.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace DriveCore::Crypto {

namespace {

// OpenSSL frees what it keeps per thread as each thread exits, and at the program's exit it would
// free its globals, that state's registry included: with a pool thread still ending then (Qt
// counts one done before it has exited), the two frees crossed, a crash at quit. The process's
// end takes the globals away instead. Only the first initialisation decides, hence before main.
const bool keptUntilTheProcessEnds = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Drops OpenSSL's queued errors, so a refusal here never shows up in an unrelated later call;
// the first one's reason goes with the error.
[[noreturn]] void fail(const char *what)
{
    // ERR_peek_error reads the oldest queued error without removing it, and its reason becomes the
    // status carried by Error.
    const int status = ERR_GET_REASON(ERR_peek_error());
    ERR_clear_error();
    throw Error(what, status);
}

// EVP takes int lengths: `update` is called in steps that fit one.
template<typename Update>
void inSteps(const char *in, unsigned char *out, qsizetype length, Update update)
{
    for (qsizetype done = 0; done < length;) {
        // Each step is at most INT_MAX / 2 = 1,073,741,823 bytes. For example, 3,221,225,472 bytes
        // go as three full steps and then one of 3 bytes.
        const int step = int(std::min<qsizetype>(length - done, INT_MAX / 2));
        int produced = 0;
        if (update(out + done, &produced, reinterpret_cast<const unsigned char *>(in + done), step) != 1)
            fail("the cipher failed");
        // The output offset follows the input offset, so the cipher must give back exactly as many
        // bytes as it took. The stream ciphers used here do that, and any other count throws.
        if (produced != step)
            throw Error("the cipher gave fewer bytes than it was given", 0);
        done += step;
    }
}

unsigned char *bytes(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}

// OSSL_PARAM's octet-string constructor takes a non-const pointer, and the bytes passed this way
// are only inputs to the derivation.
void *mutableData(const QByteArray &data)
{
    return const_cast<char *>(data.constData());
}

// Adds the end marker and fetches the named KDF, then derives `length` bytes. A missing algorithm,
// a missing context or a refused derivation clears the error queue and returns nullopt, and the
// caller decides whether to throw.
std::optional<QByteArray> derive(const char *algorithm, std::vector<OSSL_PARAM> params, qsizetype length)
{
    params.push_back(OSSL_PARAM_construct_end());
    const std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, algorithm, nullptr),
                                                                &EVP_KDF_free);
    const std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                            &EVP_KDF_CTX_free);
    QByteArray output(length, Qt::Uninitialized);
    // The context is null when the fetch failed, because a null kdf leads to no EVP_KDF_CTX_new
    // call.
    if (!context || EVP_KDF_derive(context.get(), bytes(output), size_t(length), params.data()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return output;
}

} // namespace

QByteArray randomBytes(qsizetype count)
{
    QByteArray output(count, Qt::Uninitialized);
    // A count of zero makes no call to the generator and returns an empty array.
    if (count > 0 && RAND_bytes(bytes(output), int(count)) != 1)
        fail("the random generator failed");
    return output;
}

QByteArray sha256(const QByteArray &data)
{
    QByteArray digest(32, Qt::Uninitialized);
    if (EVP_Digest(data.constData(), size_t(data.size()), bytes(digest), nullptr, EVP_sha256(), nullptr) != 1)
        fail("SHA-256 failed");
    return digest;
}

std::optional<QByteArray> pbkdf2(const QByteArray &password, const QByteArray &salt, uint64_t rounds, qsizetype length)
{
    // Refused as OpenSSL's own derivation refuses them; the formats fix their own counts, so
    // there are no lower bounds beyond these.
    constexpr qsizetype digestSize = SHA256_DIGEST_LENGTH;
    // The block index is 32 bits wide, so at most 0xffffffff blocks of 32 bytes can be asked for.
    // A length of 0 passes this check and returns an empty array.
    if (rounds == 0 || length < 0 || length > qsizetype(0xffffffffLL) * digestSize)
        return std::nullopt;

    // HMAC's two keyed SHA-256 states are made once and copied each round: OpenSSL's own
    // derivation duplicates a digest context, an allocation, in each of hundreds of thousands
    // of rounds.
    constexpr int blockSize = SHA256_CBLOCK;
    // This builds the HMAC key block. A password longer than the 64-byte block is first hashed to
    // 32 bytes, and whatever is shorter is copied in. Either way the rest stays zero.
    unsigned char key[blockSize] = {};
    if (password.size() > blockSize)
        SHA256(reinterpret_cast<const unsigned char *>(password.constData()), size_t(password.size()), key);
    else
        std::copy(password.constBegin(), password.constEnd(), key);
    SHA256_CTX inner;
    SHA256_CTX outer;
    unsigned char pad[blockSize];
    // The inner state absorbs key XOR 0x36 once and the outer state absorbs key XOR 0x5c once.
    // Every HMAC then starts from copies of these two.
    for (int i = 0; i < blockSize; ++i)
        pad[i] = key[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, blockSize);
    for (int i = 0; i < blockSize; ++i)
        pad[i] = key[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, blockSize);

    SHA256_CTX round;
    const auto hmac = [&](const unsigned char *first, size_t firstSize, const unsigned char *second,
                          size_t secondSize, unsigned char *out) {
        round = inner;
        SHA256_Update(&round, first, firstSize);
        SHA256_Update(&round, second, secondSize);
        SHA256_Final(out, &round);
        round = outer;
        SHA256_Update(&round, out, digestSize);
        SHA256_Final(out, &round);
    };

    QByteArray output(length, Qt::Uninitialized);
    unsigned char u[digestSize];
    unsigned char t[digestSize];
    uint32_t block = 1;
    // Each block T_i is U_1 XOR … XOR U_rounds, where U_1 = HMAC(salt || big-endian i). For
    // example, length 40 runs two blocks, and the second one gives only min(32, 8) = 8 bytes.
    for (qsizetype done = 0; done < length; done += digestSize, ++block) {
        const unsigned char index[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        hmac(reinterpret_cast<const unsigned char *>(salt.constData()), size_t(salt.size()), index, sizeof index, u);
        std::copy(std::begin(u), std::end(u), t);
        // With rounds == 1 this loop does not run, and T is simply U_1.
        for (uint64_t r = 1; r < rounds; ++r) {
            hmac(u, digestSize, nullptr, 0, u);
            for (qsizetype i = 0; i < digestSize; ++i)
                t[i] ^= u[i];
        }
        std::copy_n(t, std::min(digestSize, length - done), bytes(output) + done);
    }
    // Wipes the stack copies of key-dependent data, since all of them derive from the password.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&round, sizeof round);
    return output;
}

QByteArray hkdf(const QByteArray &keyMaterial, const QByteArray &salt, const QByteArray &info, qsizetype length)
{
    // The constructor takes a non-const char pointer, hence the static array. A size of 0 tells
    // OpenSSL to measure the string itself.
    static char digest[] = "SHA256";
    std::vector<OSSL_PARAM> params{
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableData(keyMaterial), size_t(keyMaterial.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableData(info), size_t(info.size())),
    };
    // An empty salt is left out, and HKDF then uses its standard default salt.
    if (!salt.isEmpty())
        params.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), size_t(salt.size())));
    std::optional<QByteArray> output = derive(OSSL_KDF_NAME_HKDF, std::move(params), length);
    if (!output)
        fail("HKDF failed");
    return *output;
}

QByteArray aes256Ctr(const QByteArray &key, const QByteArray &iv, const QByteArray &data)
{
    if (key.size() != 32 || iv.size() != 16)
        throw std::invalid_argument("AES-256-CTR takes a 32-byte key and a 16-byte IV");
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                  &EVP_CIPHER_CTX_free);
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(iv.constData()))
            != 1)
        fail("the cipher could not start");
    QByteArray output(data.size(), Qt::Uninitialized);
    const auto update = [&](unsigned char *out, int *produced, const unsigned char *in, int length) {
        return EVP_EncryptUpdate(context.get(), out, produced, in, length);
    };
    // CTR encrypts and decrypts with the same operation, so this one function does both. No final
    // call follows, because CTR has no padding and inSteps already checks that every byte came
    // back.
    inSteps(data.constData(), bytes(output), data.size(), update);
    return output;
}

Aead::Aead(Algorithm algorithm, QByteArray key)
    : m_algorithm(algorithm), m_key(std::move(key)), m_context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free)
{
    // The key is kept whole, because begin() passes it again with each new nonce.
    if (m_key.size() != keySize)
        throw std::invalid_argument("an AEAD key has 32 bytes");
    if (!m_context)
        fail("no cipher context");
}

Aead::~Aead() = default;

void Aead::begin(const QByteArray &nonce, bool encrypt)
{
    if (nonce.size() != nonceSize)
        throw std::invalid_argument("an AEAD nonce has 12 bytes");
    // Any algorithm other than aes256Gcm selects ChaCha20-Poly1305.
    const EVP_CIPHER *cipher = m_algorithm == Algorithm::aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
    // The 12-byte nonce is the default IV length of both ciphers, so no IV-length control is set
    // before the key and nonce go in.
    if (EVP_CipherInit_ex(m_context.get(), cipher, nullptr, reinterpret_cast<const unsigned char *>(m_key.constData()),
                          reinterpret_cast<const unsigned char *>(nonce.constData()), encrypt ? 1 : 0)
        != 1)
        fail("the cipher could not start");
}

void Aead::update(unsigned char *out, const char *in, qsizetype length)
{
    inSteps(in, out, length, [this](unsigned char *to, int *produced, const unsigned char *from, int step) {
        return EVP_CipherUpdate(m_context.get(), to, produced, from, step);
    });
}

void Aead::seal(const QByteArray &nonce, const char *plaintext, qsizetype length, QByteArray &sealed)
{
    begin(nonce, true);
    // The layout is the ciphertext of `length` bytes followed by the tag. Resizing lets a caller
    // reuse one `sealed` buffer across calls.
    sealed.resize(length + tagSize);
    unsigned char *out = bytes(sealed);
    update(out, plaintext, length);
    int produced = 0;
    // A stream AEAD's final step must produce no bytes, and the tag can only be read once it has
    // run. The tag is written straight after the ciphertext.
    if (EVP_EncryptFinal_ex(m_context.get(), out + length, &produced) != 1 || produced != 0
        || EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_AEAD_GET_TAG, int(tagSize), out + length) != 1)
        fail("the cipher failed");
}

QByteArray Aead::seal(const QByteArray &nonce, const QByteArray &plaintext)
{
    QByteArray sealed;
    seal(nonce, plaintext.constData(), plaintext.size(), sealed);
    return sealed;
}

QByteArray Aead::open(const QByteArray &nonce, const QByteArray &sealed)
{
    // Input shorter than a tag cannot hold a message, so it is refused before the context is
    // touched.
    if (sealed.size() < tagSize)
        fail("sealed bytes shorter than a tag");
    const qsizetype length = sealed.size() - tagSize;
    begin(nonce, false);
    QByteArray plaintext(length, Qt::Uninitialized);
    update(bytes(plaintext), sealed.constData(), length);
    int produced = 0;
    void *tag = const_cast<char *>(sealed.constData() + length);
    // The tag must be set before DecryptFinal, which checks it. The buffer already holds decrypted
    // bytes at that point, but a mismatch throws, so the caller never receives them.
    if (EVP_CIPHER_CTX_ctrl(m_context.get(), EVP_CTRL_AEAD_SET_TAG, int(tagSize), tag) != 1
        || EVP_DecryptFinal_ex(m_context.get(), bytes(plaintext) + length, &produced) != 1)
        fail("authentication failed");
    return plaintext;
}

} // namespace DriveCore::Crypto
