/*
 * Builds the final setup screen: a wrapping text and, on the right, a Close and an Open button.
 * Both buttons close the window; Open first hands the drive's mount folder to the desktop when the
 * context reports one. The text is set only by render, from the context's settings drive name and
 * tray state and the assistant's drive name and login note.
 */
#include "CorvaneDrive/Setup/DoneView.h"

#include "CorvaneDrive/Setup/DonePresenter.h"
#include "CorvaneDrive/Setup/SetupFlowPresenter.h"
#include "CorvaneDrive/UiStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace CorvaneDrive {

DoneView::DoneView(DriveCore::SetupState &state, const SetupContext &context, QWidget *parent)
    : SetupScreenView(parent), m_state(&state), m_context(context)
{
    QVBoxLayout *column = startColumn(SetupFlowPresenter::screenSpacing, DonePresenter::title);
    m_text = UiStyle::wrappingLabel(QString(), this);
    column->addWidget(m_text);

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    m_close = new QPushButton(DonePresenter::closeTitle, this);
    m_open = new QPushButton(DonePresenter::openTitle, this);
    row->addWidget(m_close);
    row->addWidget(m_open);
    column->addLayout(row);

    connect(m_close, &QPushButton::clicked, this, [this] { window()->close(); });
    connect(m_open, &QPushButton::clicked, this, [this] {
        // Without settings there is no mount folder, and this acts as "Close".
        if (const std::optional<QString> mount = m_context.mountPath())
            m_context.openUrl(QUrl::fromLocalFile(*mount));
        window()->close();
    });
    render();
}

void DoneView::render()
{
    // m_state is a QPointer, so once the assistant is destroyed this returns early and the text
    // keeps what it last showed.
    if (!m_state)
        return;
    m_text->setText(DonePresenter::text(m_context.settingsDriveName(), m_state->driveName(), m_state->loginNote(),
                                        m_context.trayShown()));
}

} // namespace CorvaneDrive
