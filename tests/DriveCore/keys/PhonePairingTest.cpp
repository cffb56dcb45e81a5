// The pairing code and its QR image; the image is read back by an independent decoder (npm
// jsqr, through read-qr.mjs beside this file).
#include "DriveCore/keys/PhonePairing.h"

#include "DriveCore/keys/RecoveryKit.h"
#include "DriveCore/keys/SecretStore.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace DriveCore;

namespace {

const StorageSecrets secrets{QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com"),
                             QStringLiteral("photos"), QStringLiteral("0123456789abcdef0123456789abcdef"),
                             QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")};
// Used both to build and to decode the code, and searched for in the code to show it is not
// carried in plain text.
const QString passphrase = QStringLiteral("pairing passphrase of twenty");

// What the independent decoder reads in the image, or its complaint.
QString readQR(const PairingQR::Image &image)
{
    // The image is written as a binary PGM: a header with width, height and a maximum of 255, then
    // one byte per pixel, row by row. This works because the pixel data holds exactly width times
    // height bytes.
    const QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("qr.pgm")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("P5\n%1 %2\n255\n").arg(image.width).arg(image.height).toLatin1());
    file.write(image.pixels);
    file.close();
    QProcess node;
    node.start(QStandardPaths::findExecutable(QStringLiteral("node")),
               {QStringLiteral(READ_QR_SCRIPT), file.fileName()});
    // Waits up to two minutes. A timeout is recorded as a failure, but the function still goes on
    // to read the output.
    EXPECT_TRUE(node.waitForFinished(120'000));
    // On a non-zero exit, the decoder's complaint is returned in place of the text, so the
    // mismatch shows why reading failed.
    if (node.exitCode() != 0)
        return QStringLiteral("decoder failed: ") + QString::fromUtf8(node.readAllStandardError());
    return QString::fromUtf8(node.readAllStandardOutput());
}

// Decoding the code with the passphrase must give the same payload as a recovery kit of these keys
// and drive name, with the token set. Without a token, the decoded token is absent.
TEST(PhonePairing, CodeIsARecoveryKitOfTheKeysWithTheToken)
{
    const QString code =
        PhonePairing::code(secrets, QStringLiteral("Ada's drive"), passphrase, QStringLiteral("cf-token"));
    RecoveryKitPayload expected = RecoveryKitPayload::make(secrets, QStringLiteral("Ada's drive"));
    expected.cloudflareKey = QStringLiteral("cf-token");
    EXPECT_EQ(RecoveryKit::decode(code, passphrase), expected);
    EXPECT_FALSE(code.contains(passphrase));

    const QString withoutToken = PhonePairing::code(secrets, QStringLiteral("Ada's drive"), passphrase, std::nullopt);
    EXPECT_EQ(RecoveryKit::decode(withoutToken, passphrase).cloudflareKey, std::nullopt);
}

TEST(PairingQR, ImagesReadBackAsTheirText)
{
    const QString code =
        PhonePairing::code(secrets, QStringLiteral("Ada's drive"), passphrase, QStringLiteral("cf-token"));
    // The pairing code, a short ASCII text, and a non-ASCII text at a smaller scale, so multibyte
    // UTF-8 must also survive the round trip.
    for (const auto &[text, scale] : {std::pair{code, 8.0}, std::pair{QStringLiteral("CDKIT1.short"), 8.0},
                                      std::pair{QStringLiteral("Drive — café ☁"), 3.0}}) {
        SCOPED_TRACE(text.toStdString());
        const std::optional<PairingQR::Image> image = PairingQR::image(text, scale);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, image->height);
        EXPECT_EQ(image->pixels.size(), qsizetype(image->width) * image->height);
        // The width must be an exact multiple of the whole-number scale, so every module is drawn
        // at an equal size.
        EXPECT_EQ(image->width % int(scale), 0) << "whole modules";
        EXPECT_EQ(readQR(*image), text);
    }
}

TEST(PairingQR, ModulesAreScaleByScalePixelsInsideALightQuietZone)
{
    const std::optional<PairingQR::Image> one = PairingQR::image(QStringLiteral("CDKIT1.short"), 1);
    const std::optional<PairingQR::Image> eight = PairingQR::image(QStringLiteral("CDKIT1.short"), 8);
    ASSERT_TRUE(one && eight);
    // At scale 1, the width is 21 modules plus a quiet zone on each side.
    EXPECT_EQ(one->width, 21 + 2 * PairingQR::quietZone) << "the smallest symbol: 21 modules";
    EXPECT_EQ(eight->width, one->width * 8);
    // Each pixel at scale 8 must equal the scale-1 pixel at x/8, y/8, so the quiet zone scales
    // with the modules.
    for (int y = 0; y < eight->height; ++y) {
        for (int x = 0; x < eight->width; ++x)
            ASSERT_EQ(eight->isDark(x, y), one->isDark(x / 8, y / 8)) << x << "," << y;
    }
    // The finder pattern's corner is dark, just inside the quiet zone, which is light.
    EXPECT_TRUE(one->isDark(PairingQR::quietZone, PairingQR::quietZone));
    // The last row and column of the quiet zone are light along the full width.
    for (int i = 0; i < one->width; ++i) {
        EXPECT_FALSE(one->isDark(i, PairingQR::quietZone - 1));
        EXPECT_FALSE(one->isDark(PairingQR::quietZone - 1, i));
    }
    const std::optional<PairingQR::Image> fraction = PairingQR::image(QStringLiteral("CDKIT1.short"), 1.5);
    ASSERT_TRUE(fraction);
    // A fractional scale rounds the width up rather than truncating it.
    EXPECT_EQ(fraction->width, int(std::ceil(one->width * 1.5)));
}

TEST(PairingQR, NoImageWithoutAUsableScaleOrText)
{
    // Zero, negative, NaN, infinite and very large scales all give no image.
    for (const double scale :
         {0.0, -8.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e6})
        EXPECT_EQ(PairingQR::image(QStringLiteral("text"), scale), std::nullopt) << scale;
    // Empty text gives no image, and so do 4000 characters, more than a symbol can hold.
    EXPECT_EQ(PairingQR::image(QString(), 8), std::nullopt);
    EXPECT_EQ(PairingQR::image(QString(4000, u'x'), 8), std::nullopt) << "more than a symbol holds";
}

} // namespace
