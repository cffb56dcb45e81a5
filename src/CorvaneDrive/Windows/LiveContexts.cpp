// The windows wired to the application's one model.
#include "CorvaneDrive/Windows/ConflictPresenter.h"
#include "CorvaneDrive/Windows/CopyAllPresenter.h"
#include "CorvaneDrive/Windows/RecentlyDeletedPresenter.h"
#include "CorvaneDrive/Windows/SearchPresenter.h"
#include "CorvaneDrive/Windows/UploadsPresenter.h"
#include "DriveCore/model/AppModel.h"
#include "DriveCore/platform/FileManager.h"

#include <QDesktopServices>

#include <initializer_list>

namespace CorvaneDrive {

using DriveCore::AppModel;

namespace {

using Signal = void (AppModel::*)();

// Calls `changed` on each of the model's `signals` while `receiver` lives.
std::function<void(QObject *, std::function<void()>)> observing(AppModel &model, std::initializer_list<Signal> changes)
{
    // The signals are copied into a vector because the initializer_list's array ends with the
    // call. The model is captured by reference, so it must outlive every context built here.
    return [&model, list = std::vector<Signal>(changes)](QObject *receiver, std::function<void()> changed) {
        // The receiver is the connection's context, so each connection ends when the receiver is
        // destroyed.
        for (const Signal signal : list)
            QObject::connect(&model, signal, receiver, changed);
    };
}

} // namespace

// Designated initialisers fill the four closures; every other field keeps its default.
ConflictContext ConflictContext::live(AppModel &model)
{
    return {
        .currentConflict = [&model] { return model.currentConflict(); },
        .counter = [&model] { return model.conflictCounter(); },
        .resolve = [&model](DriveCore::ConflictChoice choice) { return model.resolveConflict(choice); },
        .observe = observing(model, {&AppModel::conflictsChanged}),
    };
}

// run is a QPointer to the model's copy run, so it becomes null if that object is destroyed.
// driveSize, windowOpened and windowClosed call the model each time they run; freeSpace keeps its
// default.
CopyAllContext CopyAllContext::live(AppModel &model)
{
    CopyAllContext context;
    context.run = &model.copyAllRun();
    context.driveSize = [&model] { return model.driveSize(); };
    context.windowOpened = [&model] { model.windowOpened(); };
    context.windowClosed = [&model] { model.windowClosed(); };
    return context;
}

RecentlyDeletedContext RecentlyDeletedContext::live(AppModel &model)
{
    RecentlyDeletedContext context;
    context.deleted = [&model] { return model.deleted(); };
    context.trashStats = [&model] { return model.deletedTrashStats(); };
    context.trashMoveMessage = [&model] { return model.trashMoveMessage(); };
    context.trashFooter = [&model] { return model.trashFooter(); };
    // The closure reads the settings at every call, so a drive name set later is picked up; with
    // no settings it gives none.
    context.driveName = [&model] {
        return model.settings() ? std::optional(model.settings()->driveName) : std::nullopt;
    };
    context.refreshDeleted = [&model](bool force) { return model.refreshDeleted(force); };
    context.restore = [&model](DriveCore::DeletedItem item) { return model.restore(std::move(item)); };
    context.deleteNow = [&model](DriveCore::DeletedItem item) { return model.deleteNow(std::move(item)); };
    context.emptyRecentlyDeleted = [&model] { return model.emptyRecentlyDeleted(); };
    context.windowOpened = [&model] { model.windowOpened(); };
    context.windowClosed = [&model] { model.windowClosed(); };
    // One observer covers four model signals, so the presenter re-reads on any of them.
    context.observe = observing(model,
                                {&AppModel::deletedChanged, &AppModel::deletedTrashStatsChanged,
                                 &AppModel::settingsChanged, &AppModel::onlineChanged});
    // The time comes through the model's hooks and is read at each call.
    context.now = [&model] { return model.hooks().now(); };
    // Unlike the closures above, this copies the model's sleep hook as it is when live() runs.
    context.sleep = model.hooks().sleep;
    return context;
}

SearchContext SearchContext::live(AppModel &model)
{
    SearchContext context;
    context.searchIndex = [&model] { return model.searchIndex(); };
    context.searchIndexedAt = [&model] { return model.searchIndexedAt(); };
    context.deviceID = [&model] { return model.settings() ? std::optional(model.settings()->deviceID) : std::nullopt; };
    context.online = [&model] { return model.online(); };
    context.mountPath = [&model] { return model.mountPath(); };
    context.refreshSearchIndex = [&model](DriveCore::CancelToken token) { return model.refreshSearchIndex(token); };
    context.windowOpened = [&model] { model.windowOpened(); };
    context.windowClosed = [&model] { model.windowClosed(); };
    // Three separate observers, so the index time, the settings and the online state can each be
    // followed on its own.
    context.observeIndexedAt = observing(model, {&AppModel::searchIndexedAtChanged});
    context.observeSettings = observing(model, {&AppModel::settingsChanged});
    context.observe = observing(model, {&AppModel::onlineChanged});
    // Items are shown through the file manager over the session D-Bus. The closure given last
    // copies the items and opens SearchPresenter::folderOf(items) with the desktop's handler.
    context.reveal = [](const QList<QUrl> &items) {
        DriveCore::FileManager::showItems(items, QDBusConnection::sessionBus(),
                                          [items] { QDesktopServices::openUrl(SearchPresenter::folderOf(items)); });
    };
    context.open = [](const QUrl &item) { QDesktopServices::openUrl(item); };
    return context;
}

UploadsContext UploadsContext::live(AppModel &model)
{
    UploadsContext context;
    context.statusLine = [&model] { return model.statusLine(); };
    context.uploads = [&model] { return model.uploads(); };
    context.queuedSummary = [&model] { return model.queuedSummary(); };
    context.windowOpened = [&model] { model.windowOpened(); };
    context.windowClosed = [&model] { model.windowClosed(); };
    // The rows passed in are those the window showed, handed to the model as seen.
    context.seen = [&model](const QList<DriveCore::UploadRow> &shown) { model.uploadsSeen(shown); };
    context.observe =
        observing(model, {&AppModel::statusLineChanged, &AppModel::uploadsChanged, &AppModel::queuedSummaryChanged});
    return context;
}

} // namespace CorvaneDrive
