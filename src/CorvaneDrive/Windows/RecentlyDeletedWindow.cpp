/*
 * Shows the recently deleted items in a four-column table, with a move notice, an error line and a
 * bar of footer text and three buttons, all driven by a RecentlyDeletedPresenter that holds the
 * state. The buttons call the presenter directly. Each time the presenter emits changed, render
 * reads everything back from it: rows, selection, empty-state panel, texts, enabled states and the
 * confirmation dialog. Selection flows both ways, so render sets m_filling while it rewrites the
 * table, and selectionEdited ignores the table's signals during that time. Two local helpers move
 * the texts of the outer columns, and their header labels, in from the window's edges.
 */
#include "CorvaneDrive/Windows/RecentlyDeletedWindow.h"

#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"
#include "CorvaneDrive/Windows/EmptyPanel.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QStyleOptionHeader>
#include <QTableWidget>
#include <QVBoxLayout>

namespace CorvaneDrive {

using Presenter = RecentlyDeletedPresenter;

namespace {

// Draws the texts of the first and last columns `inset` in from the window's edges, which they
// would otherwise touch (the table spans the window); backgrounds and selection keep the whole cell.
class EdgeInsetDelegate : public QStyledItemDelegate {
public:
    EdgeInsetDelegate(int inset, QObject *parent) : QStyledItemDelegate(parent), m_inset(inset) {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Only column 0 gets a leading inset and only the last column a trailing one. With four
        // columns, columns 1 and 2 take the early return and are painted as stock.
        const int leading = index.column() == 0 ? m_inset : 0;
        const int trailing = index.column() == index.model()->columnCount(index.parent()) - 1 ? m_inset : 0;
        if (leading == 0 && trailing == 0)
            return QStyledItemDelegate::paint(painter, option, index);
        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        const QWidget *view = cell.widget;
        QStyle *style = view ? view->style() : QApplication::style();
        // The first pass draws the whole cell with its text and display feature removed, so the
        // selection highlight and the alternate row colour still span the full width.
        QStyleOptionViewItem back(cell);
        back.text.clear();
        back.features &= ~QStyleOptionViewItem::HasDisplay;
        style->drawControl(QStyle::CE_ItemViewItem, &back, painter, view);
        QStyleOptionViewItem text(cell);
        // For example, with an inset of 8 on column 0 spanning x 0 to 200, the text is laid out
        // from x 8 to 200. The last column loses 8 from its right side instead.
        text.rect.adjust(leading, 0, -trailing, 0);
        // Focus, the alternate flag and the background brush are dropped so that the narrowed
        // second pass adds no background or focus frame of its own over the first.
        text.state &= ~QStyle::State_HasFocus;
        text.features &= ~QStyleOptionViewItem::Alternate;
        text.backgroundBrush = Qt::NoBrush;
        style->drawControl(QStyle::CE_ItemViewItem, &text, painter, view);
    }

private:
    // Pixels taken from the outer side of the edge columns' text. Inner sides are never changed.
    int m_inset;
};

// The header's labels of the first and last columns, `inset` in from the window's edges as the
// cells' texts are; each section's background keeps its whole width.
class EdgeInsetHeader : public QHeaderView {
public:
    EdgeInsetHeader(int inset, QWidget *parent) : QHeaderView(Qt::Horizontal, parent), m_inset(inset) {}

protected:
    void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override
    {
        const int leading = logicalIndex == 0 ? m_inset : 0;
        // count() - 1 is the last section, so in a one-column header both insets apply to section
        // 0.
        const int trailing = logicalIndex == count() - 1 ? m_inset : 0;
        if (leading == 0 && trailing == 0)
            return QHeaderView::paintSection(painter, rect, logicalIndex);
        QStyleOptionHeader section;
        initStyleOptionForIndex(&section, logicalIndex);
        // The section background is drawn over the full rect. Only the label is drawn again, into
        // the narrowed rect.
        section.rect = rect;
        style()->drawControl(QStyle::CE_HeaderSection, &section, painter, this);
        QStyleOptionHeader label(section);
        label.rect = rect.adjusted(leading, 0, -trailing, 0);
        style()->drawControl(QStyle::CE_HeaderLabel, &label, painter, this);
    }

    QSize sectionSizeFromContents(int logicalIndex) const override
    {
        QSize size = QHeaderView::sectionSizeFromContents(logicalIndex);
        // The edge sections ask for the inset on top of their normal size, so their label still
        // fits once it is pushed in. The constructor reads this through sectionSizeHint(3) when it
        // widens the last column.
        if (logicalIndex == 0 || logicalIndex == count() - 1)
            size.rwidth() += m_inset;
        return size;
    }

private:
    int m_inset;
};

} // namespace

// Uses the live context built from the app model; the other constructor does all the work.
RecentlyDeletedWindow::RecentlyDeletedWindow(DriveCore::AppModel &model, QWidget *parent)
    : RecentlyDeletedWindow(RecentlyDeletedContext::live(model), parent)
{
}

RecentlyDeletedWindow::RecentlyDeletedWindow(RecentlyDeletedContext context, QWidget *parent)
    : QWidget(parent), m_presenter(new Presenter(std::move(context), this)),
      m_presence([this] { m_presenter->shown(); }, [this] { m_presenter->hidden(); }),
      m_table(new QTableWidget(0, 4, this)), m_panel(new EmptyPanel(m_table)), m_moveRow(new QWidget(this)),
      m_move(new QLabel(m_moveRow)), m_footer(new QLabel(this)), m_error(UiStyle::wrappingLabel(QString(), this)),
      m_restore(new QPushButton(Presenter::restoreTitle, this)),
      m_deleteNow(new QPushButton(Presenter::deleteNowTitle, this)),
      m_empty(new QPushButton(Presenter::emptyTitle, this))
{
    // Closing the window destroys it, and with it the presenter, which is parented to the window.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Presenter::windowTitle);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_table->setAccessibleName(Presenter::tableName);
    m_table->setHorizontalHeaderLabels(
        {Presenter::nameColumn, Presenter::folderColumn, Presenter::deletedColumn, Presenter::daysLeftColumn});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->verticalHeader()->hide();
    // Tab leaves the list for the buttons; the arrows move inside it.
    m_table->setTabKeyNavigation(false);
    // The delegate is parented to the table, so it lives exactly as long as the table.
    m_table->setItemDelegate(new EdgeInsetDelegate(Presenter::cellInset, m_table));
    auto *header = new EdgeInsetHeader(Presenter::cellInset, m_table);
    // As the table's own header was.
    header->setSectionsClickable(true);
    header->setHighlightSections(true);
    // This call gives the new header the table's model, and so its four sections. The resize modes
    // and widths below therefore come after it.
    m_table->setHorizontalHeader(header);
    // The name and folder columns share whatever width the fixed date and days-left columns leave.
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->setSectionResizeMode(3, QHeaderView::Fixed);
    header->resizeSection(2, Presenter::deletedWidth);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Wider where the desktop's font needs it for the heading.
    header->resizeSection(3, std::max(Presenter::daysLeftWidth, header->sectionSizeHint(3)));
    // Stretch factor 1 gives the table all spare height; the rows below keep their natural height.
    column->addWidget(m_table, 1);

    const int pad = Presenter::barPadding;
    auto *moveLine = new QHBoxLayout(m_moveRow);
    moveLine->setContentsMargins(pad, pad, pad, pad);
    auto *moveIcon = new QLabel(m_moveRow);
    moveIcon->setPixmap(QIcon::fromTheme(Presenter::moveIcon).pixmap(16, 16));
    moveLine->addWidget(moveIcon);
    // Plain text, so the presenter's message is never read as markup.
    m_move->setTextFormat(Qt::PlainText);
    m_move->setWordWrap(true);
    UiStyle::callout(m_move);
    UiStyle::secondary(m_move);
    moveLine->addWidget(m_move, 1);
    column->addWidget(m_moveRow);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    // The error takes a line of its own above the bar, so that it reads whole however long it
    // is and never pushes the footer or the buttons aside.
    UiStyle::failure(m_error);
    // There is no bottom margin because the bar below supplies its own top padding.
    m_error->setContentsMargins(pad, pad, pad, 0);
    column->addWidget(m_error);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(pad, pad, pad, pad);
    bar->setSpacing(Presenter::barSpacing);
    m_footer->setTextFormat(Qt::PlainText);
    // The Minimum policy lets the footer grow but never shrink below its hint, so its text is not
    // cut. The stretch after it takes the free space instead.
    m_footer->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    UiStyle::secondary(m_footer);
    bar->addWidget(m_footer);
    bar->addStretch(1);
    bar->addWidget(m_restore);
    bar->addWidget(m_deleteNow);
    bar->addWidget(m_empty);
    column->addLayout(bar);
    TopLevelWindow::closeWithKeyboard(this);

    // Only the table's selection comes back through this window. The three buttons call the
    // presenter without going through render.
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &RecentlyDeletedWindow::selectionEdited);
    connect(m_restore, &QPushButton::clicked, m_presenter, &Presenter::restoreSelected);
    connect(m_deleteNow, &QPushButton::clicked, m_presenter, &Presenter::askDeleteNow);
    connect(m_empty, &QPushButton::clicked, m_presenter, &Presenter::askEmpty);
    connect(m_presenter, &Presenter::changed, this, &RecentlyDeletedWindow::render);
    // Rendering once here fills the window and sets the minimum size that the resize below depends
    // on.
    render();
    // The default size is grown to the minimum that render just computed, so it is never smaller
    // than what the bar needs.
    resize(QSize(Presenter::defaultWidth, Presenter::defaultHeight).expandedTo(minimumSize()));
}

RecentlyDeletedWindow::~RecentlyDeletedWindow() = default;

void RecentlyDeletedWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // m_presence forwards to the presenter's shown through the constructor's callback; its answer
    // decides whether the window is centred.
    if (m_presence.shown())
        TopLevelWindow::centre(this);
}

void RecentlyDeletedWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The event is passed on so m_presence can judge the hide before calling the presenter's
    // hidden.
    m_presence.hidden(*event);
}

void RecentlyDeletedWindow::fillTable()
{
    const QList<Presenter::Row> rows = m_presenter->rows();
    // The table is rebuilt only when the row list differs from the last one shown, so an unchanged
    // list is not recreated on every render.
    if (rows != m_shownRows) {
        m_shownRows = rows;
        // setRowCount trims or grows the table; every remaining cell is then replaced by a new
        // item.
        m_table->setRowCount(int(rows.size()));
        for (int r = 0; r < rows.size(); ++r) {
            const Presenter::Row &row = rows[r];
            const QStringList cells{row.name, row.folder, row.deleted, row.daysLeft};
            for (int c = 0; c < cells.size(); ++c) {
                auto *item = new QTableWidgetItem(cells[c]);
                // Every cell carries the row's id, but selection is read back only from column 0.
                item->setData(Qt::UserRole, row.id);
                if (c == 1)
                    item->setToolTip(cells[c]);
                if (c == 3)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                m_table->setItem(r, c, item);
            }
        }
    }
    // The table shows the presenter's selection (emptied after each action).
    const QSet<QString> &selected = m_presenter->selection();
    QItemSelection wanted;
    // For example, with a presenter selection of {b} and rows a, b, the wanted selection covers
    // row 1 from column 0 to 3.
    for (int r = 0; r < m_table->rowCount(); ++r)
        if (selected.contains(m_table->item(r, 0)->data(Qt::UserRole).toString()))
            wanted.select(m_table->model()->index(r, 0), m_table->model()->index(r, 3));
    // The selection is applied only when it differs, so an equal one emits no selection change.
    if (m_table->selectionModel()->selection() != wanted)
        m_table->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
}

void RecentlyDeletedWindow::selectionEdited()
{
    // Changes made by fillTable are ignored, so the presenter's own selection is not echoed back
    // to it.
    if (m_filling)
        return;
    QSet<QString> ids;
    // With row selection, each selected row appears once here, whichever cell was clicked.
    for (const QModelIndex &index : m_table->selectionModel()->selectedRows())
        ids.insert(m_table->item(index.row(), 0)->data(Qt::UserRole).toString());
    m_presenter->setSelection(std::move(ids));
}

void RecentlyDeletedWindow::render()
{
    // The flag spans the whole of fillTable, covering both the row rebuild and the reselection.
    m_filling = true;
    fillTable();
    m_filling = false;

    // Loading wins over any panel, then the presenter's panel. With neither, the panel is cleared.
    if (m_presenter->loading())
        m_panel->showBusy();
    else if (const auto panel = m_presenter->panel())
        m_panel->showPanel(panel->icon, panel->title, panel->description);
    else
        m_panel->clear();

    const std::optional<QString> move = m_presenter->trashMoveMessage();
    m_move->setText(move.value_or(QString()));
    // The move row, icon included, is hidden whenever the presenter has no message.
    m_moveRow->setVisible(move.has_value());
    m_footer->setText(m_presenter->footer());
    const std::optional<QString> &error = m_presenter->error();
    m_error->setText(error.value_or(QString()));
    // The tooltip repeats the error so it can still be read if the label is cut.
    m_error->setToolTip(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    m_restore->setEnabled(m_presenter->canRestore());
    m_deleteNow->setEnabled(m_presenter->canDeleteNow());
    m_empty->setEnabled(m_presenter->canEmpty());
    // Never narrower than the footer and the buttons need at the desktop's font.
    layout()->activate();
    setMinimumSize(QSize(Presenter::minimumWidth, Presenter::minimumHeight).expandedTo(layout()->minimumSize()));

    // A dialog is made only once per confirmation; while one is open, later renders leave it
    // alone.
    if (m_presenter->confirming() && !m_confirmation) {
        m_confirmation = new QMessageBox(QMessageBox::Warning, Presenter::windowTitle, Presenter::confirmTitle(),
                                         QMessageBox::NoButton, this);
        QPushButton *remove = m_confirmation->addButton(Presenter::deleteTitle, QMessageBox::DestructiveRole);
        QPushButton *cancel = m_confirmation->addButton(Presenter::cancelTitle, QMessageBox::RejectRole);
        // Cancel is both the default and the escape button, so neither Enter nor Esc deletes
        // anything.
        m_confirmation->setDefaultButton(cancel);
        m_confirmation->setEscapeButton(cancel);
        m_confirmation->setAttribute(Qt::WA_DeleteOnClose);
        // finished fires however the box ends. Only a click on the delete button confirms; every
        // other ending, including the close below, dismisses.
        connect(m_confirmation, &QMessageBox::finished, this, [this, box = m_confirmation.data(), remove] {
            if (box->clickedButton() == remove)
                m_presenter->confirm();
            else
                m_presenter->dismissConfirmation();
        });
        // open() shows the box window-modal and returns at once, so render does not block.
        m_confirmation->open();
    } else if (!m_presenter->confirming() && m_confirmation) {
        // The presenter stopped confirming without the box, so the box is closed to match.
        m_confirmation->close();
    }
}

} // namespace CorvaneDrive
