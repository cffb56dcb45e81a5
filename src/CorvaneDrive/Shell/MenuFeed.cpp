/*
 * Builds the menu's rows from the model and, once set, the share model, and tells listeners
 * through changed whenever any value the rows read may have moved. rows() works the whole list out
 * again on each call from a fresh input, so a listener only needs to call it after changed.
 */
#include "CorvaneDrive/Shell/MenuFeed.h"

#include "DriveCore/shares/SharesModel.h"

namespace CorvaneDrive {

using DriveCore::AppModel;

MenuFeed::MenuFeed(AppModel *model, Perform perform, QObject *parent)
    : QObject(parent), m_model(model), m_perform(std::move(perform))
{
    // Every value the rows read, directly or through a derived value.
    for (auto signal : {&AppModel::phaseChanged, &AppModel::statusLineChanged, &AppModel::keepProgressChanged,
                        &AppModel::isEjectedChanged, &AppModel::driveShownChanged, &AppModel::settingsChanged,
                        &AppModel::conflictsChanged, &AppModel::engineInUseChanged})
        connect(model, signal, this, &MenuFeed::changed);
}

void MenuFeed::setShares(DriveCore::SharesModel *shares)
{
    // Skipped for the same model, which would otherwise be connected a second time.
    if (m_shares == shares)
        return;
    m_shares = shares;
    connect(shares, &DriveCore::SharesModel::changed, this, &MenuFeed::changed);
    // Emitted at once because whether a share is being made is now read from the new model.
    emit changed();
}

QList<MenuContent::Row> MenuFeed::rows() const
{
    // With the model gone there is nothing to show, so the list is empty.
    if (!m_model)
        return {};
    return MenuContent::rows(MenuContent::input(*m_model, m_shares));
}

} // namespace CorvaneDrive
