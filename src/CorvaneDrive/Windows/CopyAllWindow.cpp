/*
 * Drives the copy of all files from a CopyAllPresenter: render copies the presenter's state into
 * the widgets on every `changed` signal. chooseFolder runs a modal folder dialog and passes the
 * chosen folder to the presenter. Start and Stop call the presenter directly. m_presence turns
 * show and hide events into the presenter's shown and hidden calls. The presenter and the widgets
 * are children of the window, so they are deleted with it when it closes, while the copy run
 * itself is held only through the context's pointer.
 */
#include "CorvaneDrive/Windows/CopyAllWindow.h"

#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"
#include "CorvaneDrive/Windows/ElidedLabel.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace CorvaneDrive {

CopyAllWindow::CopyAllWindow(DriveCore::AppModel &model, QWidget *parent)
    : CopyAllWindow(CopyAllContext::live(model), parent)
{
}

// m_presence receives the two callbacks here; they capture this and only run later, on show and
// hide events.
CopyAllWindow::CopyAllWindow(CopyAllContext context, QWidget *parent)
    : QWidget(parent), m_presenter(new CopyAllPresenter(std::move(context), this)),
      m_presence([this] { m_presenter->shown(); }, [this] { m_presenter->hidden(); }),
      m_choose(new QPushButton(CopyAllPresenter::chooseTitle, this)), m_path(new ElidedLabel(this)),
      m_warning(UiStyle::wrappingLabel(QString(), this)), m_bar(new QProgressBar(this)), m_progress(new QLabel(this)),
      m_done(new AlertLabel(this)), m_message(new AlertLabel(this)),
      m_start(new QPushButton(CopyAllPresenter::startTitle, this)),
      m_stop(new QPushButton(CopyAllPresenter::stopTitle, this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(CopyAllPresenter::windowTitle);
    auto *column = new QVBoxLayout(this);
    const int margin = CopyAllPresenter::margin;
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(CopyAllPresenter::spacing);

    auto *heading = new QLabel(CopyAllPresenter::heading, this);
    UiStyle::title2(heading);
    column->addWidget(heading);
    auto *explanation = UiStyle::wrappingLabel(CopyAllPresenter::explanation, this);
    UiStyle::secondary(explanation);
    column->addWidget(explanation);

    auto *folderRow = new QHBoxLayout;
    // As wide as its title, also while no folder takes the rest of the row.
    folderRow->addWidget(m_choose, 0, Qt::AlignLeft);
    UiStyle::secondary(m_path);
    // The path label takes all the remaining width, and ElidedLabel shortens long paths to fit it.
    folderRow->addWidget(m_path, 1);
    column->addLayout(folderRow);

    UiStyle::failure(m_warning);
    column->addWidget(m_warning);
    // The bar's own text is hidden; the words go in m_progress under it.
    m_bar->setTextVisible(false);
    column->addWidget(m_bar);
    UiStyle::callout(m_progress);
    UiStyle::secondary(m_progress);
    column->addWidget(m_progress);
    // The Done text is set once here; render only toggles whether it is visible.
    m_done->setAlertText(CopyAllPresenter::doneText);
    UiStyle::headline(m_done);
    column->addWidget(m_done);
    UiStyle::failure(m_message);
    column->addWidget(m_message);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(m_stop);
    actions->addWidget(m_start);
    column->addLayout(actions);
    UiStyle::setDefaultButton(this, m_start);
    TopLevelWindow::closeWithKeyboard(this);
    TopLevelWindow::fitToContent(this, CopyAllPresenter::width);

    connect(m_choose, &QPushButton::clicked, this, &CopyAllWindow::chooseFolder);
    // Start and Stop go straight to the presenter; the window only hears of the result through
    // `changed`.
    connect(m_start, &QPushButton::clicked, m_presenter, &CopyAllPresenter::start);
    connect(m_stop, &QPushButton::clicked, m_presenter, &CopyAllPresenter::stop);
    connect(m_presenter, &CopyAllPresenter::changed, this, &CopyAllWindow::render);
    render();
}

CopyAllWindow::~CopyAllWindow() = default;

void CopyAllWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_presence.shown())
        TopLevelWindow::centre(this);
}

void CopyAllWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The event itself is passed on, so m_presence can tell which kind of hide this is.
    m_presence.hidden(*event);
}

QLabel *CopyAllWindow::pathLabel() const
{
    return m_path;
}

void CopyAllWindow::chooseFolder()
{
    QFileDialog panel(this, CopyAllPresenter::panelTitle);
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly);
    panel.setLabelText(QFileDialog::Accept, CopyAllPresenter::choosePrompt);
    // The dialog opens in the folder shown, or in the home folder when there is none.
    panel.setDirectory(m_presenter->destination().value_or(QDir::homePath()));
    // Raising and activating the window first makes the modal dialog come up over it.
    raise();
    activateWindow();
    // exec() runs a nested event loop until the dialog closes. An accept with an empty selection
    // counts as no choice.
    const bool chosen = panel.exec() == QDialog::Accepted && !panel.selectedFiles().isEmpty();
    if (chosen)
        m_presenter->choose(panel.selectedFiles().constFirst());
    // Closed by Return in its field with its completions up, the dialog would leave the window
    // with nothing focused. The focus goes to the next step.
    TopLevelWindow::takeFocusBack(this, chosen && m_start->isVisible() && m_start->isEnabled() ? m_start : m_choose);
}

void CopyAllWindow::render()
{
    const bool running = m_presenter->running();
    m_choose->setEnabled(m_presenter->canChoose());
    const std::optional<QString> destination = m_presenter->destination();
    m_path->setVisible(destination.has_value());
    // Paths are shown with the platform's separators, but the presenter keeps them in Qt's form.
    m_path->setFullText(QDir::toNativeSeparators(destination.value_or(QString())));

    const std::optional<QString> warning = m_presenter->spaceWarning();
    m_warning->setText(warning.value_or(QString()));
    m_warning->setVisible(warning.has_value());

    const auto progress = m_presenter->progress();
    m_bar->setVisible(progress.has_value());
    m_progress->setVisible(progress.has_value());
    if (progress) {
        const auto [value, maximum] = CopyAllPresenter::bar(*progress);
        // The bar takes ints: both are scaled alike to stay within them.
        const double scale = maximum > 1'000'000'000 ? double(maximum) / 1'000'000'000 : 1.0;
        m_bar->setRange(0, int(double(maximum) / scale));
        m_bar->setValue(int(double(std::min(value, maximum)) / scale));
        m_progress->setText(CopyAllPresenter::progressText(*progress));
    }
    const bool finished = m_presenter->finished();
    // This is computed before setVisible, so the announcement fires only when Done turns from
    // hidden to shown, not on every render.
    const bool doneAppears = finished && !m_done->isVisibleTo(this);
    m_done->setVisible(finished);
    const std::optional<QString> message = m_presenter->message();
    // The message is announced when it first appears or when its text changes while it shows.
    const bool messageAppears = message && (!m_message->isVisibleTo(this) || m_message->plainText() != *message);
    // A failure may name a file by its path.
    m_message->setBreakableText(message.value_or(QString()));
    m_message->setVisible(message.has_value());

    // Exactly one of Stop and Start shows, depending on whether the run is going.
    m_stop->setVisible(running);
    m_start->setVisible(!running);
    m_start->setEnabled(m_presenter->canStart());
    TopLevelWindow::refit(this);
    // Nothing is read out while the window is off screen.
    if (isVisible()) {
        if (doneAppears)
            m_done->announce();
        if (messageAppears)
            m_message->announce();
    }
}

} // namespace CorvaneDrive
