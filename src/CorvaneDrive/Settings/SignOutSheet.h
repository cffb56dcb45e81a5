#pragma once

#include "CorvaneDrive/Settings/SettingsSheet.h"
#include "CorvaneDrive/Settings/SignOutPresenter.h"

#include "DriveCore/model/AppModel.h"

#include <QCoroTask>
#include <QList>
#include <QMessageBox>
#include <QPointer>

class QProgressBar;

namespace CorvaneDrive {

// "Sign Out of This Computer…": confirms, runs the model's sign-out, follows its steps, lets the user
// cancel or force it while it waits, and shows how it ended. Cannot be closed while a run it
// started is under way.
class SignOutSheet : public SettingsSheet {
    Q_OBJECT
public:
    explicit SignOutSheet(DriveCore::AppModel &model, QWidget *parent = nullptr);

    const SignOutPresenter &state() const { return m_state; }
    // The run's step and, at its end, its result: read out as it ends.
    AlertLabel *stepLine() const { return m_step; }
    // A failure once the run has ended; while it runs, why it waits on more than was asked.
    AlertLabel *failureLine() const { return m_failure; }
    // The buttons shown now, left to right.
    QList<QPushButton *> shownButtons() const;
    QPushButton *button(SignOutPresenter::Button button) const;
    // The force question while it is open.
    QMessageBox *forceQuestion() const { return m_question; }

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void render();
    // A run ended: its result shows, is read out, and Close takes the focus.
    void ended();
    void pressed(SignOutPresenter::Button button);
    void askForce();
    // Closes the question once what it asks about has moved on.
    void dropQuestionPassedBy();
    void confirmForce(const SignOutPresenter::ForceQuestion &question);
    // Not forced, or forced from the start with what the person agreed to lose.
    void startRun(std::optional<DriveCore::SignOutForce> agreed);
    static QCoro::Task<> running(QPointer<SignOutSheet> self, QPointer<DriveCore::AppModel> model,
                                 std::optional<DriveCore::SignOutForce> agreed);

    QPointer<DriveCore::AppModel> m_model;
    SignOutPresenter m_state;
    QWidget *m_stepRow;
    QProgressBar *m_spinner;
    AlertLabel *m_step;
    AlertLabel *m_failure;
    QList<std::pair<SignOutPresenter::Button, QPushButton *>> m_buttons;
    QPointer<QMessageBox> m_question;
    SignOutPresenter::ForceQuestion m_asked; // what the open question asks about
};

} // namespace CorvaneDrive
