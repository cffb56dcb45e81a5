#pragma once

#include "DriveCore/keys/SignOut.h"

#include <QList>
#include <QStringList>
#include <QString>

#include <exception>
#include <optional>

namespace CorvaneDrive {

// The sign-out sheet's state and rules: which run it started and how that run ended, the step
// line, the buttons, and the "Sign Out Anyway" question. Toolkit-free; the sheet renders it and
// carries out what it decides on the model.
class SignOutPresenter {
public:
    using SignOutStep = DriveCore::SignOutStep;

    enum class Button {
        cancel, // "Cancel": closes the sheet (Escape)
        close, // "Close" once signed out (Return)
        signOut, // "Sign Out", destructive
        signOutAnyway, // asks the force question
        cancelSignOut, // stops the run under way
    };

    // What the force question is about.
    enum class ForceKind { uploads, saving, deletes };

    // The force question as it was asked: for which run and about what.
    struct ForceQuestion {
        int run = 0; // the run it was asked for
        bool running = false; // asked while that run was under way, or after it was refused
        ForceKind kind = ForceKind::uploads;
        std::optional<qint64> count; // files the run waited for, when known
        // With files being saved: files not uploaded besides, 0 for none, none when uncounted.
        std::optional<qint64> uploads = 0;
        // About files waiting to upload that the engine could not count.
        bool uncounted = false;
        // The files it is about by name, sorted; none: whichever its counts allow.
        std::optional<QStringList> files;
        std::optional<SignOutStep> step; // the step the run showed as it was asked

        QString title() const;
        QString body() const;
        QString confirmTitle() const;
        // What confirming it agrees to lose.
        DriveCore::SignOutForce consent() const;
        bool operator==(const ForceQuestion &) const = default;
    };

    // What confirming the question does now.
    enum class ForceAction {
        requestForce, // the run it was asked for goes on as forced
        startForced, // a forced run starts
        askAgain, // the situation changed: ask the question that fits now
        nothing, // nothing to force any more
    };

    static inline const QString title = QStringLiteral("Sign Out of This Computer");
    static inline const QString cancelTitle = QStringLiteral("Cancel");
    static inline const QString closeTitle = QStringLiteral("Close");
    static inline const QString signOutTitle = QStringLiteral("Sign Out");
    // The force question's window title: short, so that no window manager cuts it.
    static inline const QString questionTitle = signOutTitle;
    static inline const QString cancelSignOutTitle = QStringLiteral("Cancel Sign Out");
    // Why the question asked last no longer covers what the run waits for.
    static inline const QString moreSavingText =
        QStringLiteral("More files are being saved to the drive than when you were asked.");
    static inline const QString moreWaitingText =
        QStringLiteral("More files are waiting to upload than when you were asked.");
    static inline const QString savedOneText = QStringLiteral("The file being saved was closed since you were asked.");
    static inline const QString savedManyText =
        QStringLiteral("The files being saved were closed since you were asked.");
    static inline const QString uploadedText = QStringLiteral("The files finished uploading since you were asked.");
    static inline const QString notCountedText = QStringLiteral(
        "Your drive hasn't answered since you were asked, so the files waiting to upload can't be counted.");
    static constexpr int width = 420;

    static QString buttonTitle(Button button);

    bool running() const { return m_running; }
    const std::optional<SignOutStep> &lastStep() const { return m_lastStep; }
    const std::optional<QString> &error() const { return m_error; }
    // Why the run waits on more than the question asked last covered, once it does; none
    // otherwise.
    const std::optional<QString> &notice() const { return m_notice; }
    bool foundUnuploaded() const { return m_foundUnuploaded; }
    int run() const { return m_run; }

    // The step line under the confirmation text, or none.
    std::optional<QString> stepText(bool discardedFiles) const;
    QList<Button> buttons() const;
    // Escape and the window's close button work only while no run is under way.
    bool canDismiss() const { return !m_running; }
    // Escape cancels a run while it waits, as "Cancel Sign Out" does.
    bool escapeCancelsRun() const;

    // A run starts: its number.
    int begin();
    // The model published a step (its clearing at the end is not passed on).
    void follow(const SignOutStep &step);
    // The run returned: its last step, or none when the model started nothing.
    void finish(const std::optional<SignOutStep> &step);
    // The run threw.
    void fail(const std::exception_ptr &error);

    // The question "Sign Out Anyway" asks now, about what the run waits for or the refusal found.
    ForceQuestion askForce() const;
    // Whether `question`'s answer still covers what the run waits for: the same run, waiting on
    // the same kind of file, no more of them than it has seen since it was asked (a count that
    // rises again is a file it never saw) and none it did not name.
    bool stillHolds(const ForceQuestion &question) const;
    // What answering `question` agrees to lose now: what it named that is still there.
    DriveCore::SignOutForce agreement(const ForceQuestion &question) const;
    // The question shows; it is followed until the run passes it by (then `notice` says why), an
    // answer included. Declined, it is no longer followed.
    void asked(const ForceQuestion &question);
    void declined();
    // Confirming a question is acted on only while it still holds; a question about a run that
    // has since ended or moved on is asked again when forcing is still offered, and dropped
    // otherwise.
    ForceAction confirmForce(const ForceQuestion &question) const;

    // Why `asked` no longer covers the run's `now`.
    static QString passedByText(const ForceQuestion &asked, const SignOutStep &now);

private:
    bool forceOffered() const;

    bool m_running = false;
    std::optional<SignOutStep> m_lastStep;
    std::optional<QString> m_error;
    std::optional<QString> m_notice;
    // The question followed, and what of it the run has not passed by: the fewest files of each
    // count, and the files still named, seen since it was asked.
    struct Followed {
        ForceQuestion asked;
        ForceQuestion covering;
        bool passed = false; // the run waited on more than it covers: it holds no more
    };
    const ForceQuestion &covering(const ForceQuestion &question) const;
    std::optional<Followed> m_followed;
    bool m_foundUnuploaded = false;
    std::optional<QStringList> m_refusedFiles; // what the refusal found, by name
    int m_run = 0;
};

} // namespace CorvaneDrive
