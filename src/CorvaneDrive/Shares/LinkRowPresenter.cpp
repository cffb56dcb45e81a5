/*
 * Builds the text of one shared link from its record and optional status: the info line, the
 * creation line, the status line with its style, and screen-reader names for the buttons. It also
 * returns the link text and marks the row copied. Locale and time zone are parameters, so dates
 * and rules can be formatted for any locale and zone.
 */
#include "CorvaneDrive/Shares/LinkRowPresenter.h"

#include "CorvaneDrive/Shares/ShareText.h"
#include "DriveCore/platform/ByteCountFormat.h"
#include "DriveCore/platform/DateTimeFormat.h"

using DriveCore::ShareInfo;

QString LinkRowPresenter::infoLine(const QLocale &locale, const QTimeZone &zone) const
{
    const DriveCore::ShareRecord &record = m_row.record;
    return files(record.fileCount) + QStringLiteral(" · ") + DriveCore::ByteCountFormat::fileSize(record.totalBytes)
        + QStringLiteral(" · ") + ShareText::rules(record, locale, zone);
}

QString LinkRowPresenter::madeLine(const QLocale &locale, const QTimeZone &zone) const
{
    return QStringLiteral("Made ") + DriveCore::DateTimeFormat::abbreviated(m_row.record.createdAt, locale, zone)
        + QStringLiteral(" on ") + m_row.record.createdBy;
}

QString LinkRowPresenter::buttonName(const QString &buttonTitle) const
{
    return QStringLiteral("%1 \u201c%2\u201d").arg(buttonTitle, m_row.record.title);
}

LinkRowPresenter::StatusLine LinkRowPresenter::statusLine() const
{
    // With no status yet, the check has not answered, so the row shows the checking text.
    if (!m_row.status)
        return {checkingText, StatusLine::secondary};
    switch (m_row.status->kind) {
    case ShareInfo::Status::live: {
        // A live status without info is treated as a default ShareInfo.
        const ShareInfo info = m_row.status->info.value_or(ShareInfo());
        // With a limit, downloads 3 and maxDownloads 10 give "3 of 10 downloads"; without a limit,
        // ShareText::downloads words the count.
        const QString count = info.maxDownloads ? QString::number(info.downloads) + QStringLiteral(" of ")
                + QString::number(*info.maxDownloads) + QStringLiteral(" downloads")
                                                : ShareText::downloads(info.downloads);
        return {QStringLiteral("● Active · ") + count, StatusLine::green};
    }
    case ShareInfo::Status::ended:
        return {endedText, StatusLine::secondary};
    case ShareInfo::Status::unknown:
        // Unknown breaks out to the fallback below, which also catches any kind the switch does
        // not list.
        break;
    }
    return {unknownText, StatusLine::secondary};
}

bool LinkRowPresenter::isEnded() const
{
    return m_row.status && m_row.status->kind == ShareInfo::Status::ended;
}

QString LinkRowPresenter::copyLink()
{
    // The flag is set before the link is returned, so copyTitle gives the copied title from now
    // on, for as long as this presenter lives.
    m_copied = true;
    return ShareText::link(m_row.record);
}

QString LinkRowPresenter::files(qint64 count)
{
    // Only exactly 1 is singular: 0 gives "0 files" and 2 gives "2 files".
    return count == 1 ? QStringLiteral("1 file") : QString::number(count) + QStringLiteral(" files");
}
