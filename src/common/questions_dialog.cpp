#include "common/questions_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QLabel* plain_label(const QString& text, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}
}  // namespace

QuestionsDialog::QuestionsDialog(const QString& name, const QString& instruction,
                                 const QList<Question>& questions, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("服务器验证"));
    setMinimumWidth(360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 15, 20, 15);
    layout->setSpacing(10);
    if (!name.trimmed().isEmpty()) {
        QLabel* title = plain_label(name, "name_label");
        title->setStyleSheet(QStringLiteral("QLabel { font-weight: bold; }"));
        layout->addWidget(title);
    }
    if (!instruction.trimmed().isEmpty())
        layout->addWidget(plain_label(instruction, "instruction_label"));
    auto* form = new QFormLayout;
    form->setSpacing(8);
    for (const Question& question : questions) {
        auto* field = new QLineEdit;
        field->setObjectName(QStringLiteral("answer_edit"));
        field->setEchoMode(question.hidden ? QLineEdit::Password : QLineEdit::Normal);
        form->addRow(plain_label(question.prompt, "prompt_label"), field);
        m_fields.append(field);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QStringList QuestionsDialog::answers() const {
    QStringList result;
    for (const QLineEdit* field : m_fields) result.append(field->text());
    return result;
}
