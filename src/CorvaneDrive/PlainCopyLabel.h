#pragma once

#include <QLabel>

namespace CorvaneDrive {

// A wrapping plain-text label whose drawn text may carry invisible marks that steer where its
// lines break (word joiners, zero-width spaces). What is copied out of it never carries them:
// a path pasted into a terminal would otherwise name nothing.
class PlainCopyLabel : public QLabel {
    Q_OBJECT
public:
    explicit PlainCopyLabel(QWidget *parent = nullptr);

    // Draws `shown`, which is `text` with marks added; a screen reader reads `text`.
    void setMarkedText(const QString &text, const QString &shown);
    // The text as given, without the marks.
    const QString &plainText() const { return m_text; }

protected:
    bool event(QEvent *event) override;

private:
    QString m_text;
    // While the label handles a key, a mouse button or its menu, the only times it copies.
    bool m_handlingInput = false;
};

} // namespace CorvaneDrive
