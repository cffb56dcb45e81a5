#include "CorvaneDrive/Shell/HomeWindow.h"

#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace CorvaneDrive {

using MenuContent::Row;

namespace {

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A button drawn as a link: no frame, the link colour, left-aligned text that wraps.
QPushButton *linkButton(const Row &row, QWidget *parent)
{
    auto *button = new QPushButton(row.title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setEnabled(row.enabled);
    button->setFocusPolicy(Qt::TabFocus);
    // A style sheet leaves a button no focus mark of the desktop's: a frame of its own shows it,
    // there all along so that the text does not move.
    button->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 0; border: 1px solid transparent; border-radius: 2px;"
                       " color: palette(link); }"
                       "QPushButton:focus { border-color: palette(highlight); }"
                       "QPushButton:disabled { color: palette(placeholder-text); }"));
    return button;
}

} // namespace

HomeWindow::HomeWindow(MenuFeed *feed, QWidget *parent) : QWidget(parent), m_feed(feed)
{
    setWindowTitle(QStringLiteral("Ovra"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    column->setSizeConstraint(QLayout::SetFixedSize);

    m_rows = new QWidget(this);
    m_rows->setFixedWidth(columnWidth);
    m_rowsColumn = new QVBoxLayout(m_rows);
    m_rowsColumn->setContentsMargins(0, 0, 0, 0);
    m_rowsColumn->setSpacing(spacing);
    column->addWidget(m_rows);
    m_hintDivider = divider(this);
    column->addWidget(m_hintDivider);
    m_hint = UiStyle::wrappingLabel(hintText, this);
    m_hint->setFixedWidth(columnWidth);
    UiStyle::callout(m_hint);
    UiStyle::secondary(m_hint);
    column->addWidget(m_hint);

    TopLevelWindow::closeWithKeyboard(this);

    connect(feed, &MenuFeed::changed, this, &HomeWindow::render);
    render();
}

void HomeWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Centred as every window is: left to the window manager, a window it finds large (this one,
    // tall at a large font or on a small screen) goes to the screen's edge.
    if (!event->spontaneous() && !m_placed) {
        m_placed = true;
        TopLevelWindow::centre(this);
    }
}

void HomeWindow::setTrayShown(bool shown)
{
    m_hintDivider->setVisible(!shown);
    m_hint->setVisible(!shown);
}

QWidget *HomeWindow::entry(const QString &title) const
{
    for (QWidget *child : m_rows->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (auto *button = qobject_cast<QPushButton *>(child); button && button->text() == title)
            return button;
        if (auto *label = qobject_cast<QLabel *>(child); label && label->text() == title)
            return label;
    }
    return nullptr;
}

void HomeWindow::render()
{
    if (!m_feed)
        return;
    // Entries stay where their row stays, changed in place: a new status line must not take the
    // keyboard's place away, nor have a screen reader read out whichever entry it landed on.
    QList<Entry> old = m_entries;
    QList<Entry> kept;
    const QList<Row> rows = m_feed->rows();
    const auto take = [&old](const Row &row, bool sameTitle) -> QWidget * {
        for (qsizetype i = 0; i < old.size(); ++i) {
            const Entry &each = old.at(i);
            if (each.kind != row.kind || each.action != row.action)
                continue;
            if (sameTitle) {
                const auto *label = qobject_cast<QLabel *>(each.widget);
                if (!label || label->text() != row.title)
                    continue;
            }
            QWidget *widget = each.widget;
            old.removeAt(i);
            return widget;
        }
        return nullptr;
    };
    QList<QWidget *> widgets(rows.size(), nullptr);
    // A text line that keeps its words keeps its label first; the rest are changed in order.
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (rows.at(i).kind == Row::text)
            widgets[i] = take(rows.at(i), true);
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (!widgets[i])
            widgets[i] = take(rows.at(i), false);
    // A clicked button may be what changed the rows: it goes once its click is over.
    for (const Entry &gone : std::as_const(old)) {
        m_rowsColumn->removeWidget(gone.widget);
        gone.widget->hide();
        gone.widget->setParent(nullptr);
        gone.widget->deleteLater();
    }
    QWidget *previous = nullptr;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Row &row = rows.at(i);
        QWidget *widget = widgets[i];
        if (!widget) {
            widget = makeEntry(row);
        } else if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (label->text() != row.title)
                label->setText(row.title);
        } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
            if (button->text() != row.title)
                button->setText(row.title);
            button->setEnabled(row.enabled);
        }
        // In the rows' order, which Tab follows too.
        if (m_rowsColumn->indexOf(widget) != i) {
            m_rowsColumn->removeWidget(widget);
            m_rowsColumn->insertWidget(int(i), widget);
        }
        if (row.kind == Row::button) {
            if (previous)
                QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
        kept.append(Entry{row.kind, row.action, widget});
    }
    m_entries = kept;
}

QWidget *HomeWindow::makeEntry(const Row &row)
{
    switch (row.kind) {
    case Row::text:
        return UiStyle::wrappingLabel(row.title, m_rows);
    case Row::separator:
        return divider(m_rows);
    case Row::button:
        break;
    }
    QPushButton *button = linkButton(row, m_rows);
    const MenuContent::Action action = row.action;
    connect(button, &QPushButton::clicked, this, [this, action] {
        // After the click has returned: the action may run a modal dialog or change the rows.
        QMetaObject::invokeMethod(
            this,
            [this, action] {
                if (m_feed)
                    m_feed->perform(action);
            },
            Qt::QueuedConnection);
    });
    return button;
}

} // namespace CorvaneDrive
