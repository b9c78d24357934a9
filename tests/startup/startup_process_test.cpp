#include "support/crc_text.h"
#include "support/connect_proxy.h"
#include "support/https_test_host.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace updater::test;
namespace fs = std::filesystem;
using updater::test::crc_of;

namespace {

constexpr int START_UP_WAIT_MS = 30000;
constexpr int END_WAIT_MS = 10000;

// A build's host setting, "name" or "name:port".
struct BuildHost {
    std::string name;
    std::string port = "443";

    explicit BuildHost(const std::string& setting) : name(setting) {
        const std::size_t colon = setting.rfind(':');
        if (colon != std::string::npos && colon + 1 < setting.size() &&
            std::all_of(setting.begin() + static_cast<std::ptrdiff_t>(colon) + 1, setting.end(),
                        [](unsigned char c) { return std::isdigit(c) != 0; })) {
            name = setting.substr(0, colon);
            port = setting.substr(colon + 1);
        }
    }
    // What the proxy hears in CONNECT.
    std::string authority() const { return name + ":" + port; }
    // What the server hears in Host: the port only when it is not https's own.
    std::string host_header() const { return port == "443" ? name : authority(); }
};

const BuildHost file_host(BUILD_FILE_HOST);
const BuildHost web_host(BUILD_WEB_HOST);

struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> files; // written beside the executable
    // The updater's records without their time; "{client}" stands for the client folder.
    QStringList expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Case> cases() {
    return {
        {"EmptyManifest",
         "",
         {{"readme.txt", "not listed"}},
         {QStringLiteral("INFO === Start Updater ==="), QStringLiteral("DEBUG Downloading latest hashes…"),
          QStringLiteral("INFO Got 0 remote hashes"), QStringLiteral("DEBUG Сканируем {client} …"),
          QStringLiteral("DEBUG Хеширование завершено за X.XX сек"), QStringLiteral("INFO Collected local hashes: 0")}},
        {"OnePresentOneMissingOneExcluded",
         "a.txt|" + crc_of("a") + "\nmissing.txt|00000000\nupdated-banner.png|" + crc_of("png") + "\n",
         {{"a.txt", "a"}, {"updated-banner.png", "png"}, {"readme.txt", "not listed"}},
         {QStringLiteral("INFO === Start Updater ==="), QStringLiteral("DEBUG Downloading latest hashes…"),
          QStringLiteral("INFO Got 3 remote hashes"), QStringLiteral("DEBUG Сканируем {client} …"),
          QStringLiteral("DEBUG   • 1/1: {client}/a.txt"), QStringLiteral("DEBUG Хеширование завершено за X.XX сек"),
          QStringLiteral("INFO Collected local hashes: 1")}},
    };
}

// The updater's own records ("HH:MM:SS LEVEL message") without their time; Qt may add lines of
// its own. The scan's duration varies, so its digits are masked.
std::vector<std::string> records_of(const QByteArray& stderr_bytes) {
    static const QRegularExpression record(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d (DEBUG|INFO|WARNING|ERROR) "));
    static const QRegularExpression duration(QStringLiteral("^(DEBUG Хеширование завершено за )\\d+\\.\\d\\d( сек)$"));
    std::vector<std::string> out;
    for (QString& line : QString::fromUtf8(stderr_bytes).split(QLatin1Char('\n'))) {
        if (record.match(line).hasMatch()) {
            out.push_back(line.mid(9).replace(duration, QStringLiteral("\\1X.XX\\2")).toStdString());
        }
    }
    return out;
}

// True once a whole line holding `text` has arrived.
bool has_complete_line(const QByteArray& bytes, const char* text) {
    const qsizetype at = bytes.indexOf(text);
    return at >= 0 && bytes.indexOf('\n', at) >= 0;
}

class ProxiedStartup : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        std::error_code ec;
        fs::remove(PROXIED_CA_FILE, ec);
    }
};

// The real program, copied into a client folder and started from elsewhere as a player would,
// reaches the build's hosts only through the proxy in https_proxy.
TEST_P(ProxiedStartup, LogsTheStartUpAndOpensTheWindow) {
    const Case& c = GetParam();
    const TestCa ca = TestCa::make("Quorvel Test CA", {file_host.name, web_host.name});
    const fs::path ca_path(PROXIED_CA_FILE);
    ca.write_ca_file(ca_path.parent_path().u8string(), ca_path.filename().u8string());

    HttpsTestHost host(ca);
    host.serve("/client/hashes.txt", c.manifest, "text/plain; charset=utf-8");
    host.serve("/",
               "<status><Server name=\"Quorvel\" loginServer=\"1\" charServer=\"1\" mapServer=\"1\" "
               "playersOnline=\"7\"/></status>",
               "application/xml");
    ConnectProxy proxy(host.port());

    TempFolder client;
    TempFolder elsewhere;
    client.write("System/updater.conf", "");
    for (const auto& [path, bytes] : c.files) {
        client.write(path, bytes);
    }
    const fs::path exe = client.path() / "quorvel_updater";
    fs::copy_file(PROXIED_UPDATER_EXE, exe, fs::copy_options::overwrite_existing);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("https_proxy"), QString::fromStdString(proxy.url()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess p;
    p.setProgram(QString::fromStdString(exe.string()));
    p.setWorkingDirectory(QString::fromStdString(elsewhere.path().string()));
    p.setProcessEnvironment(env);
    p.setReadChannel(QProcess::StandardError);
    p.start();
    ASSERT_TRUE(p.waitForStarted(END_WAIT_MS)) << p.errorString().toStdString();

    // The last start-up record; the splash then grows and the window opens and stays. After an
    // ERROR the program waits in a message box, so there is nothing more to wait for.
    QByteArray err;
    const QDeadlineTimer deadline(START_UP_WAIT_MS);
    while (!has_complete_line(err, "INFO Collected local hashes") && !has_complete_line(err, " ERROR ") &&
           p.state() == QProcess::Running && !deadline.hasExpired()) {
        p.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        err += p.readAllStandardError();
    }
    // The window's construction fetches the server status: its request shows the window exists.
    const bool started_up = has_complete_line(err, "INFO Collected local hashes");
    const bool status_fetched = started_up && host.wait_for_requests(2, START_UP_WAIT_MS);
    const bool still_running = p.state() == QProcess::Running;

    p.terminate();
    if (!p.waitForFinished(END_WAIT_MS)) {
        p.kill();
        p.waitForFinished(END_WAIT_MS);
    }
    err += p.readAllStandardError();

    std::vector<std::string> expected;
    for (QString line : c.expected) {
        expected.push_back(
            line.replace(QStringLiteral("{client}"), QString::fromStdString(client.path().string())).toStdString());
    }
    EXPECT_EQ(records_of(err), expected) << err.toStdString();

    ASSERT_TRUE(status_fetched) << "the window never asked for the server status";
    EXPECT_TRUE(still_running) << "the program ended instead of keeping its window open";
    const std::vector<Request> requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/client/hashes.txt");
    EXPECT_EQ(requests[0].header("host"), file_host.host_header());
    EXPECT_EQ(requests[1].target, "/?module=server&action=status-xml");
    EXPECT_EQ(requests[1].header("host"), web_host.host_header());
    // Only the proxy could have taken the program to the loopback host.
    EXPECT_EQ(proxy.authorities(), (std::vector<std::string>{file_host.authority(), web_host.authority()}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxiedStartup, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
