/*
 * Maps the assistant's step and state to what the setup window shows: the screen, the status area,
 * the bottom button row and the question asked before leaving. It also runs the primary button's
 * action. Each function reads the state passed in and keeps nothing, so the window can call them
 * on every change.
 */
#include "CorvaneDrive/Setup/SetupFlowPresenter.h"

#include "CorvaneDrive/Setup/NameAndCachePresenter.h"
#include "CorvaneDrive/Setup/StoragePresenter.h"

namespace CorvaneDrive {

using DriveCore::SetupState;
using DriveCore::SetupStep;

SetupFlowPresenter::Screen SetupFlowPresenter::screen(const SetupStep &step)
{
    switch (step.kind) {
    case SetupStep::welcome:
        return Screen::welcome;
    case SetupStep::storage:
        return Screen::storage;
    case SetupStep::passphrase:
        // One passphrase step becomes two screens; existing picks the one where the passphrase is
        // only typed.
        return step.existing ? Screen::existingPassphrase : Screen::newPassphrase;
    case SetupStep::turnOnDrive:
        return Screen::turnOnDrive;
    case SetupStep::nameAndCache:
        return Screen::nameAndCache;
    case SetupStep::recoveryKit:
        return Screen::recoveryKit;
    case SetupStep::done:
        return Screen::done;
    }
    // Reached only for a kind outside the enum, which falls back to the first screen.
    return Screen::welcome;
}

bool SetupFlowPresenter::needsFreshState(const SetupState *state)
{
    return !state || state->step().kind == SetupStep::done;
}

SetupFlowPresenter::Status SetupFlowPresenter::status(const SetupState &state)
{
    // Busy wins, so an error left over from before the running step stays hidden until the step
    // ends.
    if (state.busyText())
        return {Status::busy, *state.busyText(), std::nullopt};
    if (const std::optional<DriveCore::SetupMessage> &error = state.error()) {
        // A failure to open the pasted kit is about the kit's fields: it goes with them.
        using Field = DriveCore::SetupMessage::Field;
        const bool aboutKit = error->field == Field::recoveryKitCode || error->field == Field::recoveryKitPassphrase;
        // Example: a kit-code error while the storage entry is manual gives no status here, so the
        // error shows with the kit's fields. The same error with another entry, or an error about
        // any other field, shows in the status area.
        if (!(aboutKit && state.storageEntry() == SetupState::StorageEntry::manual))
            return {Status::error, error->text, error->details, error->field};
    }
    return {};
}

std::optional<SetupFlowPresenter::Footer> SetupFlowPresenter::footer(const SetupState &state)
{
    const bool back = state.canGoBack();
    switch (screen(state.step())) {
    case Screen::storage:
        // Storage has two footers. One opens a pasted kit and is enabled only when both the code
        // and its passphrase are non-empty; the other tests the storage and is always enabled.
        if (StoragePresenter::face(state).body == StoragePresenter::Body::recoveryKit) {
            return Footer{StoragePresenter::openKitTitle,
                          !state.recoveryKitCode().isEmpty() && !state.recoveryKitPassphrase().isEmpty(), back,
                          PrimaryAction::applyRecoveryKit};
        }
        return Footer{StoragePresenter::testTitle, true, back, PrimaryAction::next};
    case Screen::existingPassphrase:
        // Not trimmed: a blank counts as typed and is checked against the bucket.
        return Footer{continueTitle, !state.passphrase().isEmpty(), back, PrimaryAction::next};
    case Screen::newPassphrase:
    case Screen::turnOnDrive:
        return Footer{continueTitle, true, back, PrimaryAction::next};
    case Screen::nameAndCache:
        return Footer{NameAndCachePresenter::finishTitle, true, back, PrimaryAction::next};
    case Screen::welcome:
    case Screen::recoveryKit:
    case Screen::done:
        break;
    }
    return std::nullopt;
}

std::optional<SetupFlowPresenter::LeaveQuestion> SetupFlowPresenter::leaveQuestion(const SetupState &state, Leaving how)
{
    // Nothing is asked unless the assistant says the kit is still owed.
    if (!state.recoveryKitOwed())
        return std::nullopt;
    if (how == Leaving::quit)
        return LeaveQuestion{quitWithoutKitText, withoutKitDetail, quitAnywayTitle, cancelTitle};
    return LeaveQuestion{closeWithoutKitText, withoutKitDetail, closeAnywayTitle, cancelTitle};
}

QCoro::Task<> SetupFlowPresenter::runPrimary(SetupState &state, PrimaryAction action)
{
    if (action == PrimaryAction::applyRecoveryKit)
        co_await state.applyRecoveryKit(); // its result shows in the state itself
    else
        co_await state.next();
}

} // namespace CorvaneDrive
