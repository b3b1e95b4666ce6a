#pragma once

#include "common/plain_widgets.h"

// A plain-text label that acts on the press of any mouse button (not the release), and
// reports double clicks.
class ClickableLabel : public PlainLabel {
    Q_OBJECT

public:
    explicit ClickableLabel(const QString& text = QString(), QWidget* parent = nullptr);

signals:
    void pressed();
    void double_clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};
