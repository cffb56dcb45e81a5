/*
 * Shows a SetupFlowPresenter::Status under a setup screen. That is a busy row with an indicator
 * and text, or an error line with an optional Details toggle that opens a caption below it, or
 * nothing. render takes each status, keeps it in m_shown, and compares the old and new state to
 * decide whether to announce the error. setDetailsOpen reads m_shown so the caption shows only
 * when the status has details.
 */
#include "CorvaneDrive/Setup/SetupStatusArea.h"

#include "CorvaneDrive/AlertLabel.h"
#include "CorvaneDrive/UiStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace CorvaneDrive {

SetupStatusArea::SetupStatusArea(QWidget *parent)
    : QWidget(parent), m_busyRow(new QWidget(this)), m_indicator(UiStyle::busyIndicator(m_busyRow)),
      m_busyText(new QLabel(m_busyRow)), m_errorColumn(new QWidget(this)), m_errorText(new AlertLabel(m_errorColumn)),
      m_detailsButton(new QToolButton(m_errorColumn)), m_detailsText(UiStyle::wrappingLabel(QString(), m_errorColumn))
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(m_busyRow);
    stack->addWidget(m_errorColumn);

    auto *busy = new QHBoxLayout(m_busyRow);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->addWidget(m_indicator);
    busy->addWidget(m_busyText, 1);

    auto *error = new QVBoxLayout(m_errorColumn);
    error->setContentsMargins(0, 0, 0, 0);
    error->setSpacing(SetupFlowPresenter::statusSpacing);
    UiStyle::failure(m_errorText);
    UiStyle::selectable(m_errorText);
    error->addWidget(m_errorText);
    m_detailsButton->setText(SetupFlowPresenter::detailsTitle);
    m_detailsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_detailsButton->setAutoRaise(true);
    m_detailsButton->setCheckable(true);
    m_detailsButton->setFocusPolicy(Qt::StrongFocus);
    error->addWidget(m_detailsButton, 0, Qt::AlignLeft);
    UiStyle::caption(m_detailsText);
    UiStyle::selectable(m_detailsText);
    error->addWidget(m_detailsText);
    connect(m_detailsButton, &QToolButton::toggled, this, &SetupStatusArea::setDetailsOpen);

    // Starts closed and empty: render({}) hides both parts and the area itself.
    setDetailsOpen(false);
    render({});
}

void SetupStatusArea::render(const SetupFlowPresenter::Status &status)
{
    using Status = SetupFlowPresenter::Status;
    // A new failure shows its details closed again.
    if (status.kind == Status::error && !(m_shown.kind == Status::error && m_shown == status))
        m_detailsButton->setChecked(false);
    m_shown = status;

    // Announce only when the error line or the area was hidden, or the text changed, so a repeated
    // identical error is not read out again. This is worked out before the setters below change
    // visibility.
    const bool announce = status.kind == Status::error
        && (!m_errorColumn->isVisibleTo(this) || !isVisibleTo(parentWidget()) || m_errorText->alertText() != status.text);
    // Each text is in place before its line shows: a screen reader reads a line as it appears.
    m_busyText->setText(status.kind == Status::busy ? status.text : QString());
    m_busyRow->setVisible(status.kind == Status::busy);
    m_errorText->setAlertText(status.kind == Status::error ? status.text : QString());
    m_detailsText->setText(status.details.value_or(QString()));
    m_errorColumn->setVisible(status.kind == Status::error);
    m_detailsButton->setVisible(status.kind == Status::error && status.details.has_value());
    // Applied again because a cleared toggle or a change in details changes whether the caption
    // shows.
    setDetailsOpen(m_detailsButton->isChecked());
    setVisible(status.kind != Status::none);
    if (announce && m_errorText->isVisible())
        m_errorText->announce();
}

bool SetupStatusArea::detailsOpen() const
{
    return m_detailsButton->isChecked();
}

void SetupStatusArea::setDetailsOpen(bool open)
{
    m_detailsButton->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    // Example: the toggle is checked but the status has no details, so the caption stays hidden.
    m_detailsText->setVisible(open && m_shown.details.has_value());
}

} // namespace CorvaneDrive
