#include "CorvaneDrive/Setup/SetupWindow.h"

#include "CorvaneDrive/Setup/DoneView.h"
#include "CorvaneDrive/Setup/NameAndCacheView.h"
#include "CorvaneDrive/Setup/PassphraseView.h"
#include "CorvaneDrive/Setup/RecoveryKitView.h"
#include "CorvaneDrive/Setup/SetupStatusArea.h"
#include "CorvaneDrive/Setup/StorageView.h"
#include "CorvaneDrive/Setup/TurnOnDriveView.h"
#include "CorvaneDrive/Setup/WelcomeView.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace CorvaneDrive {

using DriveCore::SetupState;
using Screen = SetupFlowPresenter::Screen;

namespace {

QWidget *initialFocus(SetupScreenView *screen)
{
    if (QWidget *field = screen->firstField())
        return field;
    return screen->defaultButton();
}

} // namespace

SetupWindow::SetupWindow(SetupContext context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_waiting(new QProgressBar(this)), m_content(new QWidget(this)),
      m_contentColumn(new QVBoxLayout(m_content)), m_status(new SetupStatusArea(m_content))
{
    setWindowTitle(SetupFlowPresenter::windowTitle);
    auto *frame = new QVBoxLayout(this);
    const int margin = SetupFlowPresenter::margin;
    frame->setContentsMargins(margin, margin, margin, margin);
    frame->setSpacing(0);
    m_waiting->setRange(0, 0);
    m_waiting->setTextVisible(false);
    frame->addWidget(m_waiting);
    frame->addWidget(m_content);
    m_contentColumn->setContentsMargins(0, 0, 0, 0);
    m_contentColumn->setSpacing(SetupFlowPresenter::routerSpacing);
    m_contentColumn->addWidget(m_status);
    m_content->hide();
    TopLevelWindow::closeWithKeyboard(this);
    TopLevelWindow::fitToContent(this, SetupFlowPresenter::windowWidth);
}

SetupWindow::~SetupWindow() = default;

std::optional<Screen> SetupWindow::shownScreen() const
{
    if (!m_shownStep)
        return std::nullopt;
    return SetupFlowPresenter::screen(*m_shownStep);
}

void SetupWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A spontaneous show is the desktop restoring a minimised window: the screen stays as it was.
    if (!event->spontaneous() && SetupFlowPresenter::needsFreshState(m_setup.get()))
        startFresh();
    // Centred the first time, at the size of the screen it opens on; afterwards it opens where
    // the user left it.
    if (!event->spontaneous() && !m_placed) {
        m_placed = true;
        TopLevelWindow::centre(this);
    }
}

void SetupWindow::closeEvent(QCloseEvent *event)
{
    // Escape, Ctrl+W and the window manager's close all come here.
    if (!m_closeAgreed && m_setup) {
        if (const std::optional<SetupFlowPresenter::LeaveQuestion> question =
                SetupFlowPresenter::leaveQuestion(*m_setup, SetupFlowPresenter::Leaving::close)) {
            event->ignore();
            askBeforeClosing(*question);
            return;
        }
    }
    m_closeAgreed = false;
    QWidget::closeEvent(event);
}

QMessageBox *SetupWindow::questionBox(const SetupFlowPresenter::LeaveQuestion &question, QWidget *parent)
{
    auto *box = new QMessageBox(QMessageBox::Warning, SetupFlowPresenter::windowTitle, question.text,
                                QMessageBox::NoButton, parent);
    box->setInformativeText(question.detail);
    QPushButton *stay = box->addButton(question.stayTitle, QMessageBox::RejectRole);
    box->addButton(question.leaveTitle, QMessageBox::DestructiveRole);
    box->setDefaultButton(stay);
    box->setEscapeButton(stay);
    return box;
}

void SetupWindow::askBeforeClosing(const SetupFlowPresenter::LeaveQuestion &question)
{
    if (m_closeQuestion) {
        m_closeQuestion->raise();
        m_closeQuestion->activateWindow();
        return;
    }
    QMessageBox *box = questionBox(question, this);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    const QPointer<QWidget> focus = focusWidget();
    connect(box, &QDialog::finished, this, [this, box, focus] {
        // Deleted later: a question asked before then is a new one.
        if (m_closeQuestion == box)
            m_closeQuestion.clear();
        if (box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole) {
            m_closeAgreed = true;
            close();
            return;
        }
        // The keyboard comes back to where it was: the window manager may leave it nowhere.
        TopLevelWindow::takeFocusBack(this, focus);
    });
    m_closeQuestion = box;
    box->open();
}

void SetupWindow::startFresh()
{
    // The screen of the old assistant goes first, then the assistant itself (its running work
    // ends without touching anything).
    dropScreen();
    m_shownStep.reset();
    m_setup = m_context.makeSetupState();
    m_showPassphrase = false;
    m_busy = false;
    connect(m_setup.get(), &SetupState::changed, this, &SetupWindow::render);
    m_waiting->hide();
    m_content->show();
    render();
}

void SetupWindow::render()
{
    if (!m_setup)
        return;
    if (m_shownStep != m_setup->step())
        showScreen();
    else
        m_screen->render();
    const SetupFlowPresenter::Status status = SetupFlowPresenter::status(*m_setup);
    m_status->render(status);
    // A screen reader reads the error with the field it is about.
    QWidget *field = status.kind == SetupFlowPresenter::Status::error ? m_screen->fieldForError(status.field) : nullptr;
    if (m_describedField && m_describedField != field)
        m_describedField->setAccessibleDescription(QString());
    if (field)
        field->setAccessibleDescription(status.text);
    m_describedField = field;

    // The status area has nothing to press while busy: disabling the screen stops every input.
    const bool busy = m_setup->isBusy();
    if (busy && !m_busy) {
        m_focusBeforeBusy = focusWidget();
        m_screen->setEnabled(false);
    } else if (!busy && m_busy) {
        m_screen->setEnabled(true);
        QWidget *target = m_focusBeforeBusy && m_screen->isAncestorOf(m_focusBeforeBusy) ? m_focusBeforeBusy.data()
                                                                                         : initialFocus(m_screen);
        if (target)
            target->setFocus();
    }
    // What had the focus may have gone with what the work changed (the kit's fields, once the
    // kit was read): the screen's first control takes it, so that it never rests on nothing seen.
    if (!busy) {
        QWidget *focus = focusWidget();
        if (!focus || !focus->isVisibleTo(this) || !focus->isEnabled())
            if (QWidget *target = initialFocus(m_screen))
                target->setFocus();
    }
    // A new error takes the focus to the field it names (the box to tick, the code that does not
    // read): a screen reader then reads the error with that field, and typing goes where it is needed.
    if (!field) {
        m_focusedErrorField = nullptr;
        m_focusedError.clear();
    } else if (!busy && (field != m_focusedErrorField || status.text != m_focusedError) && field->isEnabled()
               && field->isVisibleTo(this)) {
        m_focusedErrorField = field;
        m_focusedError = status.text;
        if (focusWidget() != field)
            field->setFocus(Qt::OtherFocusReason);
    }
    m_busy = busy;
    TopLevelWindow::refit(this);
}

void SetupWindow::dropScreen()
{
    if (!m_screen)
        return;
    // Hidden at once (which ends its own work); deleted once any signal of its own is over.
    m_screen->hide();
    m_contentColumn->removeWidget(m_screen);
    m_screen->deleteLater();
    m_screen = nullptr;
}

void SetupWindow::showScreen()
{
    dropScreen();
    SetupState &state = *m_setup;
    const DriveCore::SetupStep step = state.step();
    switch (SetupFlowPresenter::screen(step)) {
    case Screen::welcome:
        m_screen = new WelcomeView(state, m_content);
        break;
    case Screen::storage:
        m_screen = new StorageView(state, m_context, m_content);
        break;
    case Screen::newPassphrase:
        m_screen = new PassphraseView(state, false, m_showPassphrase, m_content);
        break;
    case Screen::existingPassphrase:
        m_screen = new PassphraseView(state, true, m_showPassphrase, m_content);
        break;
    case Screen::turnOnDrive:
        m_screen = new TurnOnDriveView(state, m_context, m_content);
        break;
    case Screen::nameAndCache:
        m_screen = new NameAndCacheView(state, m_content);
        break;
    case Screen::recoveryKit:
        m_screen = new RecoveryKitView(state, step.code, m_content);
        break;
    case Screen::done:
        m_screen = new DoneView(state, m_context, m_content);
        break;
    }
    m_shownStep = step;
    m_contentColumn->insertWidget(0, m_screen);
    m_screen->setEnabled(!state.isBusy());
    m_screen->show();
    UiStyle::setDefaultButton(this, m_screen->defaultButton());
    if (QWidget *focus = initialFocus(m_screen))
        focus->setFocus();
}

} // namespace CorvaneDrive
