/*
 * Draws a spinner or an icon, title and description over a list's empty viewport. It is a sibling
 * of the list with the same parent, and is kept on the viewport's rectangle by an event filter on
 * both the list and its viewport. showPanel and showBusy choose which children show, then show the
 * overlay; clear hides it. The overlay starts hidden.
 */
#include "CorvaneDrive/Windows/EmptyPanel.h"

#include "CorvaneDrive/UiStyle.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace CorvaneDrive {

// The overlay takes the list's parent widget as its own, so the list must already have a parent;
// place() works in that parent's coordinates.
EmptyPanel::EmptyPanel(QAbstractScrollArea *list)
    : QWidget(list->parentWidget()), m_list(list), m_icon(new QLabel(this)), m_title(new QLabel(this)),
      m_description(new QLabel(this)), m_spinner(new QProgressBar(this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *column = new QVBoxLayout(this);
    column->setSpacing(6);
    // The stretches above and below centre the content vertically.
    column->addStretch(1);
    for (QLabel *label : {m_icon, m_title, m_description}) {
        label->setAlignment(Qt::AlignCenter);
        label->setTextFormat(Qt::PlainText);
        column->addWidget(label);
    }
    m_description->setWordWrap(true);
    UiStyle::title2(m_title);
    UiStyle::secondary(m_description);
    UiStyle::secondary(m_icon);
    // A range of 0 to 0 makes the bar an indefinite busy indicator.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedWidth(120);
    column->addWidget(m_spinner, 0, Qt::AlignCenter);
    column->addStretch(1);
    // Both objects are watched: the list moves within its parent, and the viewport moves within
    // the list when headers or scroll bars change.
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
    place();
    clear();
}

void EmptyPanel::showPanel(const QString &icon, const QString &title, const QString &description)
{
    m_icon->setPixmap(UiStyle::icon(icon).pixmap(48, 48));
    // An icon name the theme lacks gives a null pixmap, and the icon label is then hidden instead
    // of leaving a blank gap.
    m_icon->setVisible(!m_icon->pixmap().isNull());
    m_title->setText(title);
    m_title->show();
    m_description->setText(description);
    m_description->show();
    m_spinner->hide();
    show();
}

void EmptyPanel::showBusy()
{
    m_icon->hide();
    m_title->hide();
    m_description->hide();
    m_spinner->show();
    show();
}

void EmptyPanel::clear()
{
    hide();
}

void EmptyPanel::place()
{
    const QWidget *viewport = m_list->viewport();
    // The viewport's origin is mapped into the parent's coordinates, so the overlay covers exactly
    // the viewport and not the list's frame or headers.
    setGeometry(QRect(viewport->mapTo(parentWidget(), QPoint()), viewport->size()));
}

bool EmptyPanel::eventFilter(QObject *watched, QEvent *event)
{
    if ((event->type() == QEvent::Resize || event->type() == QEvent::Move)
        && (watched == m_list || watched == m_list->viewport()))
        place();
    // Returning false lets every event go on to the list as usual.
    return false;
}

} // namespace CorvaneDrive
