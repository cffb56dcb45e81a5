/*
 * Turns a sign-out run's published steps and outcome into the sheet's state, and builds and checks
 * the "Sign Out Anyway" question. A run is numbered by begin, fed steps through follow, and ended
 * by finish or fail. askForce builds the question from the latest step or the refusal. Once asked
 * starts following it, each later step either narrows what it still covers or marks it passed by,
 * with a notice saying why. stillHolds and confirmForce decide whether a confirmed answer may be
 * acted on, and consent and agreement turn it into what the model may lose.
 */
#include "CorvaneDrive/Settings/SignOutPresenter.h"

#include <algorithm>
#include <iterator>

namespace CorvaneDrive {

using DriveCore::SignOut;

namespace {

// The force question that a step of a run under way offers, if any.
std::optional<SignOutPresenter::ForceKind> forceKind(const std::optional<DriveCore::SignOutStep> &step)
{
    // No step yet means no question is offered.
    if (!step)
        return std::nullopt;
    if (step->kind == DriveCore::SignOutStep::waitingForUploads)
        return SignOutPresenter::ForceKind::uploads;
    // A file being saved is cut by a forced stop and never reaches the drive.
    if (step->kind == DriveCore::SignOutStep::savingFiles)
        return SignOutPresenter::ForceKind::saving;
    if (step->kind == DriveCore::SignOutStep::finishingDeletes)
        return SignOutPresenter::ForceKind::deletes;
    // Any other step kind offers no question.
    return std::nullopt;
}

// The sorted names of both, or of the one known.
std::optional<QStringList> common(const std::optional<QStringList> &a, const std::optional<QStringList> &b)
{
    // One side unknown yields the other; both unknown stays none, meaning whichever files the
    // counts allow.
    if (!a || !b)
        return a ? a : b;
    QStringList both;
    // set_intersection needs both lists sorted, as ForceQuestion::files requires; e.g. {a,b,c} and
    // {b,c,d} give {b,c}.
    std::set_intersection(a->cbegin(), a->cend(), b->cbegin(), b->cend(), std::back_inserter(both));
    return both;
}

std::optional<qint64> fewest(const std::optional<qint64> &a, const std::optional<qint64> &b)
{
    if (!a || !b)
        return a ? a : b;
    return std::min(*a, *b);
}

// `question` narrowed to what the run still waits on at `now`, which it covers.
SignOutPresenter::ForceQuestion narrowed(SignOutPresenter::ForceQuestion question, const DriveCore::SignOutStep &now)
{
    using Kind = SignOutPresenter::ForceKind;
    // A deletes question carries no counts or names to narrow.
    if (question.kind == Kind::deletes)
        return question;
    question.files = common(question.files, now.files);
    if (question.kind == Kind::uploads) {
        if (now.counted) {
            // An uncounted question takes the first count it sees as its bound; after that only a
            // smaller count lowers it, so 4, then 2, then 3 keeps 2.
            question.count = question.uncounted ? now.count : fewest(question.count, now.count);
            question.uncounted = false;
        }
        return question;
    }
    // The saving count only falls the same way; the uploads besides narrow only on steps that
    // counted them, and a question without one takes the step's.
    question.count = fewest(question.count, now.count);
    if (now.counted)
        question.uploads = question.uploads ? fewest(question.uploads, now.uploads) : now.uploads;
    return question;
}

} // namespace

QString SignOutPresenter::ForceQuestion::title() const
{
    switch (kind) {
    case ForceKind::uploads:
        // A counted uploads question falls through to the shared title with its count.
        if (uncounted)
            return SignOut::forceUncountedTitle;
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
    // An uncounted uploads figure (none) also differs from 0, so it too adds the second paragraph,
    // worded as uncounted.
    case ForceKind::saving:
        // Files closed and waiting to upload are deleted by the same answer: named with their
        // count, or as what can't be counted.
        if (uploads != 0)
            return SignOut::forceSavingBody(count) + QStringLiteral("\n\n")
                + (uploads ? SignOut::forceTitle(uploads) : SignOut::forceUncountedTitle) + u' ' + SignOut::forceBody;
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
    // An uncounted uploads figure may be some files, so it also gets the deleting button.
    return deletes ? SignOut::forceConfirmButton : SignOut::forceButton;
}

DriveCore::SignOutForce SignOutPresenter::ForceQuestion::consent() const
{
    using DriveCore::SignOutForce;
    // Asked about "some" files, the answer covers however many there are.
    const auto told = [](const std::optional<qint64> &files) {
        // Zero or unknown becomes any: a count of 3 agrees to 3 files, no count to however many.
        return files && *files >= 1 ? *files : SignOutForce::any;
    };
    switch (kind) {
    case ForceKind::uploads:
        // Files waiting to upload are discarded, never cut.
        return {.cut = 0, .discard = uncounted ? SignOutForce::any : told(count), .files = files};
    case ForceKind::saving:
        // Files being saved are cut; the uploads besides are discarded unless known to be 0, an
        // unknown figure becoming any.
        return {.cut = told(count), .discard = uploads == 0 ? 0 : told(uploads), .files = files};
    case ForceKind::deletes:
        break;
    }
    // A deletes question agrees only to SignOutForce's defaults.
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
    // The discarded-files wording applies only to the finished step; earlier steps ignore the
    // flag.
    return m_lastStep->text(m_lastStep->kind == SignOutStep::done && discardedFiles);
}

QList<SignOutPresenter::Button> SignOutPresenter::buttons() const
{
    if (m_running) {
        // While running, buttons show only while the step offers a question; otherwise the row is
        // empty and canDismiss keeps the sheet open.
        if (forceKind(m_lastStep))
            return {Button::cancelSignOut, Button::signOutAnyway};
        return {};
    }
    // After a finished run only Close remains; after a refusal the force button joins the other
    // two.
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
    m_notice.reset();
    m_followed.reset();
    m_foundUnuploaded = false;
    m_refusedFiles.reset();
    // The number rises with every run, so a question from an earlier run never holds again.
    return ++m_run;
}

void SignOutPresenter::follow(const SignOutStep &step)
{
    // Stored even after the run ends, so stepText still shows it, and stored first because
    // stillHolds below reads it as the current step.
    m_lastStep = step;
    if (!m_running)
        return;
    if (!forceKind(step)) {
        // The run goes on to stop the drive: what was asked no longer matters.
        m_followed.reset();
        m_notice.reset();
    } else if (m_followed && !m_followed->passed) {
        // While the question holds, it keeps only what the new step shares with it; the first step
        // beyond it sets passed, which lasts until another question is asked or the step offers
        // none.
        if (stillHolds(m_followed->asked)) {
            m_followed->covering = narrowed(m_followed->covering, step);
        } else {
            m_notice = passedByText(m_followed->covering, step);
            m_followed->passed = true;
        }
    }
}

void SignOutPresenter::finish(const std::optional<SignOutStep> &step)
{
    // With no step, the previous one stays as the last shown.
    if (step)
        m_lastStep = step;
    m_running = false;
    m_followed.reset();
    m_notice.reset();
}

void SignOutPresenter::fail(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SignOut::UnuploadedFiles &refusal) {
        // A refusal drops the step line, and its names feed the question askForce builds once the
        // run is over.
        m_lastStep.reset();
        m_foundUnuploaded = true;
        m_refusedFiles = refusal.files;
        m_error = refusal.message;
    } catch (const std::exception &other) {
        m_error = SignOut::failureText(other);
    } catch (...) {
        m_error = SignOut::failureText(std::runtime_error("Something went wrong"));
    }
    // However it failed, the run is over and no question is followed any more.
    m_running = false;
    m_followed.reset();
    m_notice.reset();
}

SignOutPresenter::ForceQuestion SignOutPresenter::askForce() const
{
    if (!m_running) {
        // After a refusal the files are in the cache, not uploaded: some, as the refusal found them.
        return {.run = m_run, .running = false, .kind = ForceKind::uploads, .count = std::nullopt,
                .files = m_refusedFiles};
    }
    // Before any step the question defaults to uploads, with nothing counted or named.
    const ForceKind kind = forceKind(m_lastStep).value_or(ForceKind::uploads);
    ForceQuestion question{.run = m_run, .running = true, .kind = kind, .step = m_lastStep};
    if (!m_lastStep || kind == ForceKind::deletes)
        return question;
    question.files = m_lastStep->files;
    question.count = m_lastStep->count;
    if (kind == ForceKind::uploads) {
        // Uncounted waiting files drop the count, so consent agrees to any.
        question.uncounted = !m_lastStep->counted;
        if (question.uncounted)
            question.count.reset();
    } else if (!m_lastStep->counted) {
        // Without a counted step, uploads stays none, which body words as uncounted and consent
        // treats as any.
        question.uploads.reset();
    } else {
        question.uploads = m_lastStep->uploads;
    }
    return question;
}

bool SignOutPresenter::stillHolds(const ForceQuestion &question) const
{
    // A question from another run, or asked while running and checked after the end (or the
    // reverse), never holds.
    if (question.run != m_run || question.running != m_running)
        return false;
    // After the run, a question holds as long as the refusal stands.
    if (!m_running)
        return m_foundUnuploaded;
    if (forceKind(m_lastStep) != question.kind)
        return false;
    // Once passed by, a question stays dead even if the counts fall back.
    if (m_followed && m_followed->asked == question && m_followed->passed)
        return false;
    // Fewer files of the same kind are still covered by the answer; one it did not name is not.
    const SignOutStep &now = *m_lastStep;
    // Checked against the narrowed copy, so a count that fell and then rose again exceeds what was
    // agreed.
    const DriveCore::SignOutForce agreed = agreement(question);
    switch (question.kind) {
    case ForceKind::uploads:
        // Nothing is cut; the waiting files are passed as discarded, or as none when the step is
        // uncounted.
        return agreed.covers(0, now.counted ? std::optional(now.count) : std::nullopt, now.files);
    case ForceKind::saving:
        return agreed.covers(now.count, now.counted ? std::optional(now.uploads) : std::nullopt, now.files);
    case ForceKind::deletes:
        break;
    }
    // A deletes question holds as long as the run still waits on deletes.
    return true;
}

DriveCore::SignOutForce SignOutPresenter::agreement(const ForceQuestion &question) const
{
    return covering(question).consent();
}

const SignOutPresenter::ForceQuestion &SignOutPresenter::covering(const ForceQuestion &question) const
{
    // Only the question being followed has a narrowed copy; any other is judged as asked.
    return m_followed && m_followed->asked == question ? m_followed->covering : question;
}

void SignOutPresenter::asked(const ForceQuestion &question)
{
    m_followed = Followed{question, question};
    m_notice.reset();
}

void SignOutPresenter::declined()
{
    m_followed.reset();
}

QString SignOutPresenter::passedByText(const ForceQuestion &asked, const SignOutStep &now)
{
    switch (now.kind) {
    case SignOutStep::savingFiles:
        return moreSavingText;
    case SignOutStep::waitingForUploads:
        if (!now.counted)
            return notCountedText;
        // A saving question passed by a waiting step means the saving files were closed; the
        // wording follows how many it named.
        if (asked.kind == ForceKind::saving)
            return asked.count == 1 ? savedOneText : savedManyText;
        return moreWaitingText;
    default:
        break;
    }
    // A deletes step that passes a question means the files it waited on finished uploading.
    return uploadedText;
}

bool SignOutPresenter::escapeCancelsRun() const
{
    return m_running && forceKind(m_lastStep).has_value();
}

SignOutPresenter::ForceAction SignOutPresenter::confirmForce(const ForceQuestion &question) const
{
    // A holding answer goes to the run under way, or starts a forced run after a refusal.
    if (stillHolds(question))
        return m_running ? ForceAction::requestForce : ForceAction::startForced;
    return forceOffered() ? ForceAction::askAgain : ForceAction::nothing;
}

bool SignOutPresenter::forceOffered() const
{
    return m_running ? forceKind(m_lastStep).has_value() : m_foundUnuploaded;
}

} // namespace CorvaneDrive
