#pragma once

#include "CorvaneDrive/Setup/SetupContext.h"
#include "CorvaneDrive/Setup/SetupFlowPresenter.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QProgressBar;
class QVBoxLayout;

namespace CorvaneDrive {

class SetupScreenView;
class SetupStatusArea;

// The first-run setup window ("Set up Ovra"): the screen of the assistant's current step with
// the status area under it, 540 wide and as tall as they need. It holds one assistant from the
// context; showing the window makes a new one when it has none or the last one finished, and
// keeps one part-way through. While a step runs, the screen takes no input. Closed while the drive
// is made but its Recovery Kit not yet saved, it asks first, in a sheet of its own.
class SetupWindow : public QWidget {
    Q_OBJECT
public:
    explicit SetupWindow(SetupContext context, QWidget *parent = nullptr);
    ~SetupWindow() override;

    DriveCore::SetupState *setup() const { return m_setup.get(); }
    // The screen shown, or none before the window was first shown.
    SetupScreenView *screen() const { return m_screen; }
    std::optional<SetupFlowPresenter::Screen> shownScreen() const;
    SetupStatusArea *statusArea() const { return m_status; }
    // The question asked before closing, while it shows.
    QMessageBox *closeQuestion() const { return m_closeQuestion; }

    // The question before leaving as a message box over `parent`, not yet shown: the leaving
    // button has the destructive role, the staying one is the default and answers Escape.
    static QMessageBox *questionBox(const SetupFlowPresenter::LeaveQuestion &question, QWidget *parent);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void askBeforeClosing(const SetupFlowPresenter::LeaveQuestion &question);
    void startFresh();
    void render();
    void showScreen();
    void dropScreen();

    SetupContext m_context;
    std::unique_ptr<DriveCore::SetupState> m_setup;
    bool m_showPassphrase = false;
    QProgressBar *m_waiting;
    QWidget *m_content;
    QVBoxLayout *m_contentColumn;
    SetupScreenView *m_screen = nullptr;
    std::optional<DriveCore::SetupStep> m_shownStep;
    SetupStatusArea *m_status;
    bool m_busy = false;
    bool m_placed = false;
    QPointer<QWidget> m_focusBeforeBusy;
    QPointer<QWidget> m_describedField;
    // The error that last took the focus to its field, so that it takes it only once.
    QPointer<QWidget> m_focusedErrorField;
    QString m_focusedError;
    QPointer<QMessageBox> m_closeQuestion;
    // The person answered the question with "Close Anyway": the next close goes through.
    bool m_closeAgreed = false;
};

} // namespace CorvaneDrive
