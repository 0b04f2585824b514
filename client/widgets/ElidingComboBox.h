#pragma once

#include <QComboBox>
#include <QString>

// A combo box whose closed face shortens a choice too long for it with an ellipsis, instead of
// cutting it mid-letter, and then offers the whole text as its tooltip.
class ElidingComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit ElidingComboBox(QWidget *parent = nullptr);

    // The text the closed box shows: the current choice (or the placeholder), shortened to fit.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString fullText() const;
    int textRoom() const;
    void updateToolTip();
};
