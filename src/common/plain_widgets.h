#pragma once

#include <QColor>
#include <QLabel>
#include <QSplashScreen>

class QListWidgetItem;
class QTableWidgetItem;

// The one door through which text reaches a label, a tool tip or a splash.
// Qt guesses for each of these whether a text is rich text (a tag before the
// first line break is enough), and rich text may link, fetch a picture or a
// local file, or hide what follows. Text from outside (a server's output,
// a link's address, a file name, a server's questions, a catalogue or a
// server's name) is everywhere, so every label, tool tip and splash text of
// the program is set here, as plain text; nothing else in src constructs a
// QLabel or calls setToolTip().

// A label that always shows its text as plain text.
class PlainLabel : public QLabel {
    Q_OBJECT

public:
    explicit PlainLabel(const QString& text = QString(), QWidget* parent = nullptr);
};

// Tool tips shown as plain text (see plain_tooltip()); an empty text removes
// the tool tip.
void set_plain_tooltip(QWidget* widget, const QString& text);
void set_plain_tooltip(QListWidgetItem* item, const QString& text);
void set_plain_tooltip(QTableWidgetItem* item, const QString& text);

// A start-up splash whose message is drawn as plain text (QSplashScreen
// draws one that looks like markup as rich text).
class PlainSplashScreen : public QSplashScreen {
    Q_OBJECT

public:
    explicit PlainSplashScreen(const QPixmap& pixmap);
    void show_message(const QString& text, Qt::Alignment alignment, const QColor& color);

protected:
    void drawContents(QPainter* painter) override;

private:
    Qt::Alignment m_alignment = Qt::AlignLeft;
    QColor m_color = Qt::black;
};
