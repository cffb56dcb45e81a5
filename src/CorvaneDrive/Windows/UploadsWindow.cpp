#include "CorvaneDrive/Windows/UploadsWindow.h"

#include "CorvaneDrive/PlainCopyLabel.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"
#include "CorvaneDrive/Windows/ElidedLabel.h"
#include "CorvaneDrive/Windows/EmptyPanel.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

namespace CorvaneDrive {

namespace Uploads = UploadsPresenter;

namespace {

void tint(QLabel *label, Uploads::Tint tint)
{
    QPalette palette = label->palette();
    QColor colour;
    switch (tint) {
    case Uploads::Tint::accent:
        colour = palette.color(QPalette::Highlight);
        break;
    case Uploads::Tint::secondary:
        colour = palette.color(QPalette::PlaceholderText);
        break;
    case Uploads::Tint::orange:
        colour = UiStyle::orange();
        break;
    case Uploads::Tint::green:
        colour = QColor(0x26, 0xa2, 0x69);
        break;
    }
    // Inside a list the labels draw with the view's text role: both roles get the colour.
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    label->setPalette(palette);
    label->setForegroundRole(QPalette::WindowText);
}

} // namespace

UploadsWindow::UploadsWindow(DriveCore::AppModel &model, QWidget *parent)
    : UploadsWindow(UploadsContext::live(model), parent)
{
}

UploadsWindow::UploadsWindow(UploadsContext context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_observer(new QObject(this)),
      m_presence(m_context.windowOpened, m_context.windowClosed), m_status(new QLabel(this)),
      m_list(new QListWidget(this)), m_panel(new EmptyPanel(m_list))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Uploads::windowTitle);
    setMinimumSize(Uploads::minimumWidth, Uploads::minimumHeight);
    resize(Uploads::defaultWidth, Uploads::defaultHeight);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const int padding = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    m_status->setTextFormat(Qt::PlainText);
    // Problem lines name their cause and run longer than the window is wide.
    m_status->setWordWrap(true);
    m_status->setContentsMargins(padding, padding, padding, padding);
    UiStyle::headline(m_status);
    column->addWidget(m_status);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    m_list->setAccessibleName(Uploads::listName);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->viewport()->installEventFilter(this);
    column->addWidget(m_list, 1);
    TopLevelWindow::closeWithKeyboard(this);

    m_context.observe(m_observer, [this] { render(); });
    render();
}

UploadsWindow::~UploadsWindow() = default;

UploadRowView *UploadsWindow::rowView(int index) const
{
    QListWidgetItem *item = m_list->item(index);
    return item ? qobject_cast<UploadRowView *>(m_list->itemWidget(item)) : nullptr;
}

void UploadsWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_presence.shown())
        TopLevelWindow::centre(this);
    // Only rows that show have a height for a width.
    fitRows();
    noteShown();
}

bool UploadsWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::Resize)
        fitRows();
    return QWidget::eventFilter(watched, event);
}

void UploadsWindow::fitRows()
{
    // As wide as the list: a row's own width would leave a short one narrow. As tall as its lines
    // need at that width: a failure line wraps.
    const int width = m_list->viewport()->width();
    for (int i = 0; i < m_list->count(); ++i) {
        const UploadRowView *view = rowView(i);
        const int height = view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height();
        if (m_list->item(i)->sizeHint() != QSize(width, height))
            m_list->item(i)->setSizeHint(QSize(width, height));
    }
}

void UploadsWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_presence.hidden(*event);
}

void UploadsWindow::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // Only a close is the person's word that the rows were seen: the exit deletes the window
    // without one.
    if (event->isAccepted())
        m_context.seen(m_shownProblems);
}

void UploadsWindow::noteShown()
{
    if (!isVisible())
        return;
    for (const DriveCore::UploadRow &row : std::as_const(m_rows)) {
        if (std::holds_alternative<DriveCore::UploadRow::Problem>(row.state) && !m_shownProblems.contains(row))
            m_shownProblems.append(row);
    }
}

void UploadsWindow::render()
{
    m_status->setText(m_context.statusLine());
    const QList<DriveCore::UploadRow> rows = m_context.uploads();
    const std::optional<QString> queued = m_context.queuedSummary();
    const int wanted = int(rows.size()) + (queued ? 1 : 0);
    // Row views are reused in place; the refresh loop redraws every 2 s.
    while (m_list->count() > wanted)
        delete m_list->takeItem(m_list->count() - 1);
    while (m_list->count() < wanted) {
        auto *item = new QListWidgetItem(m_list);
        auto *view = new UploadRowView(m_list);
        m_list->setItemWidget(item, view);
        // A row's lines settle after it is drawn, in the event loop: a row that arrives while
        // the window is open is measured again then, as one whose text changed.
        connect(view, &UploadRowView::laidOut, this, &UploadsWindow::fitRows);
    }
    for (int i = 0; i < wanted; ++i) {
        UploadRowView *view = rowView(i);
        if (i < rows.size())
            view->showRow(rows[i]);
        else
            view->showQueued(*queued);
        // The row is a widget over an empty item: the item carries its text for screen readers,
        // which read the list's items and never the widgets drawn over them.
        m_list->item(i)->setData(Qt::AccessibleTextRole, i < rows.size() ? Uploads::spokenText(rows[i]) : *queued);
    }
    fitRows();
    if (Uploads::showsList(rows, queued))
        m_panel->clear();
    else
        m_panel->showPanel(Uploads::placeholderIcon(m_status->text()), Uploads::emptyTitle, Uploads::emptyDescription);
    m_rows = rows;
    noteShown();
}

UploadRowView::UploadRowView(QWidget *parent)
    : QWidget(parent), m_icon(new QLabel(this)), m_name(new ElidedLabel(this)), m_bar(new QProgressBar(this)),
      m_detail(new PlainCopyLabel(this)), m_size(new QLabel(this))
{
    auto *row = new QHBoxLayout(this);
    const int side = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    row->setContentsMargins(side, Uploads::rowPadding, side, Uploads::rowPadding);
    row->setSpacing(Uploads::rowSpacing);
    m_icon->setFixedWidth(Uploads::iconWidth);
    row->addWidget(m_icon);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(Uploads::lineSpacing);
    lines->addWidget(m_name);
    auto *detailLine = new QHBoxLayout;
    m_bar->setTextVisible(false);
    m_bar->setRange(0, 100);
    m_bar->setMaximumWidth(Uploads::barWidth);
    m_bar->setMaximumHeight(m_detail->fontMetrics().height());
    detailLine->addWidget(m_bar);
    UiStyle::caption(m_detail);
    detailLine->addWidget(m_detail, 1);
    lines->addLayout(detailLine);
    row->addLayout(lines, 1);
    m_size->setTextFormat(Qt::PlainText);
    m_size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    tint(m_size, Uploads::Tint::secondary);
    row->addWidget(m_size);
}

bool UploadRowView::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        emit laidOut();
    return handled;
}

void UploadRowView::showRow(const DriveCore::UploadRow &row)
{
    m_name->setPalette(QPalette());
    const Uploads::RowLook look = Uploads::look(row);
    m_icon->setPixmap(UiStyle::icon(look.icon).pixmap(Uploads::iconWidth, Uploads::iconWidth));
    tint(m_icon, look.iconTint);
    m_name->setFullText(row.name);
    m_name->setToolTip(row.id);
    m_bar->setVisible(look.percent.has_value());
    m_bar->setValue(look.percent.value_or(0));
    // A failure line is shown whole, its paths breaking between folders, and can be copied: it
    // may name where a file is kept.
    m_detail->setBreakableText(look.detail);
    // Set only when it changes: setting it anew drops what the person has selected, and the
    // list is drawn again at every refresh. Tab reaches a line that can be copied.
    if (look.selectable) {
        UiStyle::selectable(m_detail);
        m_detail->setFocusPolicy(Qt::StrongFocus);
    } else {
        m_detail->setTextInteractionFlags(Qt::NoTextInteraction);
        m_detail->setFocusPolicy(Qt::NoFocus);
    }
    m_detail->show();
    tint(m_detail, look.detailTint);
    m_size->setText(look.size);
    m_size->show();
}

void UploadRowView::showQueued(const QString &text)
{
    m_icon->setPixmap(UiStyle::icon(Uploads::queuedIcon).pixmap(Uploads::iconWidth, Uploads::iconWidth));
    m_name->setFullText(text);
    tint(m_name, Uploads::Tint::secondary);
    m_bar->hide();
    m_detail->hide();
    m_size->hide();
}

QLabel *UploadRowView::nameLabel() const
{
    return m_name;
}

} // namespace CorvaneDrive
