/*
 * Shows the presenter's current conflict with its three choice buttons. Each button forwards its
 * choice to the presenter, and each `changed` signal from the presenter re-runs render, which
 * copies the presenter's state into the widgets. render also opens the notice box once per notice
 * and asks closeIfDone whether the window can go. closeIfDone queues the close rather than closing
 * at once. The constructor renders before the window is shown, and showEvent then centres the
 * window, focuses the default button and checks for closing.
 */
#include "CorvaneDrive/Windows/ConflictWindow.h"

#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace CorvaneDrive {

using DriveCore::ConflictChoice;
namespace ConflictText = DriveCore::ConflictText;

// Wires the window to the application's model through the live context.
ConflictWindow::ConflictWindow(DriveCore::AppModel &model, QWidget *parent)
    : ConflictWindow(ConflictContext::live(model), parent)
{
}

// Later initialisers use m_content and m_buttons as parents. This works only because the header
// declares those members before the widgets placed in them; reordering the header would pass
// parents that are not yet built.
ConflictWindow::ConflictWindow(ConflictContext context, QWidget *parent)
    : QWidget(parent), m_presenter(new ConflictPresenter(std::move(context), this)), m_content(new QWidget(this)),
      m_title(new QLabel(m_content)), m_counter(new QLabel(m_content)),
      m_body(UiStyle::wrappingLabel(QString::fromUtf8(ConflictText::body), m_content)),
      m_error(UiStyle::wrappingLabel(QString(), m_content)), m_buttons(new QWidget(m_content)),
      m_keepOther(new QPushButton(QString::fromUtf8(ConflictText::keepOther), m_buttons)),
      m_keepThisMac(new QPushButton(QString::fromUtf8(ConflictText::keepThisMac), m_buttons)),
      m_keepBoth(new QPushButton(QString::fromUtf8(ConflictText::keepBoth), m_buttons)),
      m_smallPrint(UiStyle::wrappingLabel(QString::fromUtf8(ConflictText::smallPrint), m_content))
{
    // close() deletes the window, and with it the presenter, the child widgets and any notice box
    // parented here.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(ConflictPresenter::windowTitle);
    // A margin-free outer frame holds m_content, so render can hide all the conflict widgets at
    // once and leave only an empty window.
    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(m_content);

    auto *column = new QVBoxLayout(m_content);
    const int margin = ConflictPresenter::margin;
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(ConflictPresenter::spacing);
    auto *heading = new QHBoxLayout;
    // The title is set from conflict data; PlainText keeps it from ever being read as rich text.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    UiStyle::headline(m_title);
    UiStyle::secondary(m_counter);
    // Stretch 1 gives the title the spare width to wrap in, while the counter keeps its own width
    // at the top right.
    heading->addWidget(m_title, 1, Qt::AlignTop);
    heading->addWidget(m_counter, 0, Qt::AlignTop);
    column->addLayout(heading);
    column->addWidget(m_body);
    UiStyle::failure(m_error);
    column->addWidget(m_error);
    auto *row = new QHBoxLayout(m_buttons);
    row->setContentsMargins(0, 0, 0, 0);
    // The stretch pushes the three buttons to the right edge.
    row->addStretch(1);
    row->addWidget(m_keepOther);
    row->addWidget(m_keepThisMac);
    row->addWidget(m_keepBoth);
    column->addWidget(m_buttons);
    UiStyle::caption(m_smallPrint);
    UiStyle::secondary(m_smallPrint);
    column->addWidget(m_smallPrint);
    UiStyle::setDefaultButton(this, m_keepBoth);
    TopLevelWindow::closeWithKeyboard(this);
    // At a large desktop font the buttons may need more than the width.
    TopLevelWindow::fitToContent(this, ConflictPresenter::width);

    // Each lambda captures this, and passing this as the context drops the connection when the
    // window is deleted.
    connect(m_keepOther, &QPushButton::clicked, this, [this] { m_presenter->choose(ConflictChoice::keepOther); });
    connect(m_keepThisMac, &QPushButton::clicked, this, [this] { m_presenter->choose(ConflictChoice::keepThisMac); });
    connect(m_keepBoth, &QPushButton::clicked, this, [this] { m_presenter->choose(ConflictChoice::keepBoth); });
    connect(m_presenter, &ConflictPresenter::changed, this, &ConflictWindow::render);
    // At this point the window is not visible, so render skips closeIfDone; showEvent makes that
    // check instead.
    render();
}

ConflictWindow::~ConflictWindow() = default;

void ConflictWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // m_placed limits centring and the initial focus to the first show, so a window that is hidden
    // and shown again keeps its place.
    if (!m_placed) {
        m_placed = true;
        TopLevelWindow::centre(this);
        // What a screen reader announces first is what Return does.
        m_keepBoth->setFocus();
    }
    // Opened with nothing to decide: it goes at once.
    closeIfDone();
}

void ConflictWindow::render()
{
    const auto conflict = m_presenter->conflict();
    // With no conflict, m_content is hidden and the label updates below are skipped.
    m_content->setVisible(conflict.has_value());
    if (conflict) {
        m_title->setText(m_presenter->title().value_or(QString()));
        const auto counter = m_presenter->counter();
        m_counter->setText(counter.value_or(QString()));
        m_counter->setVisible(counter.has_value());
        m_error->setText(m_presenter->error().value_or(QString()));
        m_error->setVisible(m_presenter->error().has_value());
        // Disabling the whole row while a choice runs keeps a second choice from starting.
        m_buttons->setEnabled(!m_presenter->working());
        // The buttons gave up the focus while the last choice ran: it goes back to the default.
        if (m_buttons->isEnabled() && isActiveWindow() && !focusWidget())
            m_keepBoth->setFocus();
    }
    TopLevelWindow::refit(this);
    // With nothing left to decide the window only holds the notice: a point, not a blank frame.
    if (!conflict)
        setFixedSize(1, 1);

    // m_noticeBox is a QPointer, so it becomes null once the box deletes itself on close. A later
    // notice then opens a new box, while a notice already showing is not opened twice.
    if (m_presenter->notice() && !m_noticeBox) {
        m_noticeBox = new QMessageBox(QMessageBox::Information, ConflictPresenter::windowTitle, *m_presenter->notice(),
                                      QMessageBox::NoButton, this);
        m_noticeBox->addButton(ConflictPresenter::okTitle, QMessageBox::AcceptRole);
        m_noticeBox->setAttribute(Qt::WA_DeleteOnClose);
        // OK, Escape or closing: the notice is gone either way.
        connect(m_noticeBox, &QMessageBox::finished, this, [this] {
            m_presenter->dismissNotice();
            closeIfDone();
        });
        // open() shows the box modal to this window without blocking, so render returns at once.
        m_noticeBox->open();
    }
    // The guard keeps the render inside the constructor from queuing a close before the window has
    // ever shown.
    if (isVisible())
        closeIfDone();
}

void ConflictWindow::closeIfDone()
{
    if (!m_presenter->shouldClose())
        return;
    // Queued: the window may be inside one of its own signals.
    QTimer::singleShot(0, this, [this] {
        if (m_presenter->shouldClose() && isVisible())
            close();
    });
}

} // namespace CorvaneDrive
