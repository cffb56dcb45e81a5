/*
 * Shows the result of a newly created share: a title, a summary, the link in a read-only field
 * with a copy button, and a password line when the presenter gives one. Below them are buttons to
 * open the shared-links list or to finish. LinkField shows the link shortened in the middle while
 * unfocused and the whole link while focused, so a selection made by hand covers the full text.
 * Done resets the shares model; the list button calls the callback it was given.
 */
#include "CorvaneDrive/Shares/ShareDone.h"

#include "CorvaneDrive/Shares/ShareLook.h"
#include "CorvaneDrive/Shares/ShareWindowPresenter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using DriveCore::SharesModel;
using ShareLook::Font;
using ShareLook::Tone;

LinkField::LinkField(const QString &link, QWidget *parent) : QLineEdit(parent), m_link(link)
{
    setReadOnly(true);
    setFrame(false);
    // A screen reader gets the full link, not the shortened text the field shows.
    setAccessibleName(link);
    const int padding = ShareDonePresenter::linkPadding;
    setTextMargins(padding, padding, padding, padding);
    // A faint fill of the text colour, with rounded corners.
    QColor fill = palette().color(QPalette::WindowText);
    // The fill is the text colour at 8% opacity, so it follows light and dark palettes.
    fill.setAlphaF(0.08);
    setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: none; border-radius: %2px; }")
                      .arg(fill.name(QColor::HexArgb))
                      .arg(ShareDonePresenter::linkCornerRadius));
    showShortened();
}

void LinkField::focusInEvent(QFocusEvent *event)
{
    // The full text is restored before the base handler runs, so the selection and cursor work on
    // the whole link.
    setText(m_link);
    QLineEdit::focusInEvent(event);
}

void LinkField::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    // The base handler runs first, then the link is shortened again.
    showShortened();
}

void LinkField::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    // While focused, the field keeps the full link; only an unfocused field is re-shortened.
    if (!hasFocus())
        showShortened();
}

void LinkField::showShortened()
{
    // Room is the contents width less padding on both sides and 4 more pixels; with a padding of
    // 8, a 300-pixel contents width leaves 280.
    const int room = contentsRect().width() - 2 * ShareDonePresenter::linkPadding - 4;
    // With no room, as before the layout has sized the field, the whole link is shown unshortened.
    setText(room > 0 ? fontMetrics().elidedText(m_link, Qt::ElideMiddle, room) : m_link);
    // The field scrolls back to the start of the link instead of staying at its end.
    setCursorPosition(0);
}

ShareDone::ShareDone(SharesModel &shares, DriveCore::ShareRecord record, std::function<void()> openList,
                     QWidget *parent)
    : QWidget(parent), m_shares(&shares), m_presenter(std::move(record))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ShareWindowPresenter::spacing);

    column->addWidget(ShareLook::label(ShareDonePresenter::title, Font::title));
    CorvaneDrive::PlainCopyLabel *summary = ShareLook::breakableLabel(Font::body, Tone::secondary);
    summary->setBreakableText(m_presenter.summary());
    column->addWidget(summary);

    auto *linkRow = new QHBoxLayout;
    m_link = new LinkField(m_presenter.link());
    linkRow->addWidget(m_link, 1);
    m_copy = new QPushButton(QIcon::fromTheme(QStringLiteral("edit-copy-symbolic")), m_presenter.copyTitle());
    // Not the face's focus proxy, though the face opens on it (ShareWindow::focusFace): Tab
    // into a face goes to its proxy, and so would pass the link's field before it one way only.
    ShareLook::makeDefault(m_copy);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        // The presenter's copy() changes its copy title, so the button's text is read again.
        ShareLook::copy(m_presenter.copy());
        m_copy->setText(m_presenter.copyTitle());
    });
    linkRow->addWidget(m_copy);
    column->addLayout(linkRow);

    // A password line appears only when the presenter returns one; the label lets it be selected
    // by mouse or keyboard.
    if (const std::optional<QString> password = m_presenter.passwordLine()) {
        QLabel *line = ShareLook::label(*password, Font::callout);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(line);
    }

    auto *row = new QHBoxLayout;
    m_sharedLinks = new QPushButton(ShareDonePresenter::sharedLinksTitle);
    connect(m_sharedLinks, &QPushButton::clicked, this, [openList = std::move(openList)] {
        if (openList)
            openList();
    });
    row->addWidget(m_sharedLinks);
    row->addStretch();
    m_done = new QPushButton(ShareDonePresenter::doneTitle);
    connect(m_done, &QPushButton::clicked, this, [this] {
        // If the model is already gone, Done does nothing.
        if (m_shares)
            m_shares->reset();
    });
    row->addWidget(m_done);
    column->addLayout(row);
}
