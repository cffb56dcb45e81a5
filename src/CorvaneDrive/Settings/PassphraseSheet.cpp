/*
 * Runs a passphrase-checked step inside a settings sheet. The presenter struct holds the typed
 * text, the last error and the working flag, and render() copies that state onto the field,
 * buttons, alert line and indicator after each change. Typing feeds the presenter. confirm() marks
 * it working and starts run(), which awaits the action and then records either the failure or the
 * success, but only if the sheet still exists. On success the field is cleared and the subclass's
 * succeeded() takes over, usually calling leaveAsking() before it adds its own part.
 */
#include "CorvaneDrive/Settings/PassphraseSheet.h"

#include "CorvaneDrive/AlertLabel.h"
#include "CorvaneDrive/Settings/SettingsPresenter.h"
#include "CorvaneDrive/UiStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace CorvaneDrive {

void PassphraseSheetPresenter::succeeded()
{
    // Drops the typed text once the action has used it, so the sheet keeps no passphrase
    // afterwards.
    passphrase.clear();
    working = false;
}

void PassphraseSheetPresenter::failed(const std::exception_ptr &failure)
{
    // failureText turns the stored exception into the sentence the alert line shows. Clearing
    // working lets canConfirm() allow a second try.
    error = SettingsPresenter::failureText(failure);
    working = false;
}

PassphraseSheet::PassphraseSheet(const QString &title, const QStringList &prompts, const QString &confirmTitle,
                                 Action action, QWidget *parent)
    : SettingsSheet(title, PassphraseSheetPresenter::width, parent), m_action(std::move(action)),
      m_asking(new QWidget(this)), m_field(new QLineEdit(m_asking))
{
    // The prompts and the field share one widget, so leaveAsking() can hide them in a single step.
    auto *asking = new QVBoxLayout(m_asking);
    asking->setContentsMargins(0, 0, 0, 0);
    asking->setSpacing(spacing);
    for (const QString &prompt : prompts)
        asking->addWidget(UiStyle::wrappingLabel(prompt, m_asking));
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setPlaceholderText(PassphraseSheetPresenter::placeholder);
    m_field->setAccessibleName(PassphraseSheetPresenter::placeholder);
    asking->addWidget(m_field);
    column()->addWidget(m_asking);
    // The alert line sits under the field and starts hidden; render() shows it only while an error
    // is set.
    m_failure = addAlertLine();

    m_indicator = UiStyle::busyIndicator(this);
    buttonRow()->addWidget(m_indicator);
    m_cancel = addButton(SettingsPresenter::cancelTitle);
    m_confirm = addButton(confirmTitle);
    // Return presses the confirming button, but confirm() ignores it while canConfirm() is false,
    // for example on an empty field.
    setDefaultButton(m_confirm);
    // Cancel goes through the reject() override, so it has no effect while the action runs.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &PassphraseSheet::confirm);
    // textEdited fires only for the user's typing, not for render()'s setText, so this handler and
    // render() do not feed each other.
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_state.passphrase = text;
        render();
    });
    render();
}

void PassphraseSheet::showEvent(QShowEvent *event)
{
    SettingsSheet::showEvent(event);
    // Focus goes to the field only while the asking part is shown; after leaveAsking() the
    // subclass places focus itself.
    if (m_field->isVisibleTo(this))
        m_field->setFocus();
}

void PassphraseSheet::reject()
{
    // Escape and the window's close button wait for the action, as Cancel does.
    if (!m_state.working)
        SettingsSheet::reject();
}

void PassphraseSheet::leaveAsking()
{
    // Hiding m_asking also hides the field. The failure line, indicator and both buttons live
    // outside it and are hidden one by one.
    m_asking->hide();
    m_failure->hide();
    m_indicator->hide();
    m_cancel->hide();
    m_confirm->hide();
}

void PassphraseSheet::confirm()
{
    if (!m_state.canConfirm())
        return;
    // The sheet is set to working and rendered before the action starts, so the field and buttons
    // stay disabled for its whole run.
    m_state.working = true;
    render();
    // Not awaited. run() gets a QPointer and by-value copies of the action and text, so after a
    // suspension it touches the sheet only through the checked pointer.
    run(this, m_action, m_state.passphrase);
}

QCoro::Task<> PassphraseSheet::run(QPointer<PassphraseSheet> self, Action action, QString passphrase)
{
    QString result;
    std::exception_ptr failure;
    try {
        // Any exception, whether thrown at once or from the awaited task, is kept for failed().
        result = co_await action(std::move(passphrase));
    } catch (...) {
        failure = std::current_exception();
    }
    // A sheet closed meanwhile shows nothing more.
    if (!self)
        co_return;
    if (failure) {
        self->m_state.failed(failure);
        self->render();
        // Focus returns to the field so a corrected passphrase can be typed at once.
        self->m_field->setFocus();
        // Read out each time, also when a second try fails the same way.
        self->m_failure->announce();
        co_return;
    }
    // The state, field and widgets are reset before succeeded() runs, so the subclass starts from
    // a sheet that no longer holds the passphrase.
    self->m_state.succeeded();
    self->m_field->clear();
    self->render();
    self->succeeded(result);
}

void PassphraseSheet::render()
{
    // Comparing first stops setText from moving the cursor to the end on each keystroke when the
    // field already shows the text.
    if (m_field->text() != m_state.passphrase)
        m_field->setText(m_state.passphrase);
    m_field->setEnabled(!m_state.working);
    // The action runs on to its end once started (it may turn something on): the sheet stays.
    m_cancel->setEnabled(!m_state.working);
    m_confirm->setEnabled(m_state.canConfirm());
    // After leaveAsking(), the failure line and indicator stay hidden whatever the state holds.
    if (m_asking->isVisibleTo(this)) {
        m_failure->setAlertText(m_state.error.value_or(QString()));
        m_failure->setVisible(m_state.error.has_value());
        // A screen reader reads the failure with the field it is about.
        m_field->setAccessibleDescription(m_state.error.value_or(QString()));
        m_indicator->setVisible(m_state.working);
    }
}

} // namespace CorvaneDrive
