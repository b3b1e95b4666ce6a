#pragma once

#include <QDialog>
#include <QList>
#include <QStringList>

class QLineEdit;

// A server's questions during login (a one-time code): its name, its
// instruction and one field per prompt, all its words shown as plain text;
// a field is masked where the server says the answer is not to be echoed.
class QuestionsDialog : public QDialog {
    Q_OBJECT

public:
    struct Question {
        QString prompt;
        bool hidden = true;
    };

    QuestionsDialog(const QString& name, const QString& instruction,
                    const QList<Question>& questions, QWidget* parent = nullptr);

    QStringList answers() const;
    QList<QLineEdit*> fields() const { return m_fields; }

private:
    QList<QLineEdit*> m_fields;
};
