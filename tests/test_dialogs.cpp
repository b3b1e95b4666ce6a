/*
 * Checks the wording of message boxes and the size of the file dialog. The translations are
 * installed once on the application, before any test, and both the text lookups and the file
 * dialog's labels depend on them. Boxes are examined through Dialogs' test mode, which records
 * each box with its button texts; init() switches it on and cleanup() clears the record and
 * switches it off. The file dialog is really shown and measured, because its column widths exist
 * only in a laid-out window.
 */
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include "app/startup.h"
#include "common/dialogs.h"

// The program's boxes speak Chinese: its own words on every button, Qt's
// own texts from Qt's Chinese translations, file dialogs wide enough.
class DialogsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void buttons_are_chinese_words_data();
    void buttons_are_chinese_words();
    void qt_texts_are_chinese_data();
    void qt_texts_are_chinese();
    void file_dialog_shows_whole_columns();
};

// A failure here, such as missing translation files, makes Qt Test skip all the tests, and the
// reason is printed from error.
void DialogsTest::initTestCase() {
    QString error;
    QVERIFY2(install_qt_translations(qApp, &error), qPrintable(error));
}

void DialogsTest::init() {
    Dialogs::set_test_mode(true);
}

void DialogsTest::cleanup() {
    Dialogs::reset();
    Dialogs::set_test_mode(false);
}

void DialogsTest::buttons_are_chinese_words_data() {
    QTest::addColumn<int>("which");  // 0 information, 1 critical, 2 question, 3 warning question
    QTest::addColumn<QString>("yes_text");
    QTest::addColumn<QString>("no_text");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("information: 确定") << 0 << QString() << QString() << QStringList{"确定"};
    QTest::newRow("critical: 确定") << 1 << QString() << QString() << QStringList{"确定"};
    // Empty texts stand for the default words 是 and 否; the row after it passes its own.
    QTest::newRow("question: 是/否") << 2 << QString() << QString() << QStringList{"是", "否"};
    QTest::newRow("question in the program's words") << 2 << "关闭"
                                                     << "取消" << QStringList{"关闭", "取消"};
    QTest::newRow("warning question: 是/否")
        << 3 << QString() << QString() << QStringList{"是", "否"};
}

void DialogsTest::buttons_are_chinese_words() {
    QFETCH(int, which);
    QFETCH(QString, yes_text);
    QFETCH(QString, no_text);
    QFETCH(QStringList, words);
    const QString title = QStringLiteral("标题");
    const QString text = QStringLiteral("正文");
    switch (which) {
        case 0:
            Dialogs::information(nullptr, title, text);
            break;
        case 1:
            Dialogs::critical(nullptr, title, text);
            break;
        case 2:
            // With no answer prepared, a question in test mode returns false, the same as "no".
            QVERIFY(!Dialogs::question(nullptr, title, text, yes_text, no_text));
            break;
        default:
            QVERIFY(!Dialogs::warning_question(nullptr, title, text, yes_text, no_text));
    }
    // Exactly one box per call; the next line compares its buttons in order, the yes text before
    // the no text.
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().buttons, words);
}

void DialogsTest::qt_texts_are_chinese_data() {
    // Qt's own texts, as its widgets look them up.
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("box button") << "QPlatformTheme"
                                << "&Yes"
                                << "是(&Y)";
    QTest::newRow("file dialog: look in") << "QFileDialog"
                                          << "Look in:"
                                          << "查找范围：";
    QTest::newRow("file dialog: file name") << "QFileDialog"
                                            << "File &name:"
                                            << "文件名称(&N)：";
    QTest::newRow("file dialog: save") << "QFileDialog"
                                       << "&Save"
                                       << "保存(&S)";
}

// translate() returns the source text when it finds no entry, so a missing translation shows up as
// English here. Context and source must match Qt's own spelling exactly, including "&" and ":".
void DialogsTest::qt_texts_are_chinese() {
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, chinese);
    QCOMPARE(
        QCoreApplication::translate(context.toLatin1().constData(), source.toLatin1().constData()),
        chinese);
}

void DialogsTest::file_dialog_shows_whole_columns() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("session-2026-12-18.log")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();

    QFileDialog dialog(nullptr, QStringLiteral("保存输出"), dir.path());
    // The test reaches into the dialog's tree view and labels, which exist only in Qt's own dialog
    // and not in the platform's.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setViewMode(QFileDialog::Detail);
    // Called after the view mode is set and before show(), so the measurements below see the
    // fitted size.
    Dialogs::fit_file_dialog(&dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    QVERIFY(list);
    auto* model = qobject_cast<QFileSystemModel*>(list->model());
    QVERIFY(model);
    QModelIndex date;
    QElapsedTimer waited;
    waited.start();
    // QFileSystemModel reads the directory in a separate thread, so the date may be missing at
    // first. qWait() runs the event loop that delivers the results; after 10 s the check below
    // fails.
    while (waited.elapsed() < 10000) {
        // Column 3 of QFileSystemModel is the modification date.
        date = model->index(file.fileName()).siblingAtColumn(3);
        if (date.isValid() && !date.data().toString().isEmpty()) break;
        QTest::qWait(20);
    }
    const QString shown_date = date.data().toString();
    QVERIFY(!shown_date.isEmpty());

    // The date column holds the file's date whole, and the list shows every
    // column without scrolling sideways.
    const QFontMetrics metrics(list->font());
    QHeaderView* header = list->header();
    // The section must be wider than the text itself, as the cell also needs room for its margins.
    QVERIFY2(
        header->sectionSize(3) > metrics.horizontalAdvance(shown_date),
        qPrintable(QStringLiteral("%1 px for \"%2\"").arg(header->sectionSize(3)).arg(shown_date)));
    int total = 0;
    for (int column = 0; column < header->count(); ++column)
        if (!header->isSectionHidden(column)) total += header->sectionSize(column);
    // The viewport is the area inside frame and scroll bar; a larger total would bring up sideways
    // scrolling.
    QVERIFY2(
        total <= list->viewport()->width(),
        qPrintable(
            QStringLiteral("columns %1 px, list %2 px").arg(total).arg(list->viewport()->width())));
    // Its labels are Qt's Chinese ones.
    bool look_in = false;
    for (QLabel* label : dialog.findChildren<QLabel*>())
        look_in = look_in || label->text() == QStringLiteral("查找范围：");
    // Shows that the translation reaches a real dialog and not just the direct lookup tested
    // above.
    QVERIFY(look_in);
}

QTEST_MAIN(DialogsTest)
#include "test_dialogs.moc"
