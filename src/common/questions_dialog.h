#pragma once

#include <QDialog>
#include <QList>
#include <QStringList>

class QLineEdit;

// A server's questions during login (a one-time code): who asks (the user and
// host, and whether it is the jump host), the server's name, its instruction
// and one field per prompt, all its words shown as plain text; a field is
// masked where the server says the answer is not to be echoed. However many
// prompts a server sends, the dialog fits the screen: they scroll, and 确定
// and 取消 stay in view. A prompt longer than kMaxPromptShown characters is
// shown cut, whole in its tool tip.
class QuestionsDialog : public QDialog {
    Q_OBJECT

public:
    struct Question {
        QString prompt;
        bool hidden = true;
    };
    static constexpr int kMaxPromptShown = 200;

    // asker: the line naming who asks (asker_text()).
    QuestionsDialog(const QString& asker, const QString& name, const QString& instruction,
                    const QList<Question>& questions, QWidget* parent = nullptr);

    // "服务器 user@host 要求验证", or "代理服务器 user@host 要求验证" for the jump host.
    static QString asker_text(const QString& user, const QString& host, bool jump_host);
    // text cut to at most max characters (the last one an ellipsis), never
    // inside a surrogate pair; shorter text as it is.
    static QString cut(const QString& text, int max);

    QStringList answers() const;
    QList<QLineEdit*> fields() const { return m_fields; }

private:
    QList<QLineEdit*> m_fields;
};
