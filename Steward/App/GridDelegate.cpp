/*
 * Draws a cell in layers (background, grey border, text, then the frame when selected) and does
 * not call the base class, whose style would paint the selection fill over the background.
 */
#include "Steward/App/GridDelegate.h"

#include <QPainter>

void CGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    const QVariant background = index.data(Qt::BackgroundRole);
    if (background.canConvert<QBrush>())
        painter->fillRect(option.rect, background.value<QBrush>());
    painter->setPen(QColor(120, 120, 120));
    painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
    painter->setPen(Qt::black);
    painter->drawText(option.rect.adjusted(4, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft,
                      index.data(Qt::DisplayRole).toString());
    if (option.state & QStyle::State_Selected)
    {
        QPen frame(QColor(20, 20, 90));
        frame.setWidth(2);
        painter->setPen(frame);
        // The pen is two pixels wide and centred on the rectangle's edge, so the rectangle is
        // drawn in by one more to keep the frame inside the cell.
        painter->drawRect(option.rect.adjusted(1, 1, -2, -2));
    }
    painter->restore();
}
