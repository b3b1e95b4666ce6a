#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

#include <functional>
#include <optional>

#include "common/questions_dialog.h"

class QFileDialog;
class QWidget;

// Every message box and file dialog of the program goes through here. Box
// texts often carry text from outside (a server's disconnect reason, an SFTP
// error, a server name), so every box shows its text as plain text, never as
// rich text with links. In test mode nothing is shown: a pre-set answer is
// used once (or a neutral default: Ok, No for questions, an empty name for
// dialogs), and what would have been shown is recorded for the test to read.
//
// Every button is the program's own Chinese word ("确定", "是" / "否" or what
// the question names), whatever Qt's translations hold; file dialogs are
// Qt's own, in Chinese when Qt's translations are loaded, and wide enough to
// show their columns whole.
class Dialogs {
public:
    enum class Kind {
        Information,
        Warning,
        Critical,
        Question,
        OpenFile,
        SaveFile,
        Directory,
        Questions
    };

    struct Shown {
        Kind kind;
        QString title;
        QString text;
        // The text format the box would use (file dialogs: Qt::PlainText too).
        Qt::TextFormat format = Qt::PlainText;
        // The buttons' words, the accepting one first (file dialogs: none).
        QStringList buttons;
    };

    static void information(QWidget* parent, const QString& title, const QString& text);
    static void warning(QWidget* parent, const QString& title, const QString& text);
    static void critical(QWidget* parent, const QString& title, const QString& text);
    // A question with two buttons, "是" / "否" unless the caller names what
    // they do ("关闭" / "取消"); true for the first. Escape is the second.
    static bool question(QWidget* parent, const QString& title, const QString& text,
                         const QString& yes_text = QString(), const QString& no_text = QString());
    // The same as a warning box (recorded as a warning).
    static bool warning_question(QWidget* parent, const QString& title, const QString& text,
                                 const QString& yes_text = QString(),
                                 const QString& no_text = QString());

    static QString open_file_name(QWidget* parent, const QString& title, const QString& dir,
                                  const QString& filter = QString());
    static QString save_file_name(QWidget* parent, const QString& title, const QString& dir,
                                  const QString& filter = QString());
    static QString existing_directory(QWidget* parent, const QString& title, const QString& dir);
    // A server's login questions (QuestionsDialog): the answers, or nullopt
    // when the user cancelled. Recorded with the title "服务器验证" and as text
    // who asks, the name, the instruction and the prompts, one a line.
    static std::optional<QStringList> questions(QWidget* parent, const QString& asker,
                                                const QString& name, const QString& instruction,
                                                const QList<QuestionsDialog::Question>& questions);

    // Test seam.
    static void set_test_mode(bool on);
    static void set_next_answer(QMessageBox::StandardButton answer);
    static void set_next_file_name(const QString& name);
    // The next questions dialog gives these answers (without one: cancelled).
    static void set_next_answers(const QStringList& answers);
    // Runs while a box "is open" in test mode, before it returns, so a test can
    // deliver events that arrive behind a modal box.
    static void set_show_hook(std::function<void(const Shown&)> hook);
    static const QList<Shown>& shown();
    static void reset();

    // Widens a file dialog (Qt's own, not the desktop's) so that its list's
    // columns, the date above all, show whole; the file dialogs here get it
    // before they open.
    static void fit_file_dialog(QFileDialog* dialog);

private:
    static QMessageBox::StandardButton box(QWidget* parent, Kind kind, const QString& title,
                                           const QString& text, bool yes_no = false,
                                           const QString& yes_text = QString(),
                                           const QString& no_text = QString());
    static QString file(QWidget* parent, Kind kind, const QString& title, const QString& dir,
                        const QString& filter);
};
