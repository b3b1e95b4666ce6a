/*
 * Gives labels, tool tips and splash messages a plain-text path: labels by their text format, tool
 * tips through plain_tooltip(), the splash by its own drawing.
 */
#include "common/plain_widgets.h"

#include <QListWidgetItem>
#include <QPainter>
#include <QTableWidgetItem>

#include "common/plain_text.h"

PlainLabel::PlainLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Set before the text, so the text is never examined for markup.
    setTextFormat(Qt::PlainText);
    setText(text);
}

void set_plain_tooltip(QWidget* widget, const QString& text) {
    widget->setToolTip(plain_tooltip(text));
}

void set_plain_tooltip(QListWidgetItem* item, const QString& text) {
    item->setToolTip(plain_tooltip(text));
}

void set_plain_tooltip(QTableWidgetItem* item, const QString& text) {
    item->setToolTip(plain_tooltip(text));
}

PlainSplashScreen::PlainSplashScreen(const QPixmap& pixmap) : QSplashScreen(pixmap) {}

void PlainSplashScreen::show_message(const QString& text, Qt::Alignment alignment,
                                     const QColor& color) {
    // Stored before showMessage(), since the repaint it triggers reads both in drawContents().
    m_alignment = alignment;
    m_color = color;
    showMessage(text, static_cast<int>(alignment), color);
}

void PlainSplashScreen::drawContents(QPainter* painter) {
    // QSplashScreen's own margins.
    painter->setPen(m_color);
    painter->drawText(rect().adjusted(5, 5, -5, -5), static_cast<int>(m_alignment), message());
}
