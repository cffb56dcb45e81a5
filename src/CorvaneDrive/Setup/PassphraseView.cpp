/*
 * Builds one of two passphrase screens over one SetupState. For an existing drive it is a single
 * masked field. For a new drive it adds a confirmation field, Generate, a Show toggle, Copy, a
 * write-it-down note and the must-tick box with a wrapping label. Edits go into the assistant
 * through the controls' signals, and render pushes the assistant's values and the shared show flag
 * back into the controls and the footer. The show flag is a reference to a bool the caller keeps,
 * so a view built later starts with the same choice.
 */
#include "CorvaneDrive/Setup/PassphraseView.h"

#include "CorvaneDrive/Binding.h"
#include "CorvaneDrive/Setup/PassphrasePresenter.h"
#include "CorvaneDrive/Setup/SetupFlowPresenter.h"
#include "CorvaneDrive/Setup/SetupFooter.h"
#include "CorvaneDrive/UiStyle.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace CorvaneDrive {

using DriveCore::SetupState;

PassphraseView::PassphraseView(SetupState &state, bool existing, bool &showPassphrase, QWidget *parent)
    : SetupScreenView(parent), m_state(&state), m_existing(existing), m_showPassphrase(showPassphrase)
{
    QVBoxLayout *column = startColumn(SetupFlowPresenter::screenSpacing,
                                      existing ? PassphrasePresenter::existingTitle : PassphrasePresenter::newTitle);
    column->addWidget(
        UiStyle::wrappingLabel(existing ? PassphrasePresenter::existingIntro : PassphrasePresenter::newIntro(), this));

    m_passphrase = new QLineEdit(this);
    m_passphrase->setPlaceholderText(PassphrasePresenter::passphrasePlaceholder);
    // The placeholder goes as soon as something is typed; the name stays.
    m_passphrase->setAccessibleName(PassphrasePresenter::passphrasePlaceholder);
    column->addWidget(m_passphrase);
    // textEdited is emitted only for edits by the user, not when the text is set from code, so
    // render writing the field back does not reach setPassphrase again.
    connect(m_passphrase, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_state)
            m_state->setPassphrase(text);
    });

    // An existing passphrase is masked here once and for all: render skips the echo-mode branch
    // when m_existing is set.
    if (existing) {
        m_passphrase->setEchoMode(QLineEdit::Password);
    } else {
        // On a new drive both fields use a fixed-width font, and render sets their echo mode from
        // the show flag.
        UiStyle::monospaced(m_passphrase);
        m_confirm = new QLineEdit(this);
        m_confirm->setPlaceholderText(PassphrasePresenter::confirmPlaceholder);
        m_confirm->setAccessibleName(PassphrasePresenter::confirmPlaceholder);
        UiStyle::monospaced(m_confirm);
        column->addWidget(m_confirm);
        connect(m_confirm, &QLineEdit::textEdited, this, [this](const QString &text) {
            if (m_state)
                m_state->setConfirmPassphrase(text);
        });

        auto *row = new QHBoxLayout;
        m_generate = new QPushButton(PassphrasePresenter::generateTitle, this);
        m_show = new QCheckBox(PassphrasePresenter::showTitle, this);
        m_copy = new QPushButton(PassphrasePresenter::copyTitle, this);
        row->addWidget(m_generate);
        row->addWidget(m_show);
        row->addStretch(1);
        row->addWidget(m_copy);
        column->addLayout(row);
        connect(m_generate, &QPushButton::clicked, this, [this] {
            if (!m_state)
                return;
            m_state->generate();
            // Shown, so that it can be read and written down.
            m_showPassphrase = true;
            // The flag lives outside the assistant, so render is called here to unmask both fields
            // at once.
            render();
        });
        connect(m_show, &QCheckBox::toggled, this, [this](bool on) {
            // The show flag is not part of the assistant, so no change of the assistant redraws
            // it; render is called by hand.
            m_showPassphrase = on;
            render();
        });
        connect(m_copy, &QPushButton::clicked, this, [this] {
            // Copies the assistant's passphrase as it is, masked or not; whether the button shows
            // at all is decided in render.
            if (m_state)
                QGuiApplication::clipboard()->setText(m_state->passphrase());
        });

        QLabel *writeItDown = UiStyle::wrappingLabel(PassphrasePresenter::writeItDownText, this);
        UiStyle::secondary(writeItDown);
        column->addWidget(writeItDown);

        // A check box's own text cannot wrap: the sentence is a label beside the box, and a
        // click on it ticks the box as a click on the box's text would.
        auto *tick = new QHBoxLayout;
        m_acknowledged = new QCheckBox(this);
        m_acknowledged->setAccessibleName(SetupState::mustTickText);
        m_acknowledgedLabel = UiStyle::wrappingLabel(SetupState::mustTickText, this);
        UiStyle::headline(m_acknowledgedLabel);
        m_acknowledgedLabel->setBuddy(m_acknowledged);
        // This view filters the label's events; eventFilter turns a left click on the label into a
        // click on the box.
        m_acknowledgedLabel->installEventFilter(this);
        tick->addWidget(m_acknowledged, 0, Qt::AlignTop);
        tick->addWidget(m_acknowledgedLabel, 1);
        column->addLayout(tick);
        connect(m_acknowledged, &QCheckBox::toggled, this, [this](bool on) {
            if (m_state)
                m_state->setAcknowledged(on);
        });
    }

    // The footer gets the same assistant and is redrawn at the end of each render.
    m_footer = new SetupFooter(state, this);
    column->addWidget(m_footer);
    render();
}

// On an existing drive only the passphrase field and the footer are updated, since the other
// controls were never made and stay null.
void PassphraseView::render()
{
    if (!m_state)
        return;
    const SetupState &state = *m_state;
    Binding::show(m_passphrase, state.passphrase());
    if (!m_existing) {
        // Example: with the flag true both fields use Normal and read in clear; with it false both
        // are masked, so the two always match.
        const QLineEdit::EchoMode mode = m_showPassphrase ? QLineEdit::Normal : QLineEdit::Password;
        m_passphrase->setEchoMode(mode);
        m_confirm->setEchoMode(mode);
        Binding::show(m_confirm, state.confirmPassphrase());
        Binding::show(m_show, m_showPassphrase);
        // Copy shows or hides with each render, depending on the assistant and the show flag.
        m_copy->setVisible(PassphrasePresenter::showsCopy(state, m_showPassphrase));
        Binding::show(m_acknowledged, state.acknowledged());
    }
    m_footer->render();
}

// Acts only on a left-button release inside the label while the box is enabled. Focus moves to the
// box, click() toggles it and emits toggled, and returning true keeps the label from handling the
// release itself. A release dragged outside the label, a disabled box and every other event go to
// the base filter.
bool PassphraseView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_acknowledgedLabel && event->type() == QEvent::MouseButtonRelease && m_acknowledged->isEnabled()
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton
        && m_acknowledgedLabel->rect().contains(static_cast<QMouseEvent *>(event)->position().toPoint())) {
        m_acknowledged->setFocus(Qt::MouseFocusReason);
        m_acknowledged->click();
        return true;
    }
    return SetupScreenView::eventFilter(watched, event);
}

// Maps an error's field to the control it is about. Kit fields and none are not on this screen and
// give nullptr. On an existing drive m_confirm and m_acknowledged are null, so those fields give
// nullptr too.
QWidget *PassphraseView::fieldForError(DriveCore::SetupMessage::Field field) const
{
    using Field = DriveCore::SetupMessage::Field;
    switch (field) {
    case Field::passphrase:
        return m_passphrase;
    case Field::confirmPassphrase:
        return m_confirm;
    case Field::acknowledged:
        return m_acknowledged;
    case Field::none:
    case Field::recoveryKitCode:
    case Field::recoveryKitPassphrase:
        break;
    }
    return nullptr;
}

// Return presses the footer's primary button.
QPushButton *PassphraseView::defaultButton() const
{
    return m_footer->primaryButton();
}

QWidget *PassphraseView::firstField() const
{
    // Focus starts in the passphrase field on both kinds of screen.
    return m_passphrase;
}

} // namespace CorvaneDrive
