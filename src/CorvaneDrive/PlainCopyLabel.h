#pragma once

#include <QLabel>

#include <memory>

namespace CorvaneDrive {

// A wrapping plain-text label whose drawn text may carry invisible marks that steer where its
// lines break (word joiners, zero-width spaces). What is copied out of it never carries them:
// a path pasted into a terminal would otherwise name nothing.
class PlainCopyLabel : public QLabel {
    Q_OBJECT
public:
    explicit PlainCopyLabel(QWidget *parent = nullptr);
    ~PlainCopyLabel() override;

    // Draws `shown`, which is `text` with marks added; a screen reader reads `text`.
    void setMarkedText(const QString &text, const QString &shown);
    // Draws `text` with its paths breaking as UiStyle::breakable has them at the label's width,
    // whatever width it gets.
    void setBreakableText(const QString &text);
    // The text as given, without the marks.
    const QString &plainText() const { return m_text; }

    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void draw(const QString &shown);
    // The breakable text for the label at `width`.
    QString shownAt(int width) const;
    // A label like this one showing `shown`, to measure it without changing what this one shows.
    const QLabel &measure(const QString &shown) const;

    QString m_text;
    bool m_breakable = false;
    mutable std::unique_ptr<QLabel> m_measure;
    // While the label handles a key, a mouse button or its menu, the only times it copies.
    bool m_handlingInput = false;
};

} // namespace CorvaneDrive
