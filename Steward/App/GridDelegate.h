#pragma once
// Paints a grid cell the way the console's grids look: the cell's own background (its status
// colour) always shows, and the selected cell gets a dark frame instead of the selection fill
// that would hide that colour. UI thread only.

#include <QStyledItemDelegate>

class CGridDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
