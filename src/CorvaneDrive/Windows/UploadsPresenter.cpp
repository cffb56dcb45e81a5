/*
 * Turns the model's upload rows into what the uploads window draws and what a screen reader hears.
 * look chooses icon, tints and detail line by which state the row's variant holds, and spokenText
 * builds on look so both say the same. showsList and placeholderIcon choose between the list and
 * the empty placeholder.
 */
#include "CorvaneDrive/Windows/UploadsPresenter.h"

#include "DriveCore/platform/ByteCountFormat.h"

#include <QStringList>

#include <algorithm>

namespace CorvaneDrive::UploadsPresenter {

using DriveCore::UploadRow;

QString timeLeft(std::optional<qint64> seconds)
{
    if (!seconds)
        return QStringLiteral("working out time left");
    if (*seconds < 60)
        return QStringLiteral("less than a minute left");
    // Rounds up to whole minutes: 61 s gives 1 + 1 = 2 min, while 120 s gives exactly 2.
    const qint64 minutes = *seconds / 60 + (*seconds % 60 ? 1 : 0);
    return QString::number(minutes) + QStringLiteral(" min left");
}

RowLook look(const UploadRow &row)
{
    RowLook look;
    // A file cut short has no size worth showing: what reached the drive is not the file.
    if (row.size >= 0)
        look.size = DriveCore::ByteCountFormat::fileSize(row.size);
    if (const auto *uploading = std::get_if<UploadRow::Uploading>(&row.state)) {
        look.icon = QStringLiteral("document-send");
        look.iconTint = Tint::accent;
        // Only the bar is clamped: a percent of 105 fills the bar, while the text still reads
        // "105%".
        look.percent = int(std::clamp<qint64>(uploading->percent, 0, 100));
        look.detail =
            QString::number(uploading->percent) + QStringLiteral("% \u2014 ") + timeLeft(uploading->etaSeconds);
    } else if (const auto *waiting = std::get_if<UploadRow::Waiting>(&row.state)) {
        look.icon = queuedIcon;
        look.detail = waiting->reason;
    } else if (const auto *problem = std::get_if<UploadRow::Problem>(&row.state)) {
        look.icon = QStringLiteral("dialog-warning");
        look.iconTint = Tint::orange;
        look.detail = problem->text;
        look.detailTint = Tint::orange;
        look.selectable = true;
    } else {
        look.icon = emptyIcon;
        look.iconTint = Tint::green;
        look.detail = safeText;
        look.detailTint = Tint::green;
    }
    return look;
}

QString spokenText(const DriveCore::UploadRow &row)
{
    const RowLook shown = look(row);
    // The size before the line, which may end in a sentence of its own.
    QStringList parts{row.name, shown.size, shown.detail};
    // Drops empty parts, such as a missing size, so the joined text has no empty ", ," gap.
    parts.removeAll(QString());
    return parts.join(QStringLiteral(", "));
}

bool showsList(const QList<UploadRow> &rows, const std::optional<QString> &queuedSummary)
{
    return !rows.isEmpty() || queuedSummary.has_value();
}

QString placeholderIcon(const QString &statusLine)
{
    // Shows the tick only when the status line equals the all-safe text exactly.
    return statusLine == QString::fromUtf8(DriveCore::UploadStatus::allSafeText) ? emptyIcon : QString();
}

} // namespace CorvaneDrive::UploadsPresenter
