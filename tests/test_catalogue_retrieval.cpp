// Catalogue retrieval against the reference server over real HTTPS, with a CA
// made for the run.
#include <sodium.h>

#include <QtTest>

#include "catalogue/catalogue_client.h"
#include "common/console.h"
#include "common/https_client.h"
#include "support/catalogue_test_server.h"

// Drives the catalogue client and https_get against a local HTTPS server whose answers are
// scripted row by row. One server serves the whole run; init() empties its request record and its
// script before each row, and set_control() then installs the row's answers. The entries of a
// script's "sequence" answer the first requests in order, then "default" answers the rest, or the
// signed sample catalogue if there is no default. Results are judged by what the client returned,
// by the console lines gathered in m_console and by the requests the server recorded.
Q_DECLARE_METATYPE(std::optional<QStringList>)

namespace {

// Used both to build envelopes and to recompute the request signature, so it must equal the secret
// in the configuration the server hands out.
const QString secret = QStringLiteral("KorvelSecret14");
// No test here waits for one of these to expire: they only end a test whose
// server never answers, so they hold on a busy machine.
const CatalogueTimeouts test_timeouts{60000, 60000, 60000, 60000};

// Text that does not parse yields an empty object, which the server takes as its default
// behaviour. A typing error in a row's script therefore shows up as an unexpected sample
// catalogue, not as a parse error.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

// The request's headers by lower-case name.
QMap<QString, QString> headers_of(const QJsonObject& request) {
    // The server records headers as an array of [name, value] pairs. Lower-casing makes lookups
    // independent of the spelling sent, and of a repeated header only the last value is kept.
    QMap<QString, QString> headers;
    for (const QJsonValue& pair : request.value("headers").toArray())
        headers.insert(pair.toArray().at(0).toString().toLower(), pair.toArray().at(1).toString());
    return headers;
}

// HMAC-SHA256 by libsodium, apart from the program's own computation.
QString hmac_hex(const QByteArray& key, const QByteArray& message) {
    // The init, update and final form takes a key of any length. The digest is 32 bytes, so the
    // result is 64 lower-case hex digits.
    crypto_auth_hmacsha256_state state;
    unsigned char digest[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()),
                                static_cast<size_t>(key.size()));
    crypto_auth_hmacsha256_update(&state,
                                  reinterpret_cast<const unsigned char*>(message.constData()),
                                  static_cast<unsigned long long>(message.size()));
    crypto_auth_hmacsha256_final(&state, digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), sizeof digest).toHex());
}

// Scrambles the UTF-8 bytes with the repeating secret and puts the marker in front of the Base64.
// The result is pure ASCII, so its length in characters is also its size in bytes; the size check
// for the valid envelope relies on that.
QString envelope(const QString& text) {
    QByteArray bytes = text.toUtf8();
    const QByteArray key = secret.toUtf8();
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
    return QStringLiteral("ENCRYPTED:") + QString::fromLatin1(bytes.toBase64());
}

// A file that cannot be opened gives an empty string, which initTestCase turns into a failure
// before any row runs.
QString sample_text() {
    QFile file(QStringLiteral(KORVEL_SOURCE_DIR "/scripts/sample_catalogue.txt"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QStringList sample_lines() {
    // Splitting leaves an empty last element when the text ends in a line break, and the client
    // reports no such line, so it is dropped. Empty text also ends up as an empty list. Only LF is
    // split here, so the sample file has to use LF line ends.
    QStringList lines = sample_text().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

class TestCatalogueRetrieval : public QObject {
    Q_OBJECT

private slots:
    // Qt Test recognises these three by name: initTestCase runs once before the tests, init and
    // cleanup around each data row.
    void initTestCase();
    void init();
    void cleanup();

    void timestamp_data();
    void timestamp();
    void signed_request_headers();
    void signed_retrieval_data();
    void signed_retrieval();
    void fetch_with_fallback_data();
    void fetch_with_fallback();
    void catalogue_signature_data();
    void catalogue_signature();
    void unverified_server_refused_data();
    void unverified_server_refused();
    void transfer_limits_data();
    void transfer_limits();

private:
    // Console lines must contain these, in this order (others may come between).
    void verify_console_order(const QStringList& expected);

    // Started once and shared by all tests, so the script and the request record of one row would
    // carry over if init() did not reset them.
    CatalogueTestServer m_server;
    QStringList m_console;
};

void TestCatalogueRetrieval::initTestCase() {
    // sodium_init returns 1 when the library is already initialised and -1 on failure, so both 0
    // and 1 are good. It has to come before hmac_hex is used.
    QVERIFY(sodium_init() >= 0);
    QVERIFY(!sample_lines().isEmpty());
    QString error;
    QVERIFY2(m_server.start({}, &error), qPrintable(error));
}

void TestCatalogueRetrieval::init() {
    // Tests count requests exactly, so the record must start empty. The empty script also discards
    // "sequence" entries that an earlier row left unused.
    m_server.clear_requests();
    QVERIFY(m_server.set_control({}));
    m_console.clear();
    set_console_sink([this](const QString& line) { m_console.append(line); });
}

void TestCatalogueRetrieval::cleanup() {
    // The sink holds a pointer to this object, so it is removed once the row is over.
    set_console_sink({});
}

// Each expected text is matched as a prefix, and the search resumes after the last match, so
// naming a line twice demands two separate lines. An empty list checks nothing. A failed QVERIFY2
// returns from this helper only: the row is marked failed, but the calling test goes on with its
// later checks.
void TestCatalogueRetrieval::verify_console_order(const QStringList& expected) {
    int from = 0;
    for (const QString& line : expected) {
        int found = -1;
        for (int i = from; i < m_console.size() && found < 0; ++i) {
            if (m_console.at(i).startsWith(line)) found = i;
        }
        QVERIFY2(found >= 0, qPrintable(QStringLiteral("missing console line \"%1\" in:\n%2")
                                            .arg(line, m_console.join('\n'))));
        from = found + 1;
    }
}

void TestCatalogueRetrieval::timestamp_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<qint64>("period");
    QTest::addColumn<QString>("timestamp");
    // The timestamp is the number of whole periods since the epoch: 599 / 300 gives 1 and 600 /
    // 300 gives 2. For 1781234567 the division gives 5937448, with 167 seconds left over.
    QTest::newRow("epoch") << qint64(0) << qint64(300) << "0";
    QTest::newRow("last second of a period") << qint64(599) << qint64(300) << "1";
    QTest::newRow("period boundary") << qint64(600) << qint64(300) << "2";
    QTest::newRow("recent") << qint64(1781234567) << qint64(300) << "5937448";
    QTest::newRow("one-second period") << qint64(1781234567) << qint64(1) << "1781234567";
}

void TestCatalogueRetrieval::timestamp() {
    QFETCH(qint64, seconds);
    QFETCH(qint64, period);
    QFETCH(QString, timestamp);
    // The time is passed in, so these rows do not depend on the clock.
    QCOMPARE(CatalogueClient::timestamp_for(seconds, period), timestamp);
}

void TestCatalogueRetrieval::signed_request_headers() {
    // Two starts within one period send the same timestamp and signature.
    CatalogueClient client(m_server.config(), test_timeouts);
    // The period number is taken before and after the two retrievals, because a period may end
    // while they run. Either value is then accepted for the first request.
    const qint64 before = QDateTime::currentSecsSinceEpoch() / 300;
    QVERIFY(client.get_encrypted_config().has_value());
    QVERIFY(CatalogueClient(m_server.config(), test_timeouts).get_encrypted_config().has_value());
    const qint64 after = QDateTime::currentSecsSinceEpoch() / 300;

    const QList<QJsonObject> requests = m_server.requests();
    // Two clients and two requests: neither needed its second attempt.
    QCOMPARE(requests.size(), 2);
    const QMap<QString, QString> headers = headers_of(requests.first());
    const QString timestamp = headers.value("x-timestamp");
    QVERIFY2(timestamp == QString::number(before) || timestamp == QString::number(after),
             qPrintable(timestamp));
    // The secret serves twice, as the HMAC key and as the start of the message, which is the
    // secret, a colon and the timestamp.
    QCOMPARE(headers.value("x-app-signature"),
             hmac_hex(secret.toUtf8(), (secret + ":" + timestamp).toUtf8()));
    QCOMPARE(headers.value("authorization"),
             "Basic " + QString::fromLatin1(QByteArray("korvel:korvel-catalogue").toBase64()));
    QCOMPARE(headers.value("user-agent"), QStringLiteral("KorvelSSH/2.1.0"));
    QCOMPARE(headers.value("accept"), QStringLiteral("application/octet-stream, text/plain, */*"));
    QCOMPARE(headers.value("cache-control"), QStringLiteral("no-cache"));
    QVERIFY(headers.value("accept-encoding").contains("gzip"));
    // These flags are the server's own findings on the request, recorded with it.
    QVERIFY(requests.first().value("auth_ok").toBool());
    QVERIFY(requests.first().value("timestamp_ok").toBool());
    QVERIFY(requests.first().value("signature_ok").toBool());
    // The full header sets can be compared only if no period ended in between; otherwise the
    // timestamp and the signature may rightly differ.
    if (before == after) QCOMPARE(headers_of(requests.last()), headers);
}

void TestCatalogueRetrieval::signed_retrieval_data() {
    QTest::addColumn<QJsonObject>("control");
    QTest::addColumn<std::optional<QStringList>>("lines");
    QTest::addColumn<QStringList>("console");
    QTest::addColumn<int>("request_count");

    const QStringList sample = sample_lines();
    // Counts bytes, not characters, so rows for plain text must measure the UTF-8 form.
    const QString size_line = QStringLiteral("成功获取.txt文件，大小: %1 字节");
    const QString fallback = QStringLiteral("解密失败，尝试直接解析文本内容");
    // Six Base64 characters make one full group and half of another without padding, so
    // unscrambling fails.
    const QJsonObject bad_padding{{"default", QJsonObject{{"body", "ENCRYPTED:QUJDRA"}}}};
    const QString enveloped = envelope(sample_text());
    const QJsonObject with_bom{{"default", QJsonObject{{"body", enveloped}, {"bom", true}}}};
    const QJsonObject gbk{
        {"default",
         QJsonObject{{"body", "====中文分类====\r\n查看磁盘=df -h\r\n"}, {"encoding", "gbk"}}}};
    // Sent as Base64 because a JSON string cannot carry bytes that are not valid text. The
    // expected line holds é and ÿ side by side, in Latin-1 the bytes E9 FF, a pair that neither
    // UTF-8 nor GBK accepts.
    const QJsonObject latin1{{"default", QJsonObject{{"body_base64", "Y2Fm6f89eA=="}}}};

    QTest::newRow("plain utf-8 body")
        << QJsonObject() << std::optional<QStringList>(sample)
        << QStringList{size_line.arg(sample_text().toUtf8().size())} << 1;
    QTest::newRow("valid envelope")
        << json(R"({"default": {"envelope": true}})") << std::optional<QStringList>(sample)
        << QStringList{size_line.arg(enveloped.size())} << 1;
    // A failed unscrambling does not fail the retrieval: the body is read as plain text, marker
    // included, and no second request is made.
    QTest::newRow("envelope with bad padding")
        << bad_padding << std::optional<QStringList>(QStringList{"ENCRYPTED:QUJDRA"})
        << QStringList{"异或解密失败: ", fallback, "成功使用UTF-8解码.bin文件"} << 1;
    // The marker is recognised only at the very start of the text. With a byte-order mark before
    // it, the whole envelope comes back as one line, mark included.
    QTest::newRow("envelope behind a byte-order mark is plain text")
        << with_bom << std::optional<QStringList>(QStringList{QChar(0xFEFF) + enveloped})
        << QStringList() << 1;
    // An empty body is a success with an empty list, not an empty optional, and does not trigger a
    // second attempt. Treating it as a failure is left to fetch_lines().
    QTest::newRow("empty body gives no lines")
        << json(R"({"default": {"body": ""}})") << std::optional<QStringList>(QStringList())
        << QStringList{size_line.arg(0), fallback} << 1;
    QTest::newRow("status 401 then second attempt")
        << json(R"({"sequence": [{"status": 401}]})") << std::optional<QStringList>(sample)
        << QStringList{"认证失败，请检查用户名和密码", "第二次请求成功，大小: "} << 2;
    QTest::newRow("status 500 then second attempt")
        << json(R"({"sequence": [{"status": 500}]})") << std::optional<QStringList>(sample)
        << QStringList{"HTTP错误: 500", "第二次请求成功，大小: "} << 2;
    // The first attempt takes 201 for an error, while the second accepts 203: the two attempts
    // apply different rules to the status.
    QTest::newRow("second attempt takes any 2xx")
        << json(R"({"sequence": [{"status": 201}, {"status": 203}]})")
        << std::optional<QStringList>(sample) << QStringList{"HTTP错误: 201"} << 2;
    QTest::newRow("both attempts fail")
        << json(R"({"sequence": [{"status": 500}, {"status": 503}]})")
        << std::optional<QStringList>()
        << QStringList{"HTTP错误: 500", "第二次请求失败: HTTP错误: 503"} << 2;
    QTest::newRow("gbk body") << gbk
                              << std::optional<QStringList>(
                                     QStringList{"====中文分类====", "查看磁盘=df -h"})
                              << QStringList() << 1;
    QTest::newRow("neither utf-8 nor gbk is latin-1")
        << latin1 << std::optional<QStringList>(QStringList{QString::fromUtf8("caf\u00e9\u00ff=x")})
        << QStringList() << 1;
    // Both requests belong to one attempt, the original and the one that follows the redirect, so
    // the count of 2 does not mean a retry here.
    QTest::newRow("redirect followed")
        << json(R"({"sequence": [{"redirect": "/moved/commands.txt"}]})")
        << std::optional<QStringList>(sample) << QStringList() << 2;
    // The size reported is that of the decoded body, not of the compressed bytes sent.
    QTest::newRow("gzip body") << json(R"({"default": {"gzip": true}})")
                               << std::optional<QStringList>(sample)
                               << QStringList{size_line.arg(sample_text().toUtf8().size())} << 1;
}

void TestCatalogueRetrieval::signed_retrieval() {
    QFETCH(QJsonObject, control);
    QFETCH(std::optional<QStringList>, lines);
    QFETCH(QStringList, console);
    QFETCH(int, request_count);
    QVERIFY(m_server.set_control(control));

    QCOMPARE(CatalogueClient(m_server.config(), test_timeouts).get_encrypted_config(), lines);
    verify_console_order(console);
    const QList<QJsonObject> requests = m_server.requests();
    // This comparison also guards the call to first() below, since each row expects at least one
    // request.
    QCOMPARE(requests.size(), request_count);
    // Every attempt carries the first attempt's timestamp and signature.
    const QMap<QString, QString> first = headers_of(requests.first());
    for (const QJsonObject& request : requests) {
        const QMap<QString, QString> headers = headers_of(request);
        QCOMPARE(headers.value("x-timestamp"), first.value("x-timestamp"));
        QCOMPARE(headers.value("x-app-signature"), first.value("x-app-signature"));
        QVERIFY(request.value("auth_ok").toBool());
    }
    // The count alone cannot tell a redirect from a retry, so the path of the last request is
    // checked as well.
    if (QTest::currentDataTag() == QByteArray("redirect followed"))
        QCOMPARE(requests.last().value("path").toString(), QStringLiteral("/moved/commands.txt"));
}

void TestCatalogueRetrieval::fetch_with_fallback_data() {
    QTest::addColumn<QJsonObject>("control");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("console");
    QTest::addColumn<int>("signed_requests");
    QTest::addColumn<int>("plain_requests");

    const QStringList sample = sample_lines();
    const QString plain = QStringLiteral("加密配置获取失败，尝试普通配置");
    const QString enveloped = envelope(sample_text());
    // The two errors use up both signed attempts, so the envelope set as default goes to the plain
    // retrieval.
    QJsonObject envelope_plain = json(R"({"sequence": [{"status": 500}, {"status": 500}]})");
    envelope_plain.insert("default", QJsonObject{{"body", enveloped}});

    QTest::newRow("signed lines are enough")
        << QJsonObject() << sample << QStringList{"成功获取加密配置"} << 1 << 0;
    // Two breaks give two empty lines. The list is not empty, and that is what counts as fetched.
    QTest::newRow("lines of nothing but breaks count as fetched")
        << json(R"({"default": {"body": "\n\n"}})") << QStringList{"", ""}
        << QStringList{"成功获取加密配置"} << 1 << 0;
    // The signed retrieval accepts the empty body after one request, but yields no lines, so the
    // plain retrieval follows.
    QTest::newRow("empty signed body leads to the plain retrieval")
        << json(R"({"sequence": [{"body": ""}]})") << sample
        << QStringList{plain, "成功使用编码: utf-8", "成功获取普通配置: "} << 1 << 1;
    // The plain retrieval does not unscramble, so the envelope arrives unchanged as a single line.
    QTest::newRow("plain retrieval takes an envelope as text")
        << envelope_plain << QStringList{enveloped} << QStringList{plain, "成功使用编码: utf-8"}
        << 2 << 1;
    QTest::newRow("plain second attempt")
        << json(R"({"sequence": [{"status": 500}, {"status": 500}, {"status": 401}]})") << sample
        << QStringList{plain, "认证失败，请检查用户名和密码", "成功使用编码: utf-8"} << 2 << 2;
    // Unlike the signed retrieval, the plain one counts an empty body as a failed attempt and asks
    // again, hence two plain requests and the decoding line twice.
    QTest::newRow("plain empty body tries again")
        << json(R"({"sequence": [{"status": 500}, {"status": 500}, {"body": ""}]})") << sample
        << QStringList{plain, "成功使用编码: utf-8", "所有编码方式都失败了", "成功使用编码: utf-8"}
        << 2 << 2;
    // The signed attempts log the same errors, but before the switch to the plain retrieval.
    // Naming the two errors after that line pins them to the plain attempts.
    QTest::newRow("everything fails") << json(R"({"default": {"status": 500}})") << QStringList()
                                      << QStringList{plain, "HTTP错误: 500", "HTTP错误: 500",
                                                     "远程获取失败，程序将无法显示脚本命令"}
                                      << 2 << 2;
}

void TestCatalogueRetrieval::fetch_with_fallback() {
    QFETCH(QJsonObject, control);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, console);
    QFETCH(int, signed_requests);
    QFETCH(int, plain_requests);
    QVERIFY(m_server.set_control(control));

    QCOMPARE(CatalogueClient(m_server.config(), test_timeouts).fetch_lines(), lines);
    verify_console_order(console);
    const QList<QJsonObject> requests = m_server.requests();
    QCOMPARE(requests.size(), signed_requests + plain_requests);
    // Signed requests come first, so the row's count is the index at which the plain ones begin.
    for (int i = signed_requests; i < requests.size(); ++i) {
        // The plain retrieval sends Basic authentication and none of the signed headers.
        const QMap<QString, QString> headers = headers_of(requests.at(i));
        QVERIFY(requests.at(i).value("auth_ok").toBool());
        QVERIFY(!requests.at(i).value("signed").toBool());
        QVERIFY(!headers.contains("cache-control"));
        QVERIFY(!headers.value("user-agent").contains("KorvelSSH"));
    }
    // In this table only the rows with a single request get their lines from the signed retrieval.
    // A new row in which the second signed attempt succeeds would not fit this condition.
    if (lines.isEmpty() || signed_requests + plain_requests > 1)
        QVERIFY(!m_console.contains(QStringLiteral("成功获取加密配置")));
}

void TestCatalogueRetrieval::catalogue_signature_data() {
    QTest::addColumn<QString>("public_key");
    QTest::addColumn<QJsonObject>("control");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("console");
    const QString refused = QStringLiteral("命令目录签名校验失败，已拒绝该目录: ");
    // Has the 64 bytes of a real Ed25519 signature, so it passes the format check and is refused
    // only when verified.
    const QString forged = QString::fromLatin1(QByteArray(64, 'x').toBase64());
    QTest::newRow("signed body") << m_server.public_key() << QJsonObject() << true
                                 << "命令目录签名校验通过";
    QTest::newRow("signed body sent gzip-coded")
        << m_server.public_key() << json(R"({"default": {"gzip": true}})") << true
        << "命令目录签名校验通过";
    // An empty public key turns the check off, and an unsigned body is then used.
    QTest::newRow("no key configured, body unsigned")
        << QString() << json(R"({"default": {"unsigned": true}})") << true << "成功获取加密配置";
    QTest::newRow("body unsigned")
        << m_server.public_key() << json(R"({"default": {"unsigned": true}})") << false
        << refused + "响应中没有 X-Catalogue-Signature 头";
    QTest::newRow("forged signature")
        << m_server.public_key() << QJsonObject{{"default", QJsonObject{{"signature", forged}}}}
        << false << refused + "签名与内容不符";
    // The body is correctly signed, but the configured key belongs to a different pair.
    QTest::newRow("signature by another key")
        << m_server.other_public_key() << QJsonObject() << false << refused + "签名与内容不符";
    QTest::newRow("malformed signature")
        << m_server.public_key() << json(R"({"default": {"signature": "not*base64"}})") << false
        << refused + "签名格式无效";
    // Four Base64 characters hold three bytes, while an Ed25519 public key has 32, so the setting
    // itself is reported. The bodies are refused instead of being used unchecked.
    QTest::newRow("malformed public key")
        << QStringLiteral("AAAA") << QJsonObject() << false
        << refused + "配置值 catalogue_public_key 不是有效的Ed25519公钥(Base64)";
}

// With a public key configured, only a body whose signature verifies is used.
void TestCatalogueRetrieval::catalogue_signature() {
    QFETCH(QString, public_key);
    QFETCH(QJsonObject, control);
    QFETCH(bool, accepted);
    QFETCH(QString, console);
    QVERIFY(m_server.set_control(control));
    // Works on a copy, so the key set here does not reach later rows.
    Config config = m_server.config();
    config.catalogue_public_key = public_key;
    // Going through fetch_lines() shows that a body refused by the signed retrieval does not come
    // in through the plain one either.
    const QStringList lines = CatalogueClient(config, test_timeouts).fetch_lines();
    QCOMPARE(lines, accepted ? sample_lines() : QStringList());
    verify_console_order({console});
    if (!accepted) {
        // The signed retrieval and the plain one were both refused, each once.
        QCOMPARE(m_server.requests().size(), 2);
        QVERIFY(!m_console.contains(QStringLiteral("成功获取加密配置")));
    }
}

void TestCatalogueRetrieval::unverified_server_refused_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("ca_file");
    // Everything but the CA file is right, so trust in the issuer is the only thing tested.
    QTest::newRow("certificate from another CA") << m_server.url() << m_server.other_ca_file();
    // With no CA file the system store decides, and it does not know a CA made for this run.
    QTest::newRow("certificate from a private CA against the system store")
        << m_server.url() << QString();
    // The CA file is the right one here, so the refusal rests on the host name alone.
    QTest::newRow("wrong host name")
        << QStringLiteral("https://localhost:%1/korvel.cmds/commands.txt").arg(m_server.port())
        << m_server.ca_file();
    QTest::newRow("plain http refused")
        << QStringLiteral("http://127.0.0.1:%1/korvel.cmds/commands.txt").arg(m_server.port())
        << m_server.ca_file();
}

void TestCatalogueRetrieval::unverified_server_refused() {
    QFETCH(QString, url);
    QFETCH(QString, ca_file);
    Config config = m_server.config();
    config.catalogue_url = url;
    config.catalogue_ca_file = ca_file;

    QVERIFY(CatalogueClient(config, test_timeouts).fetch_lines().isEmpty());
    // Both retrievals must use up both attempts before giving up. Only the start of each line is
    // fixed; the reason that follows is left open.
    verify_console_order(
        {"第一次请求失败: ", "第二次请求失败: ", "加密配置获取失败，尝试普通配置",
         "普通配置请求失败: ", "普通配置第二次请求失败: ", "远程获取失败，程序将无法显示脚本命令"});
    // No request ever reached the server: credentials never went out.
    QCOMPARE(m_server.requests().size(), 0);
}

// These rows call https_get directly, so one transfer is measured without the client's retries. An
// empty error means that the transfer must complete.
void TestCatalogueRetrieval::transfer_limits_data() {
    QTest::addColumn<QJsonObject>("control");
    QTest::addColumn<qint64>("max_body_bytes");
    QTest::addColumn<int>("idle_timeout_ms");
    QTest::addColumn<QString>("error");
    // The expected messages spell the caps out in bytes: 16 * 1048576 is 16777216 and 2 * 1048576
    // is 2097152.
    const qint64 mib = 1024 * 1024;
    // The silent servers stay silent far longer than the wait they must end, and
    // the size rows wait long enough that a slow server still reaches the cap:
    // how fast the server runs never decides the outcome.
    QTest::newRow("silent server")
        << json(R"({"default": {"delay": 60}})") << 16 * mib << 1000 << "超过 1 秒未收到数据";
    // The wait also applies once part of the body has arrived, not just to the first byte.
    QTest::newRow("server stalls mid-body")
        << json(R"({"default": {"stall": 60}})") << 16 * mib << 1000 << "超过 1 秒未收到数据";
    // Unsigned: signing 50 MB would hold the answer back longer than the 1 s wait.
    QTest::newRow("50 MB body against the default cap")
        << json(R"({"default": {"filler_bytes": 52428800, "unsigned": true}})") << 16 * mib << 120000
        << "响应内容超过 16777216 字节的上限";
    // The 3 MiB of filler exceed the 2 MiB cap only in decoded form, so the cap must count decoded
    // bytes.
    QTest::newRow("gzip body over the cap once decoded")
        << json(R"({"default": {"filler_bytes": 3145728, "gzip": true}})") << 2 * mib << 120000
        << "响应内容超过 2097152 字节的上限";
    // The cap is inclusive: exactly 2097152 bytes still pass.
    QTest::newRow("body at the cap")
        << json(R"({"default": {"filler_bytes": 2097152}})") << 2 * mib << 120000 << QString();
}

void TestCatalogueRetrieval::transfer_limits() {
    QFETCH(QJsonObject, control);
    QFETCH(qint64, max_body_bytes);
    QFETCH(int, idle_timeout_ms);
    QFETCH(QString, error);
    QVERIFY(m_server.set_control(control));

    HttpsRequest request;
    request.url = m_server.url();
    request.ca_file = m_server.ca_file();
    request.basic_auth = true;
    request.user = QStringLiteral("korvel");
    request.password = QStringLiteral("korvel-catalogue");
    request.connect_timeout_ms = 60000;
    // Only the idle wait and the cap vary from row to row; the time allowed for connecting stays
    // long so that it does not decide a result.
    request.idle_timeout_ms = idle_timeout_ms;
    request.max_body_bytes = max_body_bytes;
    const HttpsResponse response = https_get(request);
    QCOMPARE(response.error, error);
    QCOMPARE(response.completed, error.isEmpty());
    if (response.completed) {
        QCOMPARE(response.status, 200L);
        // Holds because the only row that completes has a body exactly as large as its cap. A
        // completing row with a smaller body would need its own expected size.
        QCOMPARE(response.body.size(), max_body_bytes);
    } else {
        // A transfer cut short hands back no partial body, even when data had already arrived.
        QVERIFY(response.body.isEmpty());
    }
}

// Starts a QCoreApplication without a GUI, so the tests also run where there is no display.
QTEST_GUILESS_MAIN(TestCatalogueRetrieval)
#include "test_catalogue_retrieval.moc"
