/*
 * Turns the model's state into the tray face (icon name and tooltip) and into windows and alerts
 * that open by themselves, all carried out through the Effects callbacks the label was given. The
 * constructor only relays face changes; start() connects the reactions once and then runs three of
 * them by hand, so a home request, a setup phase or an owed Recovery Kit that is already there is
 * acted on. Each reaction reads the model through a QPointer and does nothing once the model is
 * gone.
 */
#include "CorvaneDrive/Shell/MenuBarLabel.h"

#include "CorvaneDrive/Shell/MenuContent.h"

namespace CorvaneDrive {

using DriveCore::AppModel;
using DriveCore::AppModelPhase;

// Any other symbol, "cloud" and an empty string included, falls through to the brand icon.
QString MenuBarLabel::iconName(const QString &menuIcon)
{
    if (menuIcon == QLatin1String("icloud.and.arrow.up"))
        return uploadingIcon;
    if (menuIcon == QLatin1String("icloud.slash"))
        return offlineIcon;
    if (menuIcon == QLatin1String("exclamationmark.icloud"))
        return problemIcon;
    return brandIcon;
}

QString MenuBarLabel::toolTip(const QString &statusLine)
{
    return QStringLiteral("Ovra \u2014 ") + statusLine;
}

MenuBarLabel::MenuBarLabel(AppModel *model, MenuBarPresence *presence, Effects effects, QObject *parent)
    : QObject(parent), m_model(model), m_presence(presence), m_effects(std::move(effects))
{
    m_conflicts = model->conflicts().size();
    // Each of these may change what iconName() or toolTip() returns; listeners ask both again on
    // faceChanged.
    for (auto signal : {&AppModel::phaseChanged, &AppModel::statusLineChanged, &AppModel::pendingUploadsChanged,
                        &AppModel::hasUploadProblemChanged})
        connect(model, signal, this, &MenuBarLabel::faceChanged);
}

void MenuBarLabel::start()
{
    // A second start would connect every reaction again, so each would run twice per signal.
    if (m_started)
        return;
    m_started = true;
    connect(m_presence, &MenuBarPresence::homeWantedChanged, this, &MenuBarLabel::homeWantedChanged);
    connect(m_model, &AppModel::phaseChanged, this, &MenuBarLabel::phaseChanged);
    connect(m_model, &AppModel::keepAlertChanged, this, &MenuBarLabel::keepAlertChanged);
    connect(m_model, &AppModel::conflictsChanged, this, &MenuBarLabel::conflictsChanged);
    connect(m_model, &AppModel::owedRecoveryKitChanged, this, &MenuBarLabel::owedRecoveryKitChanged);
    // Counted again here, so conflicts that came before start open nothing; only later growth
    // opens the conflict window.
    m_conflicts = m_model->conflicts().size();
    homeWantedChanged();
    phaseChanged();
    owedRecoveryKitChanged();
}

QString MenuBarLabel::iconName() const
{
    return m_model ? iconName(m_model->menuIcon()) : brandIcon;
}

QString MenuBarLabel::toolTip() const
{
    return m_model ? toolTip(m_model->statusLine()) : QString();
}

void MenuBarLabel::searchRequested()
{
    // Without settings nothing opens, as the menu's Search entry is disabled then too.
    if (!m_model || !m_model->settings())
        return;
    m_effects.activate();
    m_effects.openWindow(MenuContent::searchWindow);
}

void MenuBarLabel::homeWantedChanged()
{
    if (!m_presence || !m_presence->homeWanted())
        return;
    // Cleared before opening, so one request opens home once; a later request opens it again.
    m_presence->setHomeWanted(false);
    m_effects.activate();
    m_effects.openWindow(MenuContent::homeWindow);
}

void MenuBarLabel::phaseChanged()
{
    // m_setupWaits stays true until the callback runs, so further phase changes meanwhile queue no
    // second wait.
    if (!m_model || m_model->phase().kind != AppModelPhase::needsSetup || m_setupWaits)
        return;
    // The setup window would cover a sheet still showing, such as the outcome of a sign-out:
    // it opens once that has been read and closed, if the drive still needs setting up then.
    m_setupWaits = true;
    QPointer<MenuBarLabel> self(this);
    m_effects.afterSheets([self] {
        if (!self)
            return;
        self->m_setupWaits = false;
        self->openSetup();
    });
}

void MenuBarLabel::openSetup()
{
    // Checked again because the phase may have moved on while the sheets were waited out.
    if (!m_model || m_model->phase().kind != AppModelPhase::needsSetup)
        return;
    m_effects.activate();
    m_effects.openWindow(MenuContent::setupWindow);
}

void MenuBarLabel::owedRecoveryKitChanged()
{
    // The setup window takes the kit from the model as it begins, and shows it.
    if (!m_model || !m_model->hasOwedRecoveryKit())
        return;
    m_effects.activate();
    m_effects.openWindow(MenuContent::setupWindow);
}

void MenuBarLabel::keepAlertChanged()
{
    if (!m_model || !m_model->keepAlert())
        return;
    // Copied out before the alert shows, because the model's alert may change while it is up.
    const QString text = *m_model->keepAlert();
    m_effects.activate();
    // The alert does not hold the model's signal: the kept list and badges go on refreshing
    // while it shows.
    QPointer<MenuBarLabel> self(this);
    m_effects.showAlert(text, [self] {
        if (self && self->m_model)
            self->m_effects.dismissKeepAlert();
    });
}

void MenuBarLabel::conflictsChanged()
{
    if (!m_model)
        return;
    const qsizetype count = m_model->conflicts().size();
    // For example, 2 conflicts then 3 opens the conflict window; 3 then 2, or 3 again, only
    // updates the count.
    const bool grew = count > m_conflicts;
    m_conflicts = count;
    if (!grew)
        return;
    m_effects.activate();
    m_effects.openWindow(MenuContent::conflictWindow);
}

} // namespace CorvaneDrive
