// The devices file: what a person writes, and the line named in each error.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/ClientError.h"
#include "client/DeviceList.h"
#include "support/TempDir.h"

namespace {

TEST(DeviceList, ReadsDevicesBesideTheirTokensAndChoosesByName)
{
    const rstest::TempDir dir("rs-device-list");
    dir.write("front.token", "secret-1\n");
    dir.write("back.token", "secret-2\r\n");
    dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    const std::string file = dir.write("devices",
                                       "# site\n\nfront https://10.0.0.5:8470/ front.token ca.pem\n"
                                       "back\thttp://127.0.0.1:8470 token=" +
                                           dir.file("back.token") + "\n");
    const auto devices = rsclient::readDevices(file);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "front");
    EXPECT_EQ(devices[0].url, "https://10.0.0.5:8470");
    EXPECT_EQ(devices[0].token, "secret-1");
    EXPECT_EQ(devices[0].caFile, dir.file("ca.pem"));
    EXPECT_EQ(devices[1].token, "secret-2");
    EXPECT_EQ(rsclient::chooseDevices(devices, {"back"}).at(0).name, "back");
    EXPECT_THROW(rsclient::chooseDevices(devices, {"side"}), rsclient::ClientError);
}

// Each refusal names the line; none quotes a URL back, since a URL may hold a password.
TEST(DeviceList, NamesTheLineOfEachBadEntryAndNeverQuotesItsUrl)
{
    const rstest::TempDir dir("rs-device-list");
    const std::string token = dir.write("token", "t\n");
    const std::string empty = dir.write("empty", "\n");
    const std::string big = dir.write("big", std::string(5000, 'x'));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = "ok https://camera:8470 " + token + "\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b\n", "line 2: expected NAME URL TOKEN_FILE [CA_FILE], found 2 fields"},
        {"x http://10.0.0.5:8470 " + token + "\n",
         "line 2: the URL of x: http:// is for loopback only"},
        // A user name that looks like loopback does not make the host one.
        {"x http://localhost:x@camera-5.example:8470/ " + token + "\n",
         "line 2: the URL of x: the URL must not carry a user or a password"},
        {"x https://admin:hunter2@camera/ " + token + "\n",
         "line 2: the URL of x: the URL must not carry a user or a password"},
        {"x https://camera/?next=evil " + token + "\n",
         "line 2: the URL of x: the URL must not carry a query"},
        {"x ftp://camera " + token + "\n",
         "line 2: the URL of x: the URL must start with https://"},
        {"x https:/// " + token + "\n", "line 2: the URL of x: "},
        {"ok https://other " + token + "\n", "line 2: ok is named twice"},
        {"x https://camera " + dir.file("missing") + "\n", "line 2: x: cannot read missing"},
        {"x https://camera " + empty + "\n", "line 2: x: its token file empty is empty"},
        {"x https://camera /dev/zero\n", "line 2: x: zero is not a regular file"},
        {"x https://camera " + fifo + "\n", "line 2: x: fifo is not a regular file"},
        {"x https://camera " + big + "\n", "line 2: x: big is longer than 4096 bytes"},
        {"x https://camera " + token + " " + dir.file("no-ca") + "\n",
         "line 2: x: its CA file: cannot read no-ca"},
        {"bad/name https://camera " + token + "\n", "line 2: the name bad/name must be"},
        {"x https://camera " + token + std::string(2000, ' ') + "\n",
         "line 2: longer than 1024 characters"},
    };
    for (const auto& [line, message] : cases) {
        const std::string file = dir.write("devices", good + line);
        try {
            rsclient::readDevices(file);
            ADD_FAILURE() << line << "was taken";
        } catch (const rsclient::ClientError& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.kind(), rsclient::ErrorKind::Usage);
            EXPECT_NE(what.find("devices file " + file + " " + message), std::string::npos) << what;
            for (const char* secret : {"hunter2", "camera-5", "evil", "///"})
                EXPECT_EQ(what.find(secret), std::string::npos) << what;
        }
    }
    for (const std::string& file : {std::string("/dev/zero"), fifo, big}) {
        EXPECT_THROW(rsclient::readDevices(file), rsclient::ClientError) << file;
    }
}

// At most a few dozen devices a search; token files others may read are named in a warning.
TEST(DeviceList, BoundsASearchsDevicesAndWarnsOfOpenTokenFiles)
{
    const rstest::TempDir dir("rs-device-list");
    const std::string token = dir.write("token", "t\n");
    ::chmod(token.c_str(), 0644);
    std::string many;
    for (std::size_t i = 0; i <= rsclient::kMostDevices; ++i) {
        many += "d" + std::to_string(i) + " https://camera-" + std::to_string(i) + " token\n";
    }
    std::vector<std::string> warnings;
    const auto devices = rsclient::readDevices(dir.write("devices", many), &warnings);
    ASSERT_EQ(devices.size(), rsclient::kMostDevices + 1);
    EXPECT_THROW(rsclient::chooseDevices(devices, {}), rsclient::ClientError);
    EXPECT_EQ(rsclient::chooseDevices(devices, {"d0", "d5"}).size(), 2u);
    ASSERT_EQ(warnings.size(), devices.size());
    EXPECT_NE(warnings[0].find("readable by every user"), std::string::npos) << warnings[0];
}

}  // namespace
