#pragma once

#include <QWidget>

class QAbstractScrollArea;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

// What a find bar searches: a view that can highlight matches and move its
// selection to one.
class FindTarget {
public:
    virtual ~FindTarget() = default;
    // The view's selection when it is part of one line, else empty.
    virtual QString find_selection() const = 0;
    // Highlights every match, at most limit of them; returns how many.
    virtual int highlight_matches(const QString& text, bool case_sensitive, int limit) = 0;
    // Selects the next match after the selection (the one before it when
    // backward; from its start when restart, as while typing), wrapping around
    // once, and shows it. False if there is none: then no match stays
    // selected.
    virtual bool find_match(const QString& text, bool case_sensitive, bool backward,
                            bool restart) = 0;
    // Takes the highlights away, the selected match included.
    virtual void clear_highlights() = 0;
};

// A QTextEdit's document as a find target.
class TextEditFindTarget : public FindTarget {
public:
    explicit TextEditFindTarget(QTextEdit* view) : m_view(view) {}
    QString find_selection() const override;
    int highlight_matches(const QString& text, bool case_sensitive, int limit) override;
    bool find_match(const QString& text, bool case_sensitive, bool backward,
                    bool restart) override;
    void clear_highlights() override;

private:
    // The match last selected, taken away unless the user selected since.
    void _drop_found_selection();

    QTextEdit* m_view;
    int m_found_start = -1;
    int m_found_end = -1;
};

// A find bar over a view: the text to find, "上一个" / "下一个", "区分大小写",
// every match highlighted and "无匹配" when there is none. It searches all
// the view holds. Return goes to the next match, Shift+Return to the one
// before; Escape or "×" closes it, taking the highlights away, and gives the
// view the focus again. No key pressed in the bar goes on to the view.
class FindBar : public QWidget {
    Q_OBJECT

public:
    // Upper bound on highlighted matches, so a common letter in a long
    // scrollback does not make every keystroke slow.
    static constexpr int kMaxHighlights = 5000;

    // The bar sits over the view's top right corner; the target is searched.
    FindBar(QAbstractScrollArea* view, FindTarget* target);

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
    QPushButton* close_btn = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    // Tab goes round the bar's own fields (the view gives Tab to the shell).
    bool focusNextPrevChild(bool next) override;

private:
    bool _find(bool backward, bool restart = false);
    void _highlight();
    void _place();
    void _close();

    QAbstractScrollArea* m_view;
    FindTarget* m_target;
    int m_match_count = 0;
};
