#include "common/questions_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "common/plain_widgets.h"

namespace {
// Room left on the screen for the window's frame and title bar.
constexpr int kFrameAllowance = 60;
// The widest the dialog makes itself for the server's words.
constexpr int kWidestContent = 560;

QLabel* plain_label(const QString& text, const char* name) {
    auto* label = new PlainLabel(text);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}
}  // namespace

QString QuestionsDialog::asker_text(const QString& user, const QString& host, bool jump_host) {
    const QString who = user + QLatin1Char('@') + host;
    return jump_host ? QStringLiteral("代理服务器 %1 要求验证").arg(who)
                     : QStringLiteral("服务器 %1 要求验证").arg(who);
}

QString QuestionsDialog::cut(const QString& text, int max) {
    if (text.size() <= max || max < 1) return text;
    int keep = max - 1;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
    return text.left(keep) + QChar(0x2026);
}

QuestionsDialog::QuestionsDialog(const QString& asker, const QString& name,
                                 const QString& instruction, const QList<Question>& questions,
                                 QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("服务器验证"));
    setMinimumWidth(360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 15, 20, 15);
    layout->setSpacing(10);
    layout->addWidget(plain_label(asker, "asker_label"));

    // The server's words scroll; who asks and the buttons stay in view.
    auto* content = new QWidget;
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(10);
    if (!name.trimmed().isEmpty()) {
        QLabel* title = plain_label(name, "name_label");
        title->setStyleSheet(QStringLiteral("QLabel { font-weight: bold; }"));
        content_layout->addWidget(title);
    }
    if (!instruction.trimmed().isEmpty())
        content_layout->addWidget(plain_label(instruction, "instruction_label"));
    auto* form = new QFormLayout;
    form->setSpacing(8);
    for (const Question& question : questions) {
        QLabel* prompt = plain_label(cut(question.prompt, kMaxPromptShown), "prompt_label");
        if (question.prompt.size() > kMaxPromptShown) {
            set_plain_tooltip(prompt, question.prompt);
            // Text that cannot wrap is clipped rather than widening the dialog.
            prompt->setMinimumWidth(kWidestContent / 2);
            prompt->setMaximumWidth(kWidestContent / 2);
        }
        auto* field = new QLineEdit;
        field->setObjectName(QStringLiteral("answer_edit"));
        field->setEchoMode(question.hidden ? QLineEdit::Password : QLineEdit::Normal);
        form->addRow(prompt, field);
        m_fields.append(field);
    }
    content_layout->addLayout(form);
    content_layout->addStretch();
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("questions_area"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lines wrap to the dialog's width; what cannot wrap is clipped (a cut
    // prompt is whole in its tool tip).
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Never taller or wider than the screen it opens on.
    QScreen* screen = parent != nullptr && parent->screen() != nullptr
                          ? parent->screen()
                          : QGuiApplication::primaryScreen();
    const QSize room = screen != nullptr ? screen->availableGeometry().size() : QSize(800, 600);
    const QSize most(std::max(minimumWidth(), room.width() - kFrameAllowance),
                     std::max(200, room.height() - kFrameAllowance));
    setMaximumSize(most);
    // The server's words are shown whole when they fit (with a little room,
    // as wrapped lines may need more than their size hint says); only more
    // than half the screen's height scrolls.
    const QSize wanted = content->sizeHint();
    scroll->setMinimumSize(
        std::min({wanted.width() + scroll->verticalScrollBar()->sizeHint().width(), kWidestContent,
                  most.width() - 40}),
        std::min(wanted.height() + 2 * fontMetrics().height(), most.height() / 2));
}

QStringList QuestionsDialog::answers() const {
    QStringList result;
    for (const QLineEdit* field : m_fields) result.append(field->text());
    return result;
}
