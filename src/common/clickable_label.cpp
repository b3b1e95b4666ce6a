/*
 * Accepts mouse presses so they stop here; a double click emits pressed() once, then
 * double_clicked().
 */
#include "common/clickable_label.h"

#include <QMouseEvent>

ClickableLabel::ClickableLabel(const QString& text, QWidget* parent) : PlainLabel(text, parent) {}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    event->accept();
    emit pressed();
}

void ClickableLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    emit double_clicked();
}
