#pragma once

#include <QTextDocument>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

// A find bar over a text view: the text to find, "上一个" / "下一个", "区分大小写",
// every match highlighted and "无匹配" when there is none. It searches the
// whole document the view holds. Escape or "×" closes it.
class FindBar : public QWidget {
    Q_OBJECT

public:
    // Upper bound on highlighted matches, so a common letter in a long
    // scrollback does not make every keystroke slow.
    static constexpr int kMaxHighlights = 5000;

    explicit FindBar(QTextEdit* view);

    // Shows the bar with the view's selection (if any) as the text to find.
    void open();
    // Moves to the next or previous match, wrapping around; false if none.
    bool find_next();
    bool find_previous();
    // Matches highlighted now (at most kMaxHighlights).
    int match_count() const { return m_match_count; }

    QLineEdit* find_input = nullptr;
    QPushButton* next_btn = nullptr;
    QPushButton* previous_btn = nullptr;
    QCheckBox* case_checkbox = nullptr;
    QLabel* status_label = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool _find(bool backward);
    void _highlight();
    void _place();
    void _close();
    QTextDocument::FindFlags _flags() const;

    QTextEdit* m_view;
    int m_match_count = 0;
};
