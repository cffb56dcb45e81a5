#include "CorvaneDrive/Settings/SignOutPresenter.h"

namespace CorvaneDrive {

using DriveCore::SignOut;

namespace {

// The force question that a step of a run under way offers, if any.
std::optional<SignOutPresenter::ForceKind> forceKind(const std::optional<DriveCore::SignOutStep> &step)
{
    if (!step)
        return std::nullopt;
    if (step->kind == DriveCore::SignOutStep::waitingForUploads)
        return SignOutPresenter::ForceKind::uploads;
    // A file being saved is cut by a forced stop and never reaches the drive.
    if (step->kind == DriveCore::SignOutStep::savingFiles)
        return SignOutPresenter::ForceKind::saving;
    if (step->kind == DriveCore::SignOutStep::finishingDeletes)
        return SignOutPresenter::ForceKind::deletes;
    return std::nullopt;
}

} // namespace

QString SignOutPresenter::ForceQuestion::title() const
{
    switch (kind) {
    case ForceKind::uploads:
        break;
    case ForceKind::saving:
        return SignOut::forceSavingTitle(count);
    case ForceKind::deletes:
        return SignOut::forceDeletesTitle;
    }
    return SignOut::forceTitle(count);
}

QString SignOutPresenter::ForceQuestion::body() const
{
    switch (kind) {
    case ForceKind::uploads:
        break;
    case ForceKind::saving:
        // Files closed and waiting to upload are deleted by the same answer: named with their count.
        if (uploads != 0)
            return SignOut::forceSavingBody(count) + QStringLiteral("\n\n") + SignOut::forceTitle(uploads) + u' '
                + SignOut::forceBody;
        return SignOut::forceSavingBody(count);
    case ForceKind::deletes:
        return SignOut::forceDeletesBody;
    }
    return SignOut::forceBody;
}

QString SignOutPresenter::ForceQuestion::confirmTitle() const
{
    // Only files not uploaded are deleted from this computer.
    const bool deletes = kind == ForceKind::uploads || (kind == ForceKind::saving && uploads != 0);
    return deletes ? SignOut::forceConfirmButton : SignOut::forceButton;
}

DriveCore::SignOutForce SignOutPresenter::ForceQuestion::consent() const
{
    using DriveCore::SignOutForce;
    // Asked about "some" files, the answer covers however many there are.
    const auto told = [](const std::optional<qint64> &files) {
        return files && *files >= 1 ? *files : SignOutForce::any;
    };
    switch (kind) {
    case ForceKind::uploads:
        return {.cut = 0, .discard = told(count)};
    case ForceKind::saving:
        return {.cut = told(count), .discard = uploads == 0 ? 0 : told(uploads)};
    case ForceKind::deletes:
        break;
    }
    return {};
}

QString SignOutPresenter::buttonTitle(Button button)
{
    switch (button) {
    case Button::cancel:
        return cancelTitle;
    case Button::close:
        return closeTitle;
    case Button::signOut:
        return signOutTitle;
    case Button::signOutAnyway:
        return SignOut::forceButton;
    case Button::cancelSignOut:
        break;
    }
    return cancelSignOutTitle;
}

std::optional<QString> SignOutPresenter::stepText(bool discardedFiles) const
{
    if (!m_lastStep)
        return std::nullopt;
    return m_lastStep->text(m_lastStep->kind == SignOutStep::done && discardedFiles);
}

QList<SignOutPresenter::Button> SignOutPresenter::buttons() const
{
    if (m_running) {
        if (forceKind(m_lastStep))
            return {Button::cancelSignOut, Button::signOutAnyway};
        return {};
    }
    if (m_lastStep && m_lastStep->kind == SignOutStep::done)
        return {Button::close};
    if (m_foundUnuploaded)
        return {Button::cancel, Button::signOutAnyway, Button::signOut};
    return {Button::cancel, Button::signOut};
}

int SignOutPresenter::begin()
{
    m_running = true;
    m_error.reset();
    m_foundUnuploaded = false;
    return ++m_run;
}

void SignOutPresenter::follow(const SignOutStep &step)
{
    m_lastStep = step;
}

void SignOutPresenter::finish(const std::optional<SignOutStep> &step)
{
    if (step)
        m_lastStep = step;
    m_running = false;
}

void SignOutPresenter::fail(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SignOut::UnuploadedFiles &refusal) {
        m_lastStep.reset();
        m_foundUnuploaded = true;
        m_error = refusal.message;
    } catch (const std::exception &other) {
        m_error = SignOut::failureText(other);
    } catch (...) {
        m_error = SignOut::failureText(std::runtime_error("Something went wrong"));
    }
    m_running = false;
}

SignOutPresenter::ForceQuestion SignOutPresenter::askForce(std::optional<qint64> waitingCount, bool pendingKnown) const
{
    // After a refusal the files are in the cache, not uploaded.
    const ForceKind kind = m_running ? forceKind(m_lastStep).value_or(ForceKind::uploads) : ForceKind::uploads;
    std::optional<qint64> uploads = 0;
    if (kind == ForceKind::saving && m_lastStep->uploads >= 1)
        uploads = pendingKnown ? std::optional(m_lastStep->uploads) : std::nullopt;
    return {.run = m_run,
            .running = m_running,
            .kind = kind,
            .count = waitingCount,
            .uploads = uploads,
            .step = m_running ? m_lastStep : std::nullopt};
}

bool SignOutPresenter::stillHolds(const ForceQuestion &question) const
{
    if (question.run != m_run || question.running != m_running)
        return false;
    return m_running ? forceKind(m_lastStep) && m_lastStep == question.step : m_foundUnuploaded;
}

bool SignOutPresenter::escapeCancelsRun() const
{
    return m_running && forceKind(m_lastStep).has_value();
}

SignOutPresenter::ForceAction SignOutPresenter::confirmForce(const ForceQuestion &question) const
{
    if (stillHolds(question))
        return m_running ? ForceAction::requestForce : ForceAction::startForced;
    return forceOffered() ? ForceAction::askAgain : ForceAction::nothing;
}

bool SignOutPresenter::forceOffered() const
{
    return m_running ? forceKind(m_lastStep).has_value() : m_foundUnuploaded;
}

} // namespace CorvaneDrive
