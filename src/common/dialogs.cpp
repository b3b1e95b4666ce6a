/*
 * Shows the program's modal boxes and file dialogs, and in test mode records each request and
 * replies from queues instead. The message functions meet in Dialogs::box, which picks the
 * buttons' words and hands over to exec_box; the file functions meet in Dialogs::file, which
 * widens the dialog before it opens. Both, like Dialogs::questions, branch on test_mode first:
 * append a Shown entry, run the hook, then take the front of their own queue or fall back to a
 * refusal or neutral value. That state is global and has no lock, so calls have to stay on one
 * thread, and a test queues its replies before the box opens or from within the hook.
 */
#include "common/dialogs.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QFileDialog>
#include <QHeaderView>
#include <QLayout>
#include <QLocale>
#include <QScrollBar>
#include <QSplitter>
#include <QTreeView>

namespace {
bool test_mode = false;
// One queue serves every message box, whatever its kind: an information box takes an entry too, so
// a test has to count those when it queues an answer for a later question.
QList<QMessageBox::StandardButton> next_answers;
QStringList next_file_names;
QList<QStringList> next_question_answers;
QList<Dialogs::Shown> shown_list;
std::function<void(const Dialogs::Shown&)> show_hook;

// What every box uses, and what test mode records.
constexpr Qt::TextFormat box_text_format = Qt::PlainText;

// The buttons' words: the program's own, not Qt's ("Yes", "OK").
QStringList button_words(bool yes_no, const QString& yes_text, const QString& no_text) {
    // The length of the returned list matters as well as its words: exec_box builds a Yes/No box
    // exactly when it gets two.
    if (!yes_no) return {QStringLiteral("确定")};
    return {yes_text.isEmpty() ? QStringLiteral("是") : yes_text,
            no_text.isEmpty() ? QStringLiteral("否") : no_text};
}

QMessageBox::StandardButton exec_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, const QStringList& words) {
    const bool yes_no = words.size() == 2;
    QMessageBox box(icon, title, text,
                    yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    // Has to be set before exec(): the default, Qt::AutoText, would render text that looks like
    // HTML as rich text.
    box.setTextFormat(box_text_format);
    if (yes_no) {
        box.button(QMessageBox::Yes)->setText(words.at(0));
        box.button(QMessageBox::No)->setText(words.at(1));
        // Enter accepts, while Escape and closing the window count as No.
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.button(QMessageBox::Ok)->setText(words.at(0));
    }
    box.exec();
    // A box closed without a button has a null clickedButton(), which maps to NoButton; the next
    // line turns that into No, or Ok for a box with one button, so callers get only values the box
    // offers.
    const QMessageBox::StandardButton clicked = box.standardButton(box.clickedButton());
    return clicked == QMessageBox::NoButton ? (yes_no ? QMessageBox::No : QMessageBox::Ok)
                                            : clicked;
}

// The widest text a list column shows, in the list's font, with room for
// the cell's margins and the sort arrow.
int column_width(const QFontMetrics& metrics, const QStringList& samples) {
    // With no samples the result is just the padding of three Ms.
    int widest = 0;
    for (const QString& sample : samples) widest = qMax(widest, metrics.horizontalAdvance(sample));
    return widest + metrics.horizontalAdvance(QStringLiteral("MMM"));
}
}  // namespace

void Dialogs::information(QWidget* parent, const QString& title, const QString& text) {
    box(parent, Kind::Information, title, text);
}

void Dialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    box(parent, Kind::Warning, title, text);
}

void Dialogs::critical(QWidget* parent, const QString& title, const QString& text) {
    box(parent, Kind::Critical, title, text);
}

bool Dialogs::question(QWidget* parent, const QString& title, const QString& text,
                       const QString& yes_text, const QString& no_text) {
    // Whatever is not Yes counts as a refusal, a queued Ok in test mode included.
    return box(parent, Kind::Question, title, text, true, yes_text, no_text) == QMessageBox::Yes;
}

bool Dialogs::warning_question(QWidget* parent, const QString& title, const QString& text,
                               const QString& yes_text, const QString& no_text) {
    // The explicit true is needed: box() adds the second button by itself only for Kind::Question.
    return box(parent, Kind::Warning, title, text, true, yes_text, no_text) == QMessageBox::Yes;
}

QString Dialogs::open_file_name(QWidget* parent, const QString& title, const QString& dir,
                                const QString& filter) {
    return file(parent, Kind::OpenFile, title, dir, filter);
}

QString Dialogs::save_file_name(QWidget* parent, const QString& title, const QString& dir,
                                const QString& filter) {
    return file(parent, Kind::SaveFile, title, dir, filter);
}

QString Dialogs::existing_directory(QWidget* parent, const QString& title, const QString& dir) {
    return file(parent, Kind::Directory, title, dir, QString());
}

std::optional<QStringList> Dialogs::questions(QWidget* parent, const QString& asker,
                                              const QString& name, const QString& instruction,
                                              const QList<QuestionsDialog::Question>& questions) {
    if (test_mode) {
        QStringList lines;
        // Empty parts are left out, so the recorded text has no blank line for a missing name or
        // instruction.
        for (const QString& part : {asker, name, instruction})
            if (!part.isEmpty()) lines << part;
        for (const QuestionsDialog::Question& question : questions) lines << question.prompt;
        const Shown entry{Kind::Questions,
                          QStringLiteral("服务器验证"),
                          lines.join(QLatin1Char('\n')),
                          box_text_format,
                          {}};
        shown_list.append(entry);
        // The entry is already in shown_list when the hook runs, and the reply is taken only
        // afterwards, so a hook can read the record and still queue the answer. It gets the local
        // entry, which stays valid if a nested dialog makes the list grow.
        if (show_hook) show_hook(entry);
        if (next_question_answers.isEmpty()) return std::nullopt;
        return next_question_answers.takeFirst();
    }
    QuestionsDialog dialog(asker, name, instruction, questions, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.answers();
}

QMessageBox::StandardButton Dialogs::box(QWidget* parent, Kind kind, const QString& title,
                                         const QString& text, bool yes_no, const QString& yes_text,
                                         const QString& no_text) {
    yes_no = yes_no || kind == Kind::Question;
    // Worked out ahead of the test branch, so a test records the same words a real box would
    // carry.
    const QStringList words = button_words(yes_no, yes_text, no_text);
    if (test_mode) {
        const Shown entry{kind, title, text, box_text_format, words};
        shown_list.append(entry);
        if (show_hook) show_hook(entry);
        // Returned as queued, without a check that the box has such a button.
        if (!next_answers.isEmpty()) return next_answers.takeFirst();
        return yes_no ? QMessageBox::No : QMessageBox::Ok;
    }
    switch (kind) {
        case Kind::Information:
            return exec_box(parent, QMessageBox::Information, title, text, words);
        case Kind::Warning:
            return exec_box(parent, QMessageBox::Warning, title, text, words);
        case Kind::Critical:
            return exec_box(parent, QMessageBox::Critical, title, text, words);
        default:
            return exec_box(parent, QMessageBox::Question, title, text, words);
    }
}

QString Dialogs::file(QWidget* parent, Kind kind, const QString& title, const QString& dir,
                      const QString& filter) {
    if (test_mode) {
        // The start directory is recorded as the text; the filter is not recorded.
        const Shown entry{kind, title, dir, box_text_format, {}};
        shown_list.append(entry);
        if (show_hook) show_hook(entry);
        return next_file_names.isEmpty() ? QString() : next_file_names.takeFirst();
    }
    // As QFileDialog's own static functions do, with the list widened.
    QFileDialog dialog(parent, title, dir, filter);
    switch (kind) {
        case Kind::OpenFile:
            dialog.setFileMode(QFileDialog::ExistingFile);
            break;
        case Kind::SaveFile:
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            // AnyFile lets the user type a name that does not exist yet.
            dialog.setFileMode(QFileDialog::AnyFile);
            break;
        default:
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly);
            break;
    }
    fit_file_dialog(&dialog);
    // Cancelling and accepting without a selection both give an empty name, so callers need a
    // single test.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().first();
}

void Dialogs::fit_file_dialog(QFileDialog* dialog) {
    // The lookup goes by the object names inside Qt's own dialog ("treeView", and "splitter"
    // below). If none matches, the dialog keeps its size.
    auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!list) return;  // the desktop's own dialog
    // Qt sizes the columns for English texts and a short date; the list
    // writes dates in the system locale's short form, often longer.
    const QFontMetrics metrics(list->font());
    const QLocale locale = QLocale::system();
    QStringList dates;
    // Month names differ in width, so all twelve are measured; the 28th exists in each month and
    // gives a two-digit day, as 23:58:58 gives two-digit hours and minutes.
    for (int month = 1; month <= 12; ++month)
        dates << locale.toString(QDateTime(QDate(2026, month, 28), QTime(23, 58, 58)),
                                 QLocale::ShortFormat);
    QHeaderView* header = list->header();
    header->setMinimumSectionSize(metrics.horizontalAdvance(QStringLiteral("MMMM")));
    // In the order of the list's columns: name, size, type, date. The name column keeps its
    // present width if that exceeds 24 letters. The size sample is 1023 MiB plus 1000 KiB, about
    // 1023.98 MiB, close below the step to GiB and so with the most digits.
    const int widths[] = {
        qMax(header->sectionSize(0), metrics.horizontalAdvance(QString(24, QLatin1Char('w')))),
        column_width(metrics, {locale.formattedDataSize(1023LL * 1024 * 1024 + 1000 * 1024),
                               QStringLiteral("1023.99 MiB")}),
        column_width(metrics, {QStringLiteral("Folder"), QStringLiteral("文件夹"),
                               QStringLiteral("json 文件"), QStringLiteral("txt File")}),
        column_width(metrics, dates)};
    int total = 0;
    // Bounded by both the widths array and the header, so a list with fewer columns is neither
    // overrun nor counted too wide.
    for (int column = 0; column < 4 && column < header->count(); ++column) {
        header->resizeSection(column, widths[column]);
        total += widths[column];
    }
    // The list's part of the splitter holds every column and the scroll bar;
    // the places beside it keep theirs.
    const int list_width = total + list->verticalScrollBar()->sizeHint().width() +
                           2 * list->frameWidth() + metrics.horizontalAdvance(QStringLiteral("MM"));
    int side_width = 0;
    if (auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"))) {
        const QList<int> sizes = splitter->sizes();
        // Before the first layout the pane may have no size yet, so its size hint is the lower
        // limit; value(0) gives 0 for an empty list.
        side_width = qMax(sizes.value(0), splitter->widget(0)->sizeHint().width());
        splitter->setSizes({side_width, list_width});
        // Added only after setSizes(), which takes the panes' widths without the handle between
        // them.
        side_width += splitter->handleWidth();
    }
    const int margins = dialog->layout() ? dialog->layout()->contentsMargins().left() +
                                               dialog->layout()->contentsMargins().right()
                                         : 0;
    // Only ever enlarges: a dialog already wider, or taller than 28 text lines, keeps that
    // dimension.
    dialog->resize(qMax(dialog->width(), side_width + list_width + margins),
                   qMax(dialog->height(), metrics.height() * 28));
}

void Dialogs::set_test_mode(bool on) {
    // Leaves the queues and the record alone; reset() clears those.
    test_mode = on;
}

void Dialogs::set_next_answer(QMessageBox::StandardButton answer) {
    next_answers.append(answer);
}

void Dialogs::set_next_file_name(const QString& name) {
    next_file_names.append(name);
}

void Dialogs::set_next_answers(const QStringList& answers) {
    next_question_answers.append(answers);
}

void Dialogs::set_show_hook(std::function<void(const Shown&)> hook) {
    show_hook = std::move(hook);
}

const QList<Dialogs::Shown>& Dialogs::shown() {
    // A reference to the live list: later boxes add to it and reset() empties it, so copy it to
    // compare before and after.
    return shown_list;
}

void Dialogs::reset() {
    // Drops replies left unused, which would otherwise answer the next test's boxes. test_mode
    // itself stays as it was.
    next_answers.clear();
    next_file_names.clear();
    next_question_answers.clear();
    shown_list.clear();
    show_hook = nullptr;
}
