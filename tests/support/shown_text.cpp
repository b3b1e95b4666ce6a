#include "support/shown_text.h"

#include <QTextDocument>

QString shown_tooltip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}
