/*
 * Supplies the two phone sheets with their actions. Each action holds the app model only through a
 * QPointer, and its coroutine checks that pointer first, throwing OwnerGone so the sheet shows a
 * failure instead of using a destroyed model. AddIPhoneSheet's action yields a pairing code, which
 * succeeded() turns into a QR image, numbered steps, a note and Copy and Done buttons.
 * IPhoneSyncSheet's action turns sync on and yields an empty text that its sheet ignores.
 */
#include "CorvaneDrive/Settings/PhoneSheets.h"

#include "CorvaneDrive/UiStyle.h"
#include "DriveCore/keys/PhonePairing.h"
#include "DriveCore/model/AppModel.h"
#include "DriveCore/model/AppModelIPhone.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace CorvaneDrive {

namespace {

QCoro::Task<QString> pairingCode(QPointer<DriveCore::AppModel> model, QString passphrase)
{
    if (!model)
        throw DriveCore::OwnerGone();
    // The model's pairing code becomes the result PassphraseSheet hands to succeeded().
    co_return co_await model->iPhone().iPhonePairingCode(std::move(passphrase));
}

QCoro::Task<QString> turnOn(QPointer<DriveCore::AppModel> model, QString passphrase)
{
    if (!model)
        throw DriveCore::OwnerGone();
    co_await model->iPhone().setIPhoneSync(true, std::move(passphrase));
    // Turning sync on has nothing to show, so the result is an empty text.
    co_return QString();
}

} // namespace

AddIPhoneSheet::AddIPhoneSheet(DriveCore::AppModel &model, QWidget *parent)
    : PassphraseSheet(
          title, {prompt}, showTitle,
          [model = QPointer(&model)](QString passphrase) { return pairingCode(model, std::move(passphrase)); }, parent)
{
}

std::optional<QImage> AddIPhoneSheet::qrImage(const QString &code, qreal devicePixelRatio)
{
    // At scale 1 the symbol's width gives the base size that the scale is computed from.
    const std::optional<DriveCore::PairingQR::Image> modules = DriveCore::PairingQR::image(code, 1);
    if (!modules || modules->width == 0)
        return std::nullopt;
    // Example: qrSide 240 at ratio 2 is 480 device pixels. A base width of 33 gives floor(480 /
    // 33) = 14, so the symbol is 462 pixels wide. A base width above 480 gives 0, which max raises
    // to 1.
    const int scale = std::max(1, int(std::floor(qrSide * devicePixelRatio / modules->width)));
    const std::optional<DriveCore::PairingQR::Image> symbol = DriveCore::PairingQR::image(code, scale);
    if (!symbol)
        return std::nullopt;
    // The bytes are read as 8-bit grey, with a row stride equal to the width. copy() gives the
    // image its own pixels, because symbol's buffer ends with this function.
    QImage image = QImage(reinterpret_cast<const uchar *>(symbol->pixels.constData()), symbol->width, symbol->height,
                          symbol->width, QImage::Format_Grayscale8)
                       .copy();
    // With the ratio set, the image's logical size is its pixel width divided by the ratio; at 2,
    // the 462 pixels above fill 231 of the 240 points.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

void AddIPhoneSheet::succeeded(const QString &code)
{
    // The code is kept for the Copy button.
    m_code = code;
    leaveAsking();
    // If no image can be made, the steps, the note and Copy still appear, so the code can be
    // pasted instead.
    if (const std::optional<QImage> image = qrImage(code, devicePixelRatioF())) {
        // Drawn as made, never scaled, so every module stays a sharp square of equal size.
        m_qr = new QLabel(this);
        m_qr->setPixmap(QPixmap::fromImage(*image));
        m_qr->setAlignment(Qt::AlignCenter);
        m_qr->setFixedSize(qrSide, qrSide);
        m_qr->setAccessibleName(qrName);
        column()->addWidget(m_qr, 0, Qt::AlignHCenter);
    }
    for (const QString &step : steps)
        column()->addWidget(UiStyle::wrappingLabel(step, this));
    QLabel *explanation = UiStyle::wrappingLabel(note, this);
    UiStyle::callout(explanation);
    UiStyle::secondary(explanation);
    column()->addWidget(explanation);
    // These buttons follow the hidden Cancel and confirming buttons in the same row.
    m_copyButton = addButton(copyTitle);
    m_doneButton = addButton(doneTitle);
    setDefaultButton(m_doneButton);
    // m_code is set above before this button exists, so a click always finds a code.
    connect(m_copyButton, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(*m_code); });
    connect(m_doneButton, &QPushButton::clicked, this, &QDialog::accept);
    m_doneButton->setFocus();
}

// The explanation comes before the prompt in the asking part.
IPhoneSyncSheet::IPhoneSyncSheet(DriveCore::AppModel &model, QWidget *parent)
    : PassphraseSheet(
          title, {explanation, prompt}, turnOnTitle,
          [model = QPointer(&model)](QString passphrase) { return turnOn(model, std::move(passphrase)); }, parent)
{
}

} // namespace CorvaneDrive
