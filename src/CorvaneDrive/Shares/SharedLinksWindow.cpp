/*
 * Builds the "Shared Links" window and keeps it in step with the share model: each
 * `SharesModel::changed` runs `render()`, which shows or hides the update banner, picks the list's
 * page, rebuilds the rows and sets the bottom bar's message and Refresh. A row's stop request goes
 * through `askToStop()` to a window-modal confirmation, then to the `stop()` coroutine, and a
 * failure opens an alert through `showFailure()`. The presenter holds the state these dialogs
 * share: the record being confirmed, the last stop error and whether the update sheet is open.
 * Every dialog deletes itself on close, and `QPointer` fields clear when it does.
 */
#include "CorvaneDrive/Shares/SharedLinksWindow.h"

#include "CorvaneDrive/Shares/LinkRow.h"
#include "CorvaneDrive/Shares/ShareLook.h"
#include "CorvaneDrive/Shares/ShareSetupView.h"
#include "CorvaneDrive/Shares/ShareWindowPresenter.h"
#include "CorvaneDrive/TopLevelWindow.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>

using DriveCore::ShareRecord;
using DriveCore::SharesModel;
using ShareLook::Font;
using ShareLook::Tone;

namespace {

// A sunken horizontal line, used under the banner, between rows and above the bottom bar.
QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Installs a row layout on the holder with `barMargin` on every side; the banner line and the
// bottom bar share it.
QHBoxLayout *bar(QWidget *holder)
{
    auto *row = new QHBoxLayout(holder);
    const int margin = SharedLinksPresenter::barMargin;
    row->setContentsMargins(margin, margin, margin, margin);
    return row;
}

// The width of a message box's texts: wide enough that its explanation reads as a few lines
// rather than a column.
constexpr int boxTextWidth = 320;

// Looks the informative label up by the object name `QMessageBox` gives it; if no such child is
// found, the box keeps its own width.
void widen(QMessageBox *box)
{
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setMinimumWidth(boxTextWidth);
}

// A text of a message box, whose labels are the toolkit's, breakable as at their narrowest.
QString inBox(const QString &text)
{
    // Break marks are placed by measuring with the application font against `boxTextWidth`.
    return CorvaneDrive::UiStyle::breakable(text, QFontMetrics(QApplication::font()), boxTextWidth);
}

// Sets a message box's texts, drawn breakable; a screen reader reads them as they are, without the
// marks, which a speech engine may spell out one by one.
void setBoxTexts(QMessageBox *box, const QString &text, const QString &informative)
{
    // The labels are looked up only after both texts are set; a label that is not found gets no
    // accessible name.
    box->setText(inBox(text));
    box->setInformativeText(inBox(informative));
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
        label->setAccessibleName(text);
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setAccessibleName(informative);
}

} // namespace

// Builds the window top to bottom: banner, stacked list, divider, bottom bar. It then connects to
// the model and renders once, so the first show already matches the model.
SharedLinksWindow::SharedLinksWindow(SharesModel &shares, Hooks hooks, QWidget *parent)
    : QWidget(parent), m_shares(&shares), m_presence(std::move(hooks.windowOpened), std::move(hooks.windowClosed))
{
    // The model owns the list and every load and stop, so the window goes when it closes.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(SharedLinksPresenter::windowTitle);
    CorvaneDrive::TopLevelWindow::closeWithKeyboard(this);
    setMinimumSize(SharedLinksPresenter::minimumWidth, SharedLinksPresenter::minimumHeight);
    resize(SharedLinksPresenter::initialWidth, SharedLinksPresenter::initialHeight);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Shown only while the model reports the worker outdated; `render()` toggles it.
    m_banner = new QWidget;
    auto *bannerColumn = new QVBoxLayout(m_banner);
    bannerColumn->setContentsMargins(0, 0, 0, 0);
    bannerColumn->setSpacing(0);
    auto *bannerRow = new QWidget;
    QHBoxLayout *bannerLine = bar(bannerRow);
    bannerLine->addWidget(ShareLook::label(SharedLinksPresenter::updateBanner, Font::body, Tone::secondary, false));
    bannerLine->addStretch();
    m_update = new QPushButton(SharedLinksPresenter::updateTitle);
    connect(m_update, &QPushButton::clicked, this, &SharedLinksWindow::showUpdateSheet);
    bannerLine->addWidget(m_update);
    bannerColumn->addWidget(bannerRow);
    bannerColumn->addWidget(divider());
    column->addWidget(m_banner);

    // Two pages: `m_empty` (spinner, or text and hint, centred between two stretches) and the
    // scrolling rows.
    m_list = new QStackedWidget;
    m_empty = new QWidget;
    auto *empty = new QVBoxLayout(m_empty);
    empty->setSpacing(SharedLinksPresenter::emptySpacing);
    empty->addStretch();
    m_spinner = ShareLook::spinner();
    empty->addWidget(m_spinner, 0, Qt::AlignHCenter);
    m_emptyText = ShareLook::breakableLabel(Font::body, Tone::secondary);
    m_emptyText->setAlignment(Qt::AlignHCenter);
    empty->addWidget(m_emptyText);
    m_emptyHint = ShareLook::label(SharedLinksPresenter::emptyHint, Font::callout, Tone::secondary);
    m_emptyHint->setAlignment(Qt::AlignHCenter);
    empty->addWidget(m_emptyHint);
    empty->addStretch();
    m_list->addWidget(m_empty);

    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes through the rows' buttons; the list itself is no stop.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto *rowsHolder = new QWidget;
    rowsHolder->setBackgroundRole(QPalette::Base);
    rowsHolder->setAutoFillBackground(true);
    m_rowColumn = new QVBoxLayout(rowsHolder);
    m_rowColumn->setContentsMargins(SharedLinksPresenter::barMargin, 0, SharedLinksPresenter::barMargin, 0);
    m_rowColumn->setSpacing(0);
    // The trailing stretch keeps the rows at the top; `renderRows()` removes it and adds it again
    // after the rows.
    m_rowColumn->addStretch();
    m_scroll->setWidget(rowsHolder);
    m_list->addWidget(m_scroll);
    column->addWidget(m_list, 1);

    column->addWidget(divider());
    auto *bottom = new QWidget;
    QHBoxLayout *bottomLine = bar(bottom);
    // Takes the bar's spare width, so Refresh stays at the right.
    m_barMessage = ShareLook::breakableLabel(Font::callout, Tone::orange);
    bottomLine->addWidget(m_barMessage, 1);
    bottomLine->addStretch();
    // If the icon theme has no such icon, the button shows its text alone.
    m_refresh =
        new QPushButton(QIcon::fromTheme(QStringLiteral("view-refresh-symbolic")), SharedLinksPresenter::refreshTitle);
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        if (m_shares)
            m_shares->load();
    });
    bottomLine->addWidget(m_refresh);
    column->addWidget(bottom);

    connect(&shares, &SharesModel::changed, this, &SharedLinksWindow::render);
    render();
}

// Walks the row layout, and the cast skips dividers and the stretch, so the result follows the
// layout's order. That is the model's order with repeated ids left out.
QList<LinkRow *> SharedLinksWindow::rows() const
{
    QList<LinkRow *> shown;
    for (int i = 0; i < m_rowColumn->count(); ++i) {
        if (auto *row = qobject_cast<LinkRow *>(m_rowColumn->itemAt(i)->widget()))
            shown.append(row);
    }
    return shown;
}

void SharedLinksWindow::render()
{
    if (!m_shares)
        return;
    const QList<SharesModel::Row> &rows = m_shares->rows();
    m_banner->setVisible(m_shares->workerOutdated());

    // The `rows` face shows the scroll page; any other face shows the empty page, with the spinner
    // alone or the text and hint.
    const SharedLinksPresenter::ListFace face = SharedLinksPresenter::listFace(rows, m_shares->loading());
    m_list->setCurrentWidget(face == SharedLinksPresenter::ListFace::rows ? static_cast<QWidget *>(m_scroll) : m_empty);
    m_spinner->setVisible(face == SharedLinksPresenter::ListFace::spinner);
    m_emptyText->setVisible(face == SharedLinksPresenter::ListFace::empty);
    m_emptyHint->setVisible(face == SharedLinksPresenter::ListFace::empty);
    m_emptyText->setBreakableText(SharedLinksPresenter::emptyText(m_shares->listMessage()));
    // Rows are rebuilt before `keepFocus()`, so the focus candidates are the rows just laid out.
    renderRows();

    const std::optional<QString> message = SharedLinksPresenter::barMessage(rows, m_shares->listMessage());
    m_barMessage->setBreakableText(message.value_or(QString()));
    m_barMessage->setVisible(message.has_value());
    m_refresh->setEnabled(SharedLinksPresenter::canRefresh(m_shares->loading()));
    keepFocus();

    // An open confirmation is rewritten from the current rows each time, so its title, message and
    // button follow the list while it waits.
    if (m_confirmation) {
        m_confirmation->setWindowTitle(m_presenter.confirmTitle(rows));
        setBoxTexts(m_confirmation, m_presenter.confirmTitle(rows), m_presenter.confirmMessage(rows));
        for (QAbstractButton *button : m_confirmation->buttons()) {
            // Only the destructive button is relabelled; Cancel keeps the toolkit's text.
            if (m_confirmation->buttonRole(button) == QMessageBox::DestructiveRole)
                button->setText(m_presenter.confirmButton(rows));
        }
    }
}

void SharedLinksWindow::keepFocus()
{
    // A widget qualifies when it exists, is visible within this window, is enabled and accepts Tab
    // focus.
    const auto takes = [this](const QWidget *widget) {
        return widget && widget->isVisibleTo(this) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
    };
    if (takes(focusWidget()))
        return;
    // The first link's first button, else Refresh, else the update.
    QList<QWidget *> candidates;
    // The candidates are tried in order: the first row's Copy Link, Copy Password and Stop, then
    // Refresh, then Update.
    if (const QList<LinkRow *> shown = rows(); !shown.isEmpty())
        candidates = {shown.first()->copyLinkButton(), shown.first()->copyPasswordButton(),
                      shown.first()->stopButton()};
    candidates << m_refresh << m_update;
    for (QWidget *candidate : std::as_const(candidates)) {
        if (takes(candidate)) {
            candidate->setFocus();
            return;
        }
    }
}

// `m_rows` holds the last pass's widgets by id, and `take` removes each reused one, so what is
// left after the loop is the widgets for links no longer listed. With earlier ids {a, b} and a
// model listing b, c, b: b is reused, c is made, the second b is skipped and a is deleted. The
// layout becomes b, divider, c.
void SharedLinksWindow::renderRows()
{
    // Rows keep their widgets (and their "copied" state) by the link's id; a link listed twice
    // shows once, and every widget not laid out again goes.
    QHash<QString, LinkRow *> kept;
    QList<LinkRow *> shown;
    for (const SharesModel::Row &row : m_shares->rows()) {
        if (kept.contains(row.id()))
            continue;
        LinkRow *view = m_rows.take(row.id());
        if (view) {
            view->setRow(row);
        } else {
            const ShareRecord record = row.record;
            // The stop callback keeps a copy of the record as it was when the row was made; a
            // later `setRow` does not change it.
            view = new LinkRow(row, [this, record] { askToStop(record); });
        }
        kept.insert(row.id(), view);
        shown.append(view);
    }
    qDeleteAll(m_rows);
    qDeleteAll(m_dividers);
    m_dividers.clear();
    // Deleting a layout item does not delete its widget. The kept rows are added again below, and
    // this loop also removes the old stretch.
    while (m_rowColumn->count() > 0)
        delete m_rowColumn->takeAt(0);
    for (LinkRow *view : std::as_const(shown)) {
        // A divider goes before every row except the first.
        if (view != shown.first()) {
            QFrame *line = divider();
            m_dividers.append(line);
            m_rowColumn->addWidget(line);
        }
        m_rowColumn->addWidget(view);
    }
    m_rowColumn->addStretch();
    m_rows = kept;
}

// Only one confirmation at a time: a request made while one is open is ignored. The record is
// stored in the presenter so the texts, and any later `render()`, describe it.
void SharedLinksWindow::askToStop(const ShareRecord &record)
{
    if (!m_shares || m_confirmation)
        return;
    m_presenter.confirmStop = record;
    const QList<SharesModel::Row> &rows = m_shares->rows();
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(m_presenter.confirmTitle(rows));
    setBoxTexts(box, m_presenter.confirmTitle(rows), m_presenter.confirmMessage(rows));
    widen(box);
    QPushButton *confirm = box->addButton(m_presenter.confirmButton(rows), QMessageBox::DestructiveRole);
    ShareLook::makeDestructive(confirm);
    box->addButton(QMessageBox::Cancel);
    // Cancel is both default and escape, so Return or Escape never stops a link.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setEscapeButton(QMessageBox::Cancel);
    // The record is cleared however the box closes, and the stop runs only when the confirm button
    // was the one clicked.
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        // However the dialog closes, nothing is being confirmed any more.
        const std::optional<ShareRecord> record = std::exchange(m_presenter.confirmStop, std::nullopt);
        if (box->clickedButton() == confirm && record)
            stop(*record);
    });
    m_confirmation = box;
    box->open();
}

// Both pointers are checked because the window or the model may be gone when the await resumes.
// Any exception is caught and kept. On success nothing happens here, since the model's change
// signal re-renders the list.
QCoro::Task<> SharedLinksWindow::stop(ShareRecord record)
{
    const QPointer<SharedLinksWindow> self(this);
    const QPointer<SharesModel> shares = m_shares;
    if (!shares)
        co_return;
    std::exception_ptr failure;
    try {
        co_await shares->stop(std::move(record));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !failure)
        co_return;
    m_presenter.error = SharesModel::message(failure);
    showFailure();
}

// Does nothing without a stored error. An alert already open is closed first, so `m_alert` tracks
// the newest one.
void SharedLinksWindow::showFailure()
{
    if (!m_presenter.error)
        return;
    if (m_alert)
        m_alert->close();
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(SharedLinksPresenter::stopFailedTitle);
    setBoxTexts(box, SharedLinksPresenter::stopFailedTitle, *m_presenter.error);
    widen(box);
    QPushButton *ok = box->addButton(SharedLinksPresenter::okTitle, QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    // The error is dropped when the alert closes, so a later `showFailure()` call shows nothing
    // until another stop fails.
    connect(box, &QMessageBox::finished, this, [this] { m_presenter.error.reset(); });
    m_alert = box;
    box->open();
}

// Only one sheet at a time. `showUpdate` stays true until the sheet finishes, however it closes.
// The setup view is made in its updating mode.
void SharedLinksWindow::showUpdateSheet()
{
    if (!m_shares || m_sheet)
        return;
    m_presenter.showUpdate = true;
    auto *sheet = new QDialog(this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(SharedLinksPresenter::windowTitle);
    auto *column = new QVBoxLayout(sheet);
    const int margin = SharedLinksPresenter::sheetMargin;
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(ShareWindowPresenter::spacing);
    column->addWidget(new ShareSetupView(*m_shares, true));
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *close = new QPushButton(SharedLinksPresenter::closeTitle);
    // Not auto-default, so focusing Close does not make Return close the sheet.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, sheet, &QDialog::accept);
    row->addWidget(close);
    column->addLayout(row);
    connect(sheet, &QDialog::finished, this, [this] { m_presenter.showUpdate = false; });
    CorvaneDrive::TopLevelWindow::fitToContent(sheet, SharedLinksPresenter::sheetWidth);
    m_sheet = sheet;
    sheet->open();
}

void SharedLinksWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window is centred once, on its first show made by the application; shows the window
    // system sends leave its place alone.
    if (!event->spontaneous() && !m_placed) {
        m_placed = true;
        CorvaneDrive::TopLevelWindow::centre(this);
    }
    keepFocus();
    // The list is loaded again only when `m_presence.shown()` reports true for this show.
    if (m_presence.shown() && m_shares)
        m_shares->load();
}

void SharedLinksWindow::hideEvent(QHideEvent *event)
{
    // Each hide is passed to the presence, which pairs it with the shows it has seen.
    QWidget::hideEvent(event);
    m_presence.hidden(*event);
}
