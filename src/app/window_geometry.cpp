#include "app/window_geometry.h"

#include <QtGlobal>

QRect fit_window(const QRect& wanted, const QRect& available, const QSize& minimum) {
    if (available.isEmpty() || available.contains(wanted)) return wanted;
    const QSize size = wanted.size().boundedTo(available.size()).expandedTo(minimum);
    // Moved in from the right and bottom first, so that a window larger than
    // the area still shows its top left corner (its title and menus).
    int x = qMin(wanted.x(), available.right() + 1 - size.width());
    int y = qMin(wanted.y(), available.bottom() + 1 - size.height());
    x = qMax(x, available.left());
    y = qMax(y, available.top());
    return QRect(QPoint(x, y), size);
}
