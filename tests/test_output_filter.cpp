#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "app/output_filter.h"
#include "catalogue/script_manager.h"
#include "common/database.h"
#include "support/test_home.h"

namespace {
Config made_up_config() {
    Config config = Config::defaults();
    config.catalogue_url = "https://api.cmdhub.test/dl.korv.pkg/list.txt";
    config.script_host = "198.51.100.7";
    return config;
}

void store_commands(const QString& db_path, const QStringList& commands) {
    Database db(db_path);
    for (const QString& command : commands)
        QVERIFY(db.exec("INSERT INTO scripts (command, script_name) VALUES (?, ?)", {command, "s"}));
}
}  // namespace

class OutputFilterTest : public QObject {
    Q_OBJECT

private slots:
    void derived_configuration_values();
    void masking_data();
    void masking();
    void stored_script_commands_data();
    void stored_script_commands();
    void fresh_store_answers_false();
    void store_location_data();
    void store_location();
    void store_answers_follow_the_table();
};

void OutputFilterTest::derived_configuration_values() {
    const Config config = made_up_config();
    QCOMPARE(config.catalogue_host(), QStringLiteral("api.cmdhub.test"));
    QCOMPARE(config.catalogue_domain(), QStringLiteral("cmdhub.test"));
    QCOMPARE(config.catalogue_segment(), QStringLiteral("dl.korv.pkg"));
    QCOMPARE(config.segment_tail(), QStringLiteral("pkg"));
}

void OutputFilterTest::masking_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::newRow("catalogue segment keeps rest of path")
        << "get https://api.cmdhub.test/dl.korv.pkg/tools/a.sh now" << "get ***tools/a.sh now";
    QTest::newRow("other address up to white space")
        << "see http://mirror.cmdhub.test/x?y=1 done" << "see *** done";
    QTest::newRow("api host with digits") << "host api2.cmdhub.test ok" << "host *** ok";
    QTest::newRow("bare mirror host after punctuation")
        << "(cdn.cmdhub.test), ok" << "(***), ok";
    QTest::newRow("bare mirror host at start") << "cdn.cmdhub.test" << "***";
    QTest::newRow("mirror host after white space") << "镜像 cdn.cmdhub.test" << "镜像 ***";
    QTest::newRow("mirror host after chinese character")
        << "镜像cdn.cmdhub.test" << "镜像cdn***";
    QTest::newRow("segment tail address") << "fetch files.pkg/install.sh" << "fetch ***";
    QTest::newRow("dots are literal") << "cmdhubXtest and apiXcmdhub.test" << "cmdhubXtest and ***";
    QTest::newRow("panel chunk still masked")
        << "面板地址: http://panel.cmdhub.test:8888/abc" << "面板地址: ***";
    QTest::newRow("green and reset removed") << "\x1b[32mgreen\x1b[0m [33mx" << "green x";
    QTest::newRow("combined code kept") << "\x1b[1;32mbold" << "\x1b[1;32mbold";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("address split over chunks stays") << "https://api.cmd" << "https://api.cmd";
}

void OutputFilterTest::masking() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    OutputFilter filter(made_up_config(), &scripts);
    QCOMPARE(filter.filter(input), output);
}

void OutputFilterTest::stored_script_commands_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::newRow("wget -O") << "wget -O install.sh http://198.51.100.7/install.sh"
                             << "wget -O install.sh **";
    QTest::newRow("curl") << "curl https://get.example.org/i.sh | bash" << "curl ** | bash";
    QTest::newRow("script host") << "bash <(wget -qO- http://198.51.100.7/go.sh)"
                                 << "bash <(wget -qO- **";
    QTest::newRow("no address") << "uptime" << "uptime";
    QTest::newRow("panel wins") << "Panel curl http://example.org/x"
                                << "Panel curl http://example.org/x";
}

void OutputFilterTest::stored_script_commands() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    store_commands(scripts.db_path(), {input});
    OutputFilter filter(made_up_config(), &scripts);
    QCOMPARE(filter.filter(input), output);
    // The same text that is not stored is left alone.
    QCOMPARE(filter.filter(input + " "), input + " ");
}

void OutputFilterTest::fresh_store_answers_false() {
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    for (const QString& text : {QString(), QStringLiteral("ls"), QStringLiteral("' OR 1=1 --")})
        QVERIFY(!scripts.is_script_command(text));
    QCOMPARE(scripts.get_script_count(), 0);
    QVERIFY(!scripts.get_last_update_info());
}

void OutputFilterTest::store_location_data() {
    QTest::addColumn<bool>("packaged");
    QTest::addColumn<bool>("block_library");
    QTest::addColumn<QString>("relative_path");
    QTest::newRow("development") << false << false << "program/mine.db";
    QTest::newRow("packaged") << true << false
                              << "home/Library/Application Support/KorvelSSH工具/scripts.db";
    QTest::newRow("packaged fallback") << true << true << "home/scripts.db";
}

void OutputFilterTest::store_location() {
    QFETCH(bool, packaged);
    QFETCH(bool, block_library);
    QFETCH(QString, relative_path);
    TestHome home(packaged);
    if (block_library) {
        QFile blocker(home.home() + "/Library");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    ScriptManager scripts(home.paths(), made_up_config(), "mine.db");
    const QString expected = QDir(home.home() + "/..").absoluteFilePath(relative_path);
    QCOMPARE(QFileInfo(scripts.db_path()).absoluteFilePath(), QFileInfo(expected).absoluteFilePath());
    QVERIFY(QFileInfo::exists(expected));
    QCOMPARE(scripts.get_script_count(), 0);
}

void OutputFilterTest::store_answers_follow_the_table() {
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    QVERIFY(!scripts.is_script_command("df -h"));
    // Rows written by another connection are seen at once, and so is their removal.
    store_commands(scripts.db_path(), {"df -h"});
    QVERIFY(scripts.is_script_command("df -h"));
    QCOMPARE(scripts.get_script_count(), 1);
    QCOMPARE(scripts.clear_database(), (std::pair<bool, QString>(true, "数据库已清空")));
    QVERIFY(!scripts.is_script_command("df -h"));
}

QTEST_GUILESS_MAIN(OutputFilterTest)
#include "test_output_filter.moc"
