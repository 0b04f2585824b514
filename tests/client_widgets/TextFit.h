#pragma once

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QAbstractItemDelegate>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTextDocument>
#include <QWidget>

// What a person would find cut off: every shown text measured by the metrics of the font it is
// drawn in against the rectangle it is drawn into. Each entry names the widget and the text.
namespace textfit {

inline QString describe(const QWidget *widget, const QString &text, int need, int have, const char *what)
{
    return QStringLiteral("%1 \"%2\": %3 needs %4 px, has %5")
        .arg(widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                            : widget->objectName(),
             text, QLatin1String(what))
        .arg(need)
        .arg(have);
}

inline void checkLabel(const QLabel *label, QStringList &clipped)
{
    QString text = label->text();
    if (text.isEmpty() || !label->isVisible())
        return;
    if (Qt::mightBeRichText(text)) {
        QTextDocument document;
        document.setHtml(text);
        text = document.toPlainText();
    }
    const QFontMetrics metrics(label->font());
    QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    if (label->indent() > 0)
        room.adjust(label->indent(), 0, 0, 0);
    const QRect need = metrics.boundingRect(QRect(0, 0, room.width(), 100000),
                                            label->wordWrap() ? int(Qt::TextWordWrap) : 0, text);
    if (need.width() > room.width())
        clipped << describe(label, text, need.width(), room.width(), "width");
    if (need.height() > room.height())
        clipped << describe(label, text, need.height(), room.height(), "height");
}

inline void checkButton(const QAbstractButton *button, QStringList &clipped)
{
    if (button->text().isEmpty() || !button->isVisible())
        return;
    int needWidth = 0;
    if (qobject_cast<const QPushButton *>(button)) {
        // The text's advance, the icon beside it, the style's margins and frame; the style's
        // minimum button width in its size hint is no part of what the text needs.
        const QStyle *style = button->style();
        needWidth = QFontMetrics(button->font()).horizontalAdvance(button->text())
                    + 2 * style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button)
                    + 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
        if (!button->icon().isNull())
            needWidth += button->iconSize().width() + 4;
    } else {
        // Check boxes and radio buttons: the style's hint holds the indicator and the text.
        needWidth = button->sizeHint().width();
    }
    if (needWidth > button->width())
        clipped << describe(button, button->text(), needWidth, button->width(), "width");
    const int textHeight = QFontMetrics(button->font()).height();
    if (textHeight > button->height())
        clipped << describe(button, button->text(), textHeight, button->height(), "height");
}

inline void checkTable(const QTableView *table, QStringList &clipped)
{
    if (!table->isVisible() || !table->model())
        return;
    const QAbstractItemModel *model = table->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        for (int column = 0; column < model->columnCount(); ++column) {
            const QModelIndex index = model->index(row, column);
            const QString text = model->data(index).toString();
            const QRect cell = table->visualRect(index);
            if (text.isEmpty() || cell.isEmpty())
                continue;
            // The size the view's own delegate and style ask for to draw the text unshortened.
            QStyleOptionViewItem option;
            option.initFrom(table);
            option.font = table->font();
            option.rect = cell;
            const QSize need = table->itemDelegateForIndex(index)->sizeHint(option, index);
            if (need.width() > cell.width())
                clipped << describe(table, text, need.width(), cell.width(), "width");
            if (need.height() > cell.height())
                clipped << describe(table, text, need.height(), cell.height(), "height");
            // The cell itself must lie inside the view's visible part.
            if (!table->viewport()->rect().contains(cell))
                clipped << describe(table, text, cell.bottom(), table->viewport()->height(), "place");
        }
    }
}

// The height a table's rows take together.
inline int rowsHeight(const QTableView *table)
{
    int height = 0;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        height += table->rowHeight(row);
    return height;
}

inline QStringList clippedTexts(const QWidget *root)
{
    QStringList clipped;
    if (const auto *label = qobject_cast<const QLabel *>(root))
        checkLabel(label, clipped);
    for (const QLabel *label : root->findChildren<QLabel *>())
        checkLabel(label, clipped);
    for (const QAbstractButton *button : root->findChildren<QAbstractButton *>())
        checkButton(button, clipped);
    for (const QTableView *table : root->findChildren<QTableView *>())
        checkTable(table, clipped);
    return clipped;
}

} // namespace textfit
