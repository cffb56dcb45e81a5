/*
 * Builds the widget for one entry of the shared-links list: a column of title, info, creation and
 * status lines beside a column of copy-link, copy-password and stop buttons. A LinkRowPresenter
 * held by value supplies every text, button title and visibility. render() copies its answers into
 * the widgets; it runs once at construction, after setRow, and after each link copy so the copy
 * button's title follows the presenter's copied flag. The title is elided to the label's width, so
 * it is cut again on every resize as well as on every render.
 */
#include "CorvaneDrive/Shares/LinkRow.h"

#include "CorvaneDrive/Shares/ShareLook.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

using ShareLook::Font;
using ShareLook::Tone;

LinkRow::LinkRow(DriveCore::SharesModel::Row row, std::function<void()> stop, QWidget *parent)
    : QWidget(parent), m_presenter(std::move(row))
{
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(0, LinkRowPresenter::margin, 0, LinkRowPresenter::margin);
    line->setSpacing(LinkRowPresenter::spacing);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(LinkRowPresenter::lineSpacing);
    m_title = ShareLook::label({}, Font::headline, Tone::primary, false);
    // A minimum width of 1 with an Ignored horizontal policy lets the layout shrink the title
    // below its text's width; elideTitle then cuts the text to fit whatever width the label gets.
    m_title->setMinimumWidth(1);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(m_title);
    m_info = ShareLook::label({}, Font::callout, Tone::secondary);
    texts->addWidget(m_info);
    m_made = ShareLook::label({}, Font::caption, Tone::secondary);
    texts->addWidget(m_made);
    m_status = ShareLook::label({}, Font::callout, Tone::secondary);
    texts->addWidget(m_status);
    line->addLayout(texts, 1);

    auto *buttons = new QVBoxLayout;
    buttons->setSpacing(LinkRowPresenter::buttonSpacing);
    m_copyLink = new QPushButton(QIcon::fromTheme(QStringLiteral("edit-copy-symbolic")), {});
    // copyLink() sets the presenter's copied flag, so render runs again to change the button's
    // title to the copied one.
    connect(m_copyLink, &QPushButton::clicked, this, [this] {
        ShareLook::copy(m_presenter.copyLink());
        render();
    });
    buttons->addWidget(m_copyLink, 0, Qt::AlignRight);
    m_copyPassword = new QPushButton(LinkRowPresenter::copyPasswordTitle);
    connect(m_copyPassword, &QPushButton::clicked, this, [this] { ShareLook::copy(m_presenter.password()); });
    buttons->addWidget(m_copyPassword, 0, Qt::AlignRight);
    m_stop = new QPushButton;
    ShareLook::makeDestructive(m_stop);
    // The callback is moved into the lambda; an empty std::function is skipped rather than called.
    connect(m_stop, &QPushButton::clicked, this, [stop = std::move(stop)] {
        if (stop)
            stop();
    });
    buttons->addWidget(m_stop, 0, Qt::AlignRight);
    line->addLayout(buttons);
    // Both columns at the top, and no stretch in either: a stretch would let the whole row grow
    // with the list's spare height.
    line->setAlignment(texts, Qt::AlignTop);
    line->setAlignment(buttons, Qt::AlignTop);

    // The labels were made with empty text; this first render fills them.
    render();
}

// Only the row is replaced; the presenter keeps its copied flag, so a link copied earlier still
// shows as copied after a status update.
void LinkRow::setRow(DriveCore::SharesModel::Row row)
{
    m_presenter.setRow(std::move(row));
    render();
}

void LinkRow::render()
{
    const DriveCore::ShareRecord &record = m_presenter.row().record;
    // The tooltip holds the full title, since the label may show only an elided part of it.
    m_title->setToolTip(record.title);
    elideTitle();
    m_info->setText(m_presenter.infoLine());
    m_made->setText(m_presenter.madeLine());
    const LinkRowPresenter::StatusLine status = m_presenter.statusLine();
    m_status->setText(status.text);
    // Only a live status is drawn green; checking, ended and unknown use the secondary tone.
    ShareLook::setTone(m_status, status.style == LinkRowPresenter::StatusLine::green ? Tone::green : Tone::secondary);
    m_copyLink->setText(m_presenter.copyTitle());
    m_copyLink->setAccessibleName(m_presenter.buttonName(m_presenter.copyTitle()));
    m_copyLink->setVisible(m_presenter.showsCopyLink());
    m_copyPassword->setAccessibleName(m_presenter.buttonName(LinkRowPresenter::copyPasswordTitle));
    m_copyPassword->setVisible(m_presenter.showsCopyPassword());
    m_stop->setText(m_presenter.stopButtonTitle());
    m_stop->setAccessibleName(m_presenter.buttonName(m_presenter.stopButtonTitle()));
}

void LinkRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The row's width may have changed, so the title is elided again.
    elideTitle();
}

void LinkRow::elideTitle()
{
    const QString &title = m_presenter.row().record.title;
    // If a title is wider than the label, it ends in "…" at the label's current width.
    m_title->setText(m_title->fontMetrics().elidedText(title, Qt::ElideRight, m_title->width()));
}
