#include "common/dialogs.h"

#include <QFileDialog>

namespace {
bool test_mode = false;
QList<QMessageBox::StandardButton> next_answers;
QStringList next_file_names;
QList<QStringList> next_question_answers;
QList<Dialogs::Shown> shown_list;
std::function<void(const Dialogs::Shown&)> show_hook;

// What every box uses, and what test mode records.
constexpr Qt::TextFormat box_text_format = Qt::PlainText;

QMessageBox::StandardButton exec_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(box_text_format);
    box.exec();
    return box.standardButton(box.clickedButton());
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

bool Dialogs::question(QWidget* parent, const QString& title, const QString& text) {
    return box(parent, Kind::Question, title, text) == QMessageBox::Yes;
}

bool Dialogs::warning_question(QWidget* parent, const QString& title, const QString& text) {
    return box(parent, Kind::Warning, title, text, true) == QMessageBox::Yes;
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
        for (const QString& part : {asker, name, instruction})
            if (!part.isEmpty()) lines << part;
        for (const QuestionsDialog::Question& question : questions) lines << question.prompt;
        const Shown entry{Kind::Questions, QStringLiteral("服务器验证"),
                          lines.join(QLatin1Char('\n')), box_text_format};
        shown_list.append(entry);
        if (show_hook) show_hook(entry);
        if (next_question_answers.isEmpty()) return std::nullopt;
        return next_question_answers.takeFirst();
    }
    QuestionsDialog dialog(asker, name, instruction, questions, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.answers();
}

QMessageBox::StandardButton Dialogs::box(QWidget* parent, Kind kind, const QString& title,
                                         const QString& text, bool yes_no) {
    yes_no = yes_no || kind == Kind::Question;
    if (test_mode) {
        const Shown entry{kind, title, text, box_text_format};
        shown_list.append(entry);
        if (show_hook) show_hook(entry);
        if (!next_answers.isEmpty()) return next_answers.takeFirst();
        return yes_no ? QMessageBox::No : QMessageBox::Ok;
    }
    switch (kind) {
        case Kind::Information:
            return exec_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
        case Kind::Warning:
            if (yes_no)
                return exec_box(parent, QMessageBox::Warning, title, text,
                                QMessageBox::Yes | QMessageBox::No);
            return exec_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
        case Kind::Critical:
            return exec_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
        default:
            return exec_box(parent, QMessageBox::Question, title, text,
                            QMessageBox::Yes | QMessageBox::No);
    }
}

QString Dialogs::file(QWidget* parent, Kind kind, const QString& title, const QString& dir,
                      const QString& filter) {
    if (test_mode) {
        const Shown entry{kind, title, dir};
        shown_list.append(entry);
        if (show_hook) show_hook(entry);
        return next_file_names.isEmpty() ? QString() : next_file_names.takeFirst();
    }
    switch (kind) {
        case Kind::OpenFile:
            return QFileDialog::getOpenFileName(parent, title, dir, filter);
        case Kind::SaveFile:
            return QFileDialog::getSaveFileName(parent, title, dir, filter);
        default:
            return QFileDialog::getExistingDirectory(parent, title, dir);
    }
}

void Dialogs::set_test_mode(bool on) {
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
    return shown_list;
}

void Dialogs::reset() {
    next_answers.clear();
    next_file_names.clear();
    next_question_answers.clear();
    shown_list.clear();
    show_hook = nullptr;
}
