#include "CorvaneDrive/Settings/SignOutSheet.h"

#include "CorvaneDrive/AlertLabel.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"
#include "DriveCore/model/AppModel.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace CorvaneDrive {

using Button = SignOutPresenter::Button;

SignOutSheet::SignOutSheet(DriveCore::AppModel &model, QWidget *parent)
    : SettingsSheet(SignOutPresenter::title, SignOutPresenter::width, parent), m_model(&model),
      m_stepRow(new QWidget(this)), m_spinner(UiStyle::busyIndicator(m_stepRow)), m_step(new AlertLabel(m_stepRow))
{
    column()->addWidget(UiStyle::wrappingLabel(DriveCore::SignOut::confirmText, this));
    auto *step = new QHBoxLayout(m_stepRow);
    step->setContentsMargins(0, 0, 0, 0);
    step->addWidget(m_spinner, 0, Qt::AlignTop);
    step->addWidget(m_step, 1);
    column()->addWidget(m_stepRow);
    m_failure = addAlertLine();

    for (const Button kind :
         {Button::cancelSignOut, Button::cancel, Button::signOutAnyway, Button::signOut, Button::close}) {
        QPushButton *button = addButton(SignOutPresenter::buttonTitle(kind));
        button->hide();
        connect(button, &QPushButton::clicked, this, [this, kind] { pressed(kind); });
        m_buttons.append({kind, button});
    }
    // The run's steps as the model publishes them; the clearing at its end keeps the last one.
    connect(&model, &DriveCore::AppModel::signOutStepChanged, this, [this] {
        if (m_model && m_model->signOutStep()) {
            const std::optional<QString> notice = m_state.notice();
            m_state.follow(*m_model->signOutStep());
            render();
            dropQuestionPassedBy();
            // Said as it changes: a line already showing is read out again only when asked to.
            if (m_state.notice() && m_state.notice() != notice && m_failure->isVisibleTo(this))
                m_failure->announce();
        }
    });
    connect(&model, &DriveCore::AppModel::signOutDiscardedFilesChanged, this, &SignOutSheet::render);
    render();
}

QList<QPushButton *> SignOutSheet::shownButtons() const
{
    QList<QPushButton *> shown;
    for (const Button kind : m_state.buttons())
        shown << button(kind);
    return shown;
}

QPushButton *SignOutSheet::button(Button kind) const
{
    for (const auto &[each, button] : m_buttons)
        if (each == kind)
            return button;
    return nullptr;
}

void SignOutSheet::reject()
{
    // Escape and the window's close button wait for the run to end.
    if (m_state.canDismiss())
        SettingsSheet::reject();
}

void SignOutSheet::keyPressEvent(QKeyEvent *event)
{
    // While the run waits, Escape cancels it, as "Cancel Sign Out" does.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_state.escapeCancelsRun()) {
        pressed(Button::cancelSignOut);
        return;
    }
    SettingsSheet::keyPressEvent(event);
}

void SignOutSheet::render()
{
    const std::optional<QString> step = m_state.stepText(m_model && m_model->signOutDiscardedFiles());
    // The text is in place before the line shows: a screen reader reads it as it appears.
    m_step->setAlertText(step.value_or(QString()));
    m_stepRow->setVisible(step.has_value());
    m_spinner->setVisible(m_state.running());
    // A failure once the run has ended; while it runs, why it waits on more than was asked.
    const std::optional<QString> failure = m_state.error() ? m_state.error() : m_state.notice();
    m_failure->setAlertText(failure.value_or(QString()));
    m_failure->setVisible(failure.has_value());

    const QList<Button> shown = m_state.buttons();
    // The row follows the table's order: rebuild it only when the set changes.
    QHBoxLayout *row = buttonRow();
    for (const Button kind : shown) {
        QPushButton *each = button(kind);
        row->removeWidget(each);
        row->addWidget(each);
    }
    QPushButton *preferred = nullptr;
    // The new buttons show before the old ones hide: a focused button that hides hands the focus
    // on to the next one that shows, and with none it would keep it, hidden.
    for (const auto &[kind, each] : m_buttons) {
        if (shown.contains(kind))
            each->show();
        if (shown.contains(kind) && kind == Button::close)
            preferred = each;
    }
    for (const auto &[kind, each] : m_buttons)
        if (!shown.contains(kind))
            each->hide();
    // "Sign Out" is destructive: never the default, so Return presses it only while it has the
    // focus; "Close" is the default once signed out.
    setDefaultButton(preferred);
    QWidget *focus = focusWidget();
    QPushButton *first = shown.isEmpty() ? nullptr : button(shown.constFirst());
    if (QPushButton *next = preferred ? preferred : first;
        next && (!focus || !focus->isVisibleTo(this) || !focus->isEnabled()))
        next->setFocus(Qt::OtherFocusReason);
}

void SignOutSheet::dropQuestionPassedBy()
{
    // A question about files that have since closed or uploaded, or about a run that has ended,
    // would ask to give up what is no longer there.
    if (m_question && !m_state.stillHolds(m_asked))
        m_question->reject();
}

void SignOutSheet::ended()
{
    // The outcome takes the question's place.
    dropQuestionPassedBy();
    render();
    // The result is read out where it shows, and Close, which Return presses, takes the focus.
    if (QPushButton *close = button(Button::close); close && close->isVisibleTo(this))
        close->setFocus(Qt::OtherFocusReason);
    AlertLabel *result = m_failure->isVisibleTo(this) ? m_failure : m_step;
    if (result->isVisibleTo(this))
        result->announce();
}

void SignOutSheet::pressed(Button kind)
{
    switch (kind) {
    case Button::cancel:
    case Button::close:
        SettingsSheet::reject();
        return;
    case Button::signOut:
        startRun(std::nullopt);
        return;
    case Button::signOutAnyway:
        askForce();
        return;
    case Button::cancelSignOut:
        if (m_model)
            m_model->cancelSignOut();
        return;
    }
}

void SignOutSheet::askForce()
{
    if (m_question || !m_model)
        return;
    const SignOutPresenter::ForceQuestion question = m_state.askForce();
    auto *alert = new QMessageBox(QMessageBox::Warning, SignOutPresenter::questionTitle, question.title(),
                                  QMessageBox::NoButton, this);
    alert->setInformativeText(question.body());
    alert->setWindowModality(Qt::WindowModal);
    QPushButton *cancel = alert->addButton(SignOutPresenter::cancelTitle, QMessageBox::RejectRole);
    QPushButton *confirm = alert->addButton(question.confirmTitle(), QMessageBox::DestructiveRole);
    // The safe answer takes Return.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::buttonClicked, this, [this, confirm, question](QAbstractButton *clicked) {
        if (clicked == confirm)
            confirmForce(question);
    });
    // However the question closes, the keyboard comes back to the sheet: the window manager may
    // hand it to Settings, which the sheet blocks, where no key does anything.
    connect(alert, &QDialog::finished, this, [this, alert, confirm] {
        // However it was declined, what it asked is no longer followed.
        if (alert->clickedButton() != confirm)
            m_state.declined();
        // Deleted later: a question asked before then is a new one.
        if (m_question == alert)
            m_question.clear();
        QPushButton *anyway = button(Button::signOutAnyway);
        TopLevelWindow::takeFocusBack(this, anyway->isVisibleTo(this) ? anyway : nullptr);
    });
    m_question = alert;
    m_asked = question;
    m_state.asked(question);
    // A reason given for the question before is answered by this one.
    render();
    alert->open();
}

void SignOutSheet::confirmForce(const SignOutPresenter::ForceQuestion &question)
{
    switch (m_state.confirmForce(question)) {
    case SignOutPresenter::ForceAction::requestForce:
        if (m_model)
            m_model->requestForceSignOut(m_state.agreement(question));
        return;
    case SignOutPresenter::ForceAction::startForced:
        startRun(question.consent());
        return;
    case SignOutPresenter::ForceAction::askAgain:
        // The question closes after this; the fitting one opens next.
        m_question.clear();
        QMetaObject::invokeMethod(this, &SignOutSheet::askForce, Qt::QueuedConnection);
        return;
    case SignOutPresenter::ForceAction::nothing:
        return;
    }
}

void SignOutSheet::startRun(std::optional<DriveCore::SignOutForce> agreed)
{
    if (!m_model || m_state.running())
        return;
    m_state.begin();
    render();
    running(this, m_model, std::move(agreed));
}

QCoro::Task<> SignOutSheet::running(QPointer<SignOutSheet> self, QPointer<DriveCore::AppModel> model,
                                    std::optional<DriveCore::SignOutForce> agreed)
{
    std::optional<DriveCore::SignOutStep> last;
    std::exception_ptr failure;
    try {
        if (!model)
            throw DriveCore::OwnerGone();
        last = co_await model->signOut(std::move(agreed));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        self->m_state.fail(failure);
    else
        self->m_state.finish(last);
    self->ended();
}

} // namespace CorvaneDrive
