// The command-line options of a broker connection with TLS and a login, and the reading of the
// password file: combinations that make no sense are refused with a reason, and a password file is
// taken only when it is a private regular file, its first line without the line end.
#include <Poco/AutoPtr.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/HostOptions.h"
#include "host/SecretFile.h"
#include "support/LogCapture.h"

namespace {

using kvz::host::HostOptions;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

struct Refusal {
    const char* name;
    const char* args;
    const char* reason;
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class MqttOptionsRefused : public ::testing::TestWithParam<Refusal> {};

// Catches options that are taken although they cannot mean what they say (TLS files for a plain
// connection, a key without its certificate, a password without a user), which would connect
// without the protection asked for, and a refusal that echoes a password given on the line.
TEST_P(MqttOptionsRefused, WithTheReason) {
    try {
        HostOptions::parse(words(GetParam().args));
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(GetParam().reason, std::string(e.what()));
    }
}

const Refusal kRefusals[] = {
    {"CaWithoutBroker", "--mqtt-ca /ca.pem", "--mqtt-ca needs --mqtt"},
    {"UserWithoutBroker", "--mqtt-user u", "--mqtt-user needs --mqtt"},
    {"CaForPlainBroker", "--mqtt tcp://b:1883 --mqtt-ca /ca.pem",
     "--mqtt-ca needs a TLS broker address (ssl://HOST:PORT), not 'tcp://b:1883'"},
    {"CertForPlainBroker", "--mqtt tcp://b:1883 --mqtt-cert /c.pem",
     "--mqtt-cert needs a TLS broker address (ssl://HOST:PORT), not 'tcp://b:1883'"},
    {"KeyWithoutCert", "--mqtt ssl://b:8883 --mqtt-key /k.pem", "--mqtt-key needs --mqtt-cert"},
    {"PasswordWithoutUser", "--mqtt ssl://b:8883 --mqtt-password-file /pw",
     "--mqtt-password-file needs --mqtt-user"},
    {"PasswordOnTheLine", "--mqtt ssl://b:8883 --mqtt-user u --mqtt-password=hunter2",
     "the broker password is not taken on the command line, where every user can read it: give "
     "--mqtt-password-file FILE"},
    {"EmptyCa", "--mqtt ssl://b:8883 --mqtt-ca=", "--mqtt-ca needs a value"},
    // A share group's name that would make another topic filter than "$share/NAME/<topic>".
    {"GroupWithoutBroker", "--mqtt-share-group g", "--mqtt-share-group needs --mqtt"},
    {"EmptyGroup", "--mqtt tcp://b:1883 --mqtt-share-group=", "--mqtt-share-group needs a value"},
    {"GroupWithLevels", "--mqtt tcp://b:1883 --mqtt-share-group a/b",
     "--mqtt-share-group takes a name without '/', '+' or '#', not 'a/b'"},
    {"GroupWithPlus", "--mqtt tcp://b:1883 --mqtt-share-group a+",
     "--mqtt-share-group takes a name without '/', '+' or '#', not 'a+'"},
    {"GroupWithHash", "--mqtt tcp://b:1883 --mqtt-share-group=#",
     "--mqtt-share-group takes a name without '/', '+' or '#', not '#'"},
};

INSTANTIATE_TEST_SUITE_P(Lines, MqttOptionsRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a TLS option parsed into the wrong field, or a sound combination refused.
TEST(MqttOptions, TakesTlsAndLogin) {
    const HostOptions o = HostOptions::parse(
        words("--mqtt ssl://b:8883 --mqtt-ca /ca.pem --mqtt-cert /c.pem --mqtt-key=/k.pem "
              "--mqtt-user alice --mqtt-password-file /pw"));
    EXPECT_EQ("ssl://b:8883", o.mqttUri);
    EXPECT_EQ("/ca.pem", o.mqttCaFile);
    EXPECT_EQ("/c.pem", o.mqttCertFile);
    EXPECT_EQ("/k.pem", o.mqttKeyFile);
    EXPECT_EQ("alice", o.mqttUser);
    EXPECT_EQ("/pw", o.mqttPasswordFile);
    // The key may be in the certificate's file; a login needs no TLS, the system's CAs no
    // --mqtt-ca.
    EXPECT_NO_THROW(HostOptions::parse(words("--mqtt mqtts://b:8883 --mqtt-cert /c.pem")));
    EXPECT_NO_THROW(HostOptions::parse(words("--mqtt tcp://b:1883 --mqtt-user u")));
    EXPECT_NO_THROW(HostOptions::parse(words("--mqtt ssl://b:8883")));
    EXPECT_EQ("mrp-hosts",
              HostOptions::parse(words("--mqtt tcp://b:1883 --mqtt-share-group mrp-hosts"))
                  .mqttShareGroup);
    EXPECT_EQ("", HostOptions::parse(words("--mqtt tcp://b:1883")).mqttShareGroup);
}

// A folder of its own for the files of one test, removed with what is in it.
class SecretFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = "/tmp/mrp-secret-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder = pattern;
        capture = new kvz::test_support::LogCapture("test.secret");
    }
    void TearDown() override {
        capture->detach();
        for (const auto& path : made) {
            ::unlink(path.c_str());
        }
        ::rmdir(folder.c_str());
    }
    std::string write(const std::string& content, mode_t mode) {
        const std::string path = folder + "/f" + std::to_string(made.size());
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
        made.push_back(path);
        return path;
    }
    std::string read(const std::string& path) {
        return kvz::host::SecretFile::readPassword("--mqtt-password-file", path, capture->logger());
    }

    std::string folder;
    std::vector<std::string> made;
    Poco::AutoPtr<kvz::test_support::LogCapture> capture;
};

struct PasswordCase {
    const char* name;
    std::string content;
    mode_t mode;
    // The password, or the end of the refusal's text (FILE for the file's path).
    std::string expected;
    bool taken;
    friend void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }
};

class PasswordFile : public SecretFileTest, public ::testing::WithParamInterface<PasswordCase> {};

// Catches a password that keeps its line end or the lines after it, one read from a file that
// other users can read, an empty or oversized one taken, and a refusal that shows the password.
TEST_P(PasswordFile, TakesTheFirstLineOfAPrivateFile) {
    const PasswordCase& c = GetParam();
    const std::string path = write(c.content, c.mode);
    if (c.taken) {
        EXPECT_EQ(c.expected, read(path));
        return;
    }
    try {
        read(path);
        FAIL() << "taken";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        std::string expected = c.expected;
        if (const auto file = expected.find("FILE"); file != std::string::npos) {
            expected.replace(file, 4, path);
        }
        EXPECT_EQ("--mqtt-password-file " + path + ": " + expected, text);
        EXPECT_EQ(std::string::npos, text.find("s3cret"));
    }
}

const PasswordCase kPasswords[] = {
    {"LineEnd", "s3cret\n", 0600, "s3cret", true},
    {"NoLineEnd", "s3cret", 0600, "s3cret", true},
    {"CrLfAndMoreLines", "s3cret\r\nsecond\n", 0600, "s3cret", true},
    {"SpacesKept", " s3 cret \n", 0400, " s3 cret ", true},
    {"GroupMayRead", "s3cret\n", 0640, "s3cret", true},
    {"LongestPassword", std::string(65535, 'p') + "\n", 0600, std::string(65535, 'p'), true},
    {"TooLong", std::string(65536, 'p'), 0600, "the first line is longer than 65535 bytes", false},
    {"Empty", "", 0600, "the first line is empty", false},
    {"EmptyFirstLine", "\ns3cret\n", 0600, "the first line is empty", false},
    {"OthersMayRead", "s3cret\n", 0644,
     "other users may read or change it (mode 0644); make it private, e.g. chmod 600 FILE", false},
    {"OthersMayWrite", "s3cret\n", 0602,
     "other users may read or change it (mode 0602); make it private, e.g. chmod 600 FILE", false},
};

INSTANTIATE_TEST_SUITE_P(Contents, PasswordFile, ::testing::ValuesIn(kPasswords),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a password file that the members of a group the host is not in may read, taken without
// a word or with the group's number for its name. (The file is given to the group "nogroup",
// which needs root.)
TEST_F(SecretFileTest, WarnsOfAGroupThatMayRead) {
    const std::string path = write("s3cret\n", 0640);
    if (::chown(path.c_str(), static_cast<uid_t>(-1), 65534) != 0) {
        GTEST_SKIP() << "cannot give the file to group 65534";
    }
    EXPECT_EQ("s3cret", read(path));
    EXPECT_TRUE(capture->waitFor(std::regex("^Warning --mqtt-password-file " + path +
                                            " may be read by the members of group nogroup "
                                            "\\(mode "
                                            "0640\\)$"),
                                 std::chrono::seconds(1)));
}

// Catches a password file that is waited on (a FIFO without a writer would block the host's
// start for ever) or that is missing without a word of why.
TEST_F(SecretFileTest, RefusesWhatIsNoRegularFile) {
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    made.push_back(fifo);
    EXPECT_THROW(
        {
            try {
                read(fifo);
            } catch (const std::runtime_error& e) {
                EXPECT_EQ("--mqtt-password-file " + fifo + ": not a regular file",
                          std::string(e.what()));
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(read(folder + "/absent"), std::runtime_error);
    EXPECT_THROW(read(folder), std::runtime_error);
}

}  // namespace
